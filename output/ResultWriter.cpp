// The results files of the API's fields and the paths they are written to.
// Values are printed as the JSON answer prints them (numbers by the JSON
// library, null as an empty cell or item), so that reading any of them back
// gives the answer's values.
#include "output/ResultWriter.h"

#include <GraphMol/Depictor/RDDepictor.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <GraphMol/SmilesParse/SmilesWrite.h>
#include <RDGeneral/RDLog.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Parallel.h"

namespace {

void QuietToolkit() {
  static std::once_flag once;
  std::call_once(once, [] {
    RDLog::InitLogs();
    boost::logging::disable_logs("rdApp.error");
    boost::logging::disable_logs("rdApp.warning");
    boost::logging::disable_logs("rdApp.info");
  });
}

bool EndsWith(const std::string &s, const std::string &suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); i++)
    if (tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

bool FormatOfWord(const std::string &word, OutputFormat *f) {
  if (word == "tsv" || word == "xls") *f = OutputFormat::kTable;
  else if (word == "csv") *f = OutputFormat::kCsv;
  else if (word == "sdf" || word == "sd") *f = OutputFormat::kSdf;
  else if (word == "json") *f = OutputFormat::kJson;
  else if (word == "jsonl") *f = OutputFormat::kJsonl;
  else return false;
  return true;
}

// A value as text: strings as they are, null as nothing, a fraction in the
// fewest digits that read back as the same number, the rest as JSON.
std::string Text(const Json &v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    char buf[40];
    for (int digits = 15; digits <= 17; digits++) {
      snprintf(buf, sizeof buf, "%.*g", digits, d);
      if (strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  return v.dump();
}

// One CSV field, quoted when it holds a delimiter, a quote, a line end or
// blanks at its ends that a reader might trim.
std::string CsvField(const std::string &s) {
  bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
               (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t'));
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// One line of an SD file's text: no line end inside, and nothing a reader
// would take for the end of a record or of a data item.
std::string SdLine(const std::string &s) {
  std::string out;
  for (char c : s) out += c == '\n' || c == '\r' ? ' ' : c;
  if (out.compare(0, 4, "$$$$") == 0) out.insert(0, " ");
  return out;
}

// A data item's value: its lines as they are, but an empty line (which
// would end the item) as a blank and a "$$$$" line (which would end the
// record) set in by a blank.
std::string SdValue(const std::string &s) {
  std::string out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() && !s.empty()) line = " ";
    if (line.compare(0, 4, "$$$$") == 0 || (!line.empty() && line[0] == '>')) line.insert(0, " ");
    out += line + "\n";
    at = nl + 1;
    if (nl == s.size()) break;
  }
  return out;
}

// A molfile without atoms: the place of a record that gave no molecule.
std::string EmptyMolfile(const std::string &name) {
  return SdLine(name) + "\n  Orvane\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n";
}

// The molfile of a SMILES with 2D coordinates; "" when RDKit cannot read it.
std::string MolfileOfSmiles(const std::string &smiles, const std::string &name) {
  QuietToolkit();
  try {
    std::unique_ptr<RDKit::RWMol> m(RDKit::SmilesToMol(smiles));
    if (!m) return "";
    RDDepict::compute2DCoords(*m);
    m->setProp(RDKit::common_properties::_Name, SdLine(name));
    return RDKit::MolToMolBlock(*m);
  } catch (...) {
    return "";
  }
}

// An SD record's molfile and data items as read, without its "$$$$" line;
// with `check`, "" when RDKit cannot read it as a molfile (one the SD reader
// read is one).
std::string MolfileOfRecord(const std::string &text, bool check) {
  size_t end = text.size();
  size_t at = text.rfind("$$$$");
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) end = at;
  std::string block = text.substr(0, end);
  if (check && SmilesOfMolfile(block).empty()) return "";
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.pop_back();
  // A last data item ends with an empty line, the molfile with "M  END".
  size_t last = block.find_last_of('\n');
  std::string tail = block.substr(last == std::string::npos ? 0 : last + 1);
  return block + (tail.compare(0, 6, "M  END") == 0 ? "\n" : "\n\n");
}

}  // namespace

bool OutputFormatOf(const std::string &option, const std::string &path, OutputChoice *out, std::string *error) {
  *out = OutputChoice();
  if (!option.empty()) {
    std::string word = option;
    if (EndsWith(word, ".gz")) {
      out->gz = true;
      word.resize(word.size() - 3);
    }
    if (!FormatOfWord(word, &out->format)) {
      *error = "--output must be tsv, csv, sdf, json or jsonl (each maybe + .gz), not " + option;
      return false;
    }
    return true;
  }
  std::string name = path;
  if (EndsWith(name, ".gz")) {
    out->gz = true;
    name.resize(name.size() - 3);
  }
  size_t dot = name.find_last_of("./");
  std::string ext = dot != std::string::npos && name[dot] == '.' ? name.substr(dot + 1) : "";
  for (char &c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Any other name is the table, as it always was.
  if (!FormatOfWord(ext, &out->format)) out->format = OutputFormat::kTable;
  return true;
}

std::string SmilesOfMolfile(const std::string &record) {
  QuietToolkit();
  try {
    std::unique_ptr<RDKit::RWMol> m(RDKit::MolBlockToMol(record, true, true, true));
    if (!m) m.reset(RDKit::MolBlockToMol(record, false, true, true));
    if (!m || m->getNumAtoms() == 0) return "";
    return RDKit::MolToSmiles(*m);
  } catch (...) {
    try {
      std::unique_ptr<RDKit::RWMol> m(RDKit::MolBlockToMol(record, false, true, true));
      if (!m || m->getNumAtoms() == 0) return "";
      return RDKit::MolToSmiles(*m);
    } catch (...) {
      return "";
    }
  }
}

// ---- Targets -----------------------------------------------------------------

ResultTarget::~ResultTarget() { Abandon(); }

void ResultTarget::Abandon() {
  if (file_ && ownsFile_) fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

bool ResultTarget::Open(const std::string &path, const std::string &input, std::string *error) {
  shown_ = path;
  if (path == "-") {
    file_ = stdout;
    stream_ = true;
    return true;
  }
  // A link leads to its target, which is written (made when missing).
  std::string target = path;
  struct stat st;
  for (int hops = 0; lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); hops++) {
    char to[PATH_MAX];
    ssize_t n = hops < 40 ? readlink(target.c_str(), to, sizeof to - 1) : -1;
    if (n < 0) {
      *error = "can't follow the link " + path + ": " + strerror(hops < 40 ? errno : ELOOP);
      return false;
    }
    to[n] = '\0';
    size_t slash = target.find_last_of('/');
    target = to[0] == '/' || slash == std::string::npos ? std::string(to) : target.substr(0, slash + 1) + to;
  }
  const bool exists = stat(target.c_str(), &st) == 0;
  struct stat in;
  if (exists && !input.empty() && input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev &&
      in.st_ino == st.st_ino) {
    *error = "the results file " + path + " is the input file; give another name";
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "the results file " + path + " is a directory; give a file name";
    return false;
  }
  if (exists && S_ISSOCK(st.st_mode)) {
    // A listening Unix socket: the results go to the connection.
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int fd = target.size() < sizeof addr.sun_path ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !(file_ = fdopen(fd, "wb"))) {
      *error = "can't write the results to the socket " + path + ": " +
               (target.size() >= sizeof addr.sun_path ? std::string("name too long") : strerror(errno));
      if (fd >= 0) close(fd);
      return false;
    }
    stream_ = ownsFile_ = true;
    return true;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device: written as a stream, in place.
    int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !(file_ = fdopen(fd, "wb"))) {
      *error = "can't write the results file " + path + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    stream_ = ownsFile_ = true;
    return true;
  }
  // A plain file: written aside in its directory, put in place at the end.
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + "." + std::to_string(getpid()) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    const int why = errno;
    struct stat d;
    *error = "can't write the results file " + path + ": " +
             (stat(dir.c_str(), &d) != 0 ? std::string("no directory ") + dir
                                         : std::string(strerror(why)) + " in " + dir);
    return false;
  }
  // The mode a new file gets (mkstemp makes it private to its owner).
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    unlink(name.data());
    *error = "can't write the results file " + path + ": " + strerror(errno);
    return false;
  }
  ownsFile_ = true;
  temp_ = name.data();
  final_ = target;
  return true;
}

bool ResultTarget::Commit(std::string *error) {
  if (!file_) return false;
  int bad = fflush(file_) != 0 || ferror(file_) ? errno : 0;
  if (ownsFile_) {
    if (fclose(file_) != 0 && !bad) bad = errno;
  }
  file_ = nullptr;
  if (bad) {
    *error = bad == EPIPE ? "" : "can't write the results file " + shown_ + ": " + strerror(bad);
    Abandon();
    return false;
  }
  if (!temp_.empty()) {
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
      *error = "can't put the results file " + shown_ + " in place: " + strerror(errno);
      Abandon();
      return false;
    }
    temp_.clear();
  }
  return true;
}

// ---- Writers -----------------------------------------------------------------

ResultWriter::ResultWriter(OutputFormat format, bool gz, FILE *out) : format_(format), out_(out) {
  if (gz) {
    fflush(out_);
    int fd = dup(fileno(out_));
    gz_ = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
    if (!gz_) {
      if (fd >= 0) close(fd);
      failed_ = true;
      errno_ = ENOMEM;
    }
  }
}

ResultWriter::~ResultWriter() {
  if (gz_) gzclose(static_cast<gzFile>(gz_));
}

bool ResultWriter::Put(const std::string &text) {
  if (failed_) return false;
  if (gz_) {
    if (!text.empty() && gzwrite(static_cast<gzFile>(gz_), text.data(), static_cast<unsigned>(text.size())) <= 0) {
      int e = 0;
      gzerror(static_cast<gzFile>(gz_), &e);
      errno_ = errno ? errno : EIO;
      failed_ = true;
    }
  } else if (fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    errno_ = errno ? errno : EIO;
    failed_ = true;
  }
  return !failed_;
}

std::string ResultWriter::TextOf(const MoleculeResult &r, const RawRecord &raw, bool first) const {
  Json j = ResultToJson(r);
  // The name as the input gave it: the molecule record holds at most 99
  // bytes of it, with its tabs and control characters blanked for the table.
  if (raw.kind == kRecordSmiles && raw.status != kErrMemory) {
    j["name"] = raw.name;
  } else if (raw.kind == kRecordSD && raw.status == kOk) {
    std::string line = raw.text.substr(0, raw.text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 4, "$$$$") != 0) j["name"] = line;
  }
  std::string text;
  switch (format_) {
    case OutputFormat::kCsv: {
      if (first) {
        for (auto it = j.begin(); it != j.end(); ++it) text += (it == j.begin() ? "" : ",") + CsvField(it.key());
        text += "\r\n";
      }
      for (auto it = j.begin(); it != j.end(); ++it) text += (it == j.begin() ? "" : ",") + CsvField(Text(*it));
      text += "\r\n";
      break;
    }
    case OutputFormat::kJson:
      text = (first ? "[\n" : ",\n") + j.dump();
      break;
    case OutputFormat::kJsonl:
      text = j.dump() + "\n";
      break;
    case OutputFormat::kSdf: {
      std::string block;
      const std::string name = Text(j["name"]);
      if (raw.kind == kRecordSD && raw.status == kOk) block = MolfileOfRecord(raw.text, r.status != kOk);
      else if (raw.kind == kRecordSmiles && raw.status == kOk) block = MolfileOfSmiles(raw.text, name);
      if (block.empty()) block = EmptyMolfile(name);
      text = block;
      for (auto it = j.begin(); it != j.end(); ++it) text += "> <" + it.key() + ">\n" + SdValue(Text(*it)) + "\n";
      text += "$$$$\n";
      break;
    }
    case OutputFormat::kTable:
      break;  // the table is written by the use-model run itself
  }
  return text;
}

bool ResultWriter::Add(const MoleculeResult &r, const RawRecord &raw) { return AddBatch(&r, &raw, 1); }

bool ResultWriter::AddBatch(const MoleculeResult *r, const RawRecord *raw, size_t n) {
  if (format_ == OutputFormat::kTable) {
    failed_ = true;
    errno_ = EINVAL;
    return false;
  }
  // The records' texts are made on the worker threads (an SD file's 2D
  // drawings take most of the time), then written in order.
  std::vector<std::string> texts(n);
  const bool first = first_;
  ParallelFor(static_cast<uint32_t>(n), n > 1 ? WorkerThreads() : 1u,
              [&](uint32_t i, unsigned) { texts[i] = TextOf(r[i], raw[i], first && i == 0); });
  if (n > 0) first_ = false;
  for (const std::string &t : texts)
    if (!Put(t)) return false;
  return true;
}

void SmilesOfRecords(const RawRecord *raw, size_t n, std::vector<std::string> *smiles) {
  ParallelFor(static_cast<uint32_t>(n), WorkerThreads(), [&](uint32_t i, unsigned) {
    if (raw[i].kind == kRecordSD && raw[i].status == kOk && (*smiles)[i].empty())
      (*smiles)[i] = SmilesOfMolfile(raw[i].text);
  });
}

bool ResultWriter::Flush() {
  if (failed_) return false;
  if (gz_ && gzflush(static_cast<gzFile>(gz_), Z_SYNC_FLUSH) != Z_OK) {
    errno_ = errno ? errno : EIO;
    failed_ = true;
    return false;
  }
  if (!gz_ && fflush(out_) != 0) {
    errno_ = errno;
    failed_ = true;
  }
  return !failed_;
}

bool ResultWriter::Finish() {
  if (finished_) return !failed_;
  finished_ = true;
  if (format_ == OutputFormat::kJson) Put(first_ ? "[]\n" : "\n]\n");
  if (gz_) {
    int rc = gzclose(static_cast<gzFile>(gz_));
    gz_ = nullptr;
    if (rc != Z_OK && !failed_) {
      errno_ = errno ? errno : EIO;
      failed_ = true;
    }
  }
  if (!failed_ && fflush(out_) != 0) {
    errno_ = errno;
    failed_ = true;
  }
  return !failed_;
}
