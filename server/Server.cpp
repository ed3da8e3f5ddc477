// The HTTP side of the server: connections, routes, limits, error answers
// and the stop. One I/O thread (Asio, HTTP by Beast) accepts, reads and
// writes every connection; each phase of a connection runs under a deadline
// (the headers, an estimate's body, the wait for the next request, an
// answer's writing), so a slow or silent client costs a socket and a timer
// and is closed when its time is up. A request, once read whole, is
// estimated on the pool of handler threads; those share the backend
// (immutable models), a few atomics (stopping, in flight, the body budget)
// and the count of each client address's estimates.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/Messages.h"
#include "server/Api.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
class Connection;
}

struct Server {
  ServerOptions options;
  Backend *backend = nullptr;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> closing{false};     // a stop's grace has passed: bodies are no longer read
  std::atomic<unsigned> inFlight{0};
  std::atomic<unsigned> answering{0};   // connections whose answer is being made or written
  size_t bodyBudget = 0;                // options.bodyBudget, resolved
  std::atomic<size_t> bodiesInHand{0};  // <= bodyBudget
  std::mutex addressMutex;
  std::map<std::string, unsigned> estimatesOfAddress;  // estimates of each address being read or made
  unsigned maxConnections = 0;          // options.maxConnections, resolved
  // The I/O thread's own (and the destructor's, once it has ended); declared
  // before the I/O context, which destroys the connections it still holds.
  std::map<std::string, unsigned> connectionsOfAddress;
  std::map<Connection *, std::weak_ptr<Connection>> connections;
  char dropped[4096];  // where bytes read only to be dropped go
  struct PageFile {
    time_t changed = 0;
    off_t size = 0;
    std::string body, gzipped;  // gzipped empty: not worth it
  };
  std::map<std::string, PageFile> pageFiles;  // the page's files as read last, by path
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> handlers;
  std::thread ioThread;
  bool stopped = false;
};

namespace {

// The JSON text of an answer. The reader cuts names to their field, which
// may split a UTF-8 character: such bytes become U+FFFD rather than failing
// the whole answer.
std::string JsonText(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A request read whole, and the client address it came from.
struct Request {
  http::request<http::string_body> msg;
  std::string remoteAddr;
  std::string path, query;  // of the target, split at '?'

  bool HasHeader(const char *name) const { return msg.find(name) != msg.end(); }
  // Whether Accept-Encoding names gzip (without q=0).
  bool AcceptsGzip() const {
    for (auto it = msg.find(http::field::accept_encoding); it != msg.end() && it->name() == http::field::accept_encoding;
         ++it) {
      std::stringstream tokens{std::string(it->value())};
      std::string token;
      while (std::getline(tokens, token, ',')) {
        token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == ' ' || c == '\t'; }),
                    token.end());
        const std::string name = token.substr(0, token.find(';'));
        const size_t q = token.find(";q=");
        const bool refused = q != std::string::npos && strtod(token.c_str() + q + 3, nullptr) <= 0;
        if ((name == "gzip" || name == "x-gzip") && !refused) return true;
      }
    }
    return false;
  }
  std::string Header(const char *name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
};

// What a route answers. Every answer says nosniff and how it may be cached:
// API answers not at all, the page's files briefly.
struct Answer {
  unsigned status = 200;
  std::string type, body;
  std::vector<std::pair<std::string, std::string>> headers;
  const char *cache = "no-store";
  bool close = false;  // the connection ends with this answer
  bool gzipped = false;  // body is gzip-encoded
};

// The gzip encoding of `text` (zlib's default level), or empty when it
// would not be smaller or zlib fails.
std::string Gzip(const std::string &text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() >= text.size()) return "";
  return out;
}

// Whether an answer of this type and size is worth gzip: texts, JSON and
// scripts of 1 KiB or more (below that the header costs what is saved).
bool IsCompressible(const std::string &type, size_t size) {
  if (size < 1024 || size > UINT32_MAX) return false;
  return type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml";
}


void SendError(Answer &res, unsigned status, const std::string &message) {
  res.status = status;
  Json j;
  j["error"] = message;
  res.body = JsonText(j);
  res.type = "application/json";
}

// The %-decoded text ('+' a space in a query).
std::string Decode(const std::string &s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The value of parameter `name` of the query, false when it has none.
bool QueryParam(const std::string &query, const std::string &name, std::string *value) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (Decode(pair.substr(0, eq), true) == name) {
      *value = eq == std::string::npos ? std::string() : Decode(pair.substr(eq + 1), true);
      return true;
    }
    pos = amp + 1;
  }
  return false;
}

// Counts a request as in flight for as long as it lives.
struct InFlight {
  explicit InFlight(Server *s) : server(s) { server->inFlight++; }
  ~InFlight() { server->inFlight--; }
  Server *server;
};

// Holds one of the slots of a client address while it lives, or nothing
// (held false) when the address has options.maxPerAddress already.
struct AddressSlot {
  AddressSlot(Server *s, const std::string &a) : server(s), address(a) {
    std::lock_guard<std::mutex> lock(server->addressMutex);
    unsigned &n = server->estimatesOfAddress[address];
    if (n >= server->options.maxPerAddress) {
      if (n == 0) server->estimatesOfAddress.erase(address);
      return;
    }
    n++;
    held = true;
  }
  ~AddressSlot() {
    if (!held) return;
    std::lock_guard<std::mutex> lock(server->addressMutex);
    auto it = server->estimatesOfAddress.find(address);
    if (--it->second == 0) server->estimatesOfAddress.erase(it);
  }
  AddressSlot(const AddressSlot &) = delete;
  AddressSlot &operator=(const AddressSlot &) = delete;
  Server *server;
  std::string address;
  bool held = false;
};

// Holds `bytes` of the body budget while it lives, or nothing (held false)
// when they would pass it.
struct BodyBudgetHold {
  BodyBudgetHold(Server *s, size_t n) : server(s), bytes(n) {
    size_t used = server->bodiesInHand.load();
    do {
      if (bytes > server->bodyBudget - used) return;  // used <= bodyBudget: no wrap
    } while (!server->bodiesInHand.compare_exchange_weak(used, used + bytes));
    held = true;
  }
  ~BodyBudgetHold() {
    if (held) server->bodiesInHand -= bytes;
  }
  BodyBudgetHold(const BodyBudgetHold &) = delete;
  BodyBudgetHold &operator=(const BodyBudgetHold &) = delete;
  Server *server;
  size_t bytes;
  bool held = false;
};

// The host part of a Host header value ("127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "[::1]"), lower-cased.
std::string HostName(const std::string &host) {
  size_t end = host.size();
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) end = colon;
  std::string name = host.substr(0, end);
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

// The names this server answers to: the loopback names and --host.
bool IsOwnName(const Server *s, const std::string &name) {
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == HostName(s->options.host) ||
         name == "[" + HostName(s->options.host) + "]";
}

bool IsLoopback(const std::string &host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Whether a request may be answered: a page of another origin may not post
// to the API (an Origin header is that of this server, reached by one of its
// own names), and on loopback a Host of another name (a page of another
// site whose name was rebound to this address) is refused.
bool IsOwnOriginAndHost(const Server *s, const Request &req) {
  const std::string host = req.Header("Host");
  if (req.HasHeader("Origin")) {
    if (host.empty() || !IsOwnName(s, HostName(host))) return false;
    if (req.Header("Origin") != "http://" + host) return false;
  }
  if (IsLoopback(s->options.host) && req.HasHeader("Host") && !IsOwnName(s, HostName(host))) return false;
  return true;
}

void HandleModels(Server *s, Answer &res) {
  Json list = Json::array();
  for (const ServedModel &m : s->backend->Models()) list.push_back(ModelToJson(m));
  Json j;
  j["models"] = list;
  // What one request may hold, so that a page can cut a file into parts
  // that fit and name the limits before it is refused.
  j["limits"] = {{"molecules", s->options.maxMolecules}, {"bytes", s->options.maxBody}};
  res.body = JsonText(j);
  res.type = "application/json";
}

void HandleEstimate(Server *s, const Request &req, Answer &res) {
  InFlight guard(s);
  const std::string &body = req.msg.body();
  // The parsed tree and the records live until the answer is made: the
  // budget is held over the whole of it.
  BodyBudgetHold budget(s, body.size());
  if (!budget.held) {
    res.headers.emplace_back("Retry-After", "1");
    return SendError(res, 503, "the server is busy with other large requests; try again");
  }
  std::string format = "json";
  QueryParam(req.query, "format", &format);
  if (format != "json" && format != "tsv") return SendError(res, 400, "format must be json or tsv");
  EstimateRequest er;
  std::string error;
  if (!ParseEstimateRequest(body, &er, &error))
    return SendError(res, 400, error);
  const size_t n = CountInputRecords(er.input);
  if (n > s->options.maxMolecules)
    return SendError(res, 413, "at most " + std::to_string(s->options.maxMolecules) +
                                   " molecules per request (this one has " + std::to_string(n) + ")");
  // The name is only ever compared with the served ones, never made a path.
  const std::vector<ServedModel> &models = s->backend->Models();
  size_t index = models.size();
  for (size_t i = 0; i < models.size(); i++)
    if (models[i].name == er.model) index = i;
  if (index == models.size()) return SendError(res, 404, "the model \"" + er.model + "\" is not served");

  std::vector<MoleculeResult> results;
  ErrCode code = kOk;
  std::string message;
  switch (s->backend->Estimate(index, er.input, &results, &code, &message)) {
    case EstimateOutcome::kOk:
      break;
    case EstimateOutcome::kBadInput:
      return SendError(res, 400, message);
    case EstimateOutcome::kUnsupported:
      return SendError(res, 501, message);
    case EstimateOutcome::kFailed: {
      char msg[kMessageLen];
      GetErrStr(code, msg, sizeof msg);
      return SendError(res, 500, msg);
    }
  }
  if (format == "tsv") {
    std::string table;
    if (FormatResultsTable(results, &table) != kOk)
      return SendError(res, 500, "the results table could not be written");
    res.body = std::move(table);
    res.type = "text/tab-separated-values";
    return;
  }
  res.body.clear();
  AppendEstimateAnswer(er.model, results, &res.body);
  res.type = "application/json";
}

// Encodes the answer's body as gzip when the client takes it and it is worth it.
void GzipIfAccepted(const Request &req, Answer &res) {
  if (res.gzipped || !IsCompressible(res.type, res.body.size()) || !req.AcceptsGzip()) return;
  std::string z = Gzip(res.body);
  if (z.empty()) return;
  res.body = std::move(z);
  res.gzipped = true;
}

const char *TypeOfFile(const std::string &path) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},   {".ico", "image/x-icon"},   {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  for (const auto &t : kTypes) {
    const size_t n = strlen(t.first);
    if (path.size() >= n && path.compare(path.size() - n, n, t.first) == 0) return t.second;
  }
  return "application/octet-stream";
}

// A file of the page's directory (index.html for a directory); false when
// there is none of that name. A name with a ".." part, a backslash or a
// NUL is none.
bool HandleFile(Server *s, const Request &req, Answer &res) {
  if (s->options.webDir.empty()) return false;
  std::string path = Decode(req.path, false);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos)
    return false;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == "..") return false;
  if (path.back() == '/') path += "index.html";
  const std::string file = s->options.webDir + path;
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Read and encoded once, again when the file changes.
  Server::PageFile &cached = s->pageFiles[path];
  if (cached.changed != st.st_mtime || cached.size != st.st_size || cached.body.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      s->pageFiles.erase(path);
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    cached.body = text.str();
    cached.changed = st.st_mtime;
    cached.size = st.st_size;
    cached.gzipped = IsCompressible(TypeOfFile(path), cached.body.size()) ? Gzip(cached.body) : "";
  }
  res.type = TypeOfFile(path);
  res.cache = "max-age=300";
  if (!cached.gzipped.empty() && req.AcceptsGzip()) {
    res.body = cached.gzipped;
    res.gzipped = true;
  } else {
    res.body = cached.body;
  }
  return true;
}

// The answer to a request read whole: the checks every request passes,
// then its route. Runs on a handler thread for estimates, on the I/O thread
// for the rest.
Answer Route(Server *s, const Request &req) {
  Answer res;
  if (!IsOwnOriginAndHost(s, req)) {
    SendError(res, 403, "requests from other sites are not served");
    res.close = true;
    return res;
  }
  if (s->stopping) {
    SendError(res, 503, "the server is stopping");
    res.close = true;
    return res;
  }
  const http::verb method = req.msg.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  if (req.path == "/api/estimate") {
    if (method == http::verb::post) {
      HandleEstimate(s, req, res);
      return res;
    }
  } else if (req.path == "/api/health" || req.path == "/api/models" || req.path == "/api/version") {
    if (get) {
      if (req.path == "/api/models") {
        HandleModels(s, res);
      } else {
        Json j;
        if (req.path == "/api/health") j["status"] = "ok";
        j.update(VersionJson());
        res.body = JsonText(j);
        res.type = "application/json";
      }
      return res;
    }
  } else if (get) {
    if (!HandleFile(s, req, res)) SendError(res, 404, "not found");
    return res;
  } else {
    SendError(res, 404, "not found");
    return res;
  }
  SendError(res, 405, "method not allowed");
  return res;
}

// A request that breaks the protocol, as against one cut short.
bool IsProtocolError(const boost::system::error_code &ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One client connection, on the I/O thread: read a request's headers, then
// (an estimate holding one of its address's slots) its body, have it
// answered, write the answer, wait for the next. One timer bounds each
// phase; when it fires the socket's operations are cancelled and the phase
// ends as timed out.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server *s, tcp::socket socket, std::string address)
      : server_(s), socket_(std::move(socket)), timer_(s->io), address_(std::move(address)) {}

  ~Connection() {
    auto it = server_->connectionsOfAddress.find(address_);
    if (it != server_->connectionsOfAddress.end() && --it->second == 0) server_->connectionsOfAddress.erase(it);
    server_->connections.erase(this);
  }

  void Start() { ReadHeader(server_->options.headerDeadlineMs); }

  // The stop: a connection reading a body answers 503; one waiting for a
  // request is closed; one whose answer is being made or written goes on
  // (until CloseNow).
  void EndReading() {
    if (phase_ == Phase::kBody) {
      stopRead_ = true;
      boost::system::error_code ec;
      socket_.cancel(ec);
    } else if (phase_ == Phase::kHeaders || phase_ == Phase::kIdle) {
      CloseNow();
    }
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (phase_ == Phase::kAnswering) server_->answering--;
    phase_ = Phase::kClosed;
  }

 private:
  enum class Phase { kHeaders, kBody, kAnswering, kIdle, kClosed };

  void Arm(unsigned ms) {
    timedOut_ = false;
    const unsigned generation = ++generation_;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code &ec) {
      if (ec || generation != self->generation_ || self->closed_) return;
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  void ReadHeader(unsigned deadlineMs) {
    if (closed_) return;
    phase_ = Phase::kHeaders;
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(server_->options.maxBody);
    Arm(deadlineMs);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code &ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  // Errors of the protocol get 400 (413 past the body limit) before the
  // connection is closed; an end, a reset or a deadline just close it.
  void OnHeader(const boost::system::error_code &ec) {
    if (closed_) return;
    Disarm();
    if (ec) {
      Answer res;
      if (ec == http::error::body_limit) {
        SendError(res, 413, "the request body is too large");
      } else if (IsProtocolError(ec) && !timedOut_) {
        SendError(res, 400, "the request could not be read");
      } else {
        return CloseNow();
      }
      res.close = true;
      return Write(std::move(res));
    }
    request_ = std::make_shared<Request>();
    request_->remoteAddr = address_;
    const std::string target(parser_->get().target());
    const size_t q = target.find('?');
    request_->path = target.substr(0, q);
    request_->query = q == std::string::npos ? std::string() : target.substr(q + 1);
    const auto &head = parser_->get();
    const bool estimate = head.method() == http::verb::post && request_->path == "/api/estimate";
    // Answered before the body, which is not read.
    if (head.version() == 11 && head.find(http::field::host) == head.end()) {
      Answer res;
      SendError(res, 400, "a request of HTTP/1.1 must have a Host header");
      res.close = true;
      return Write(std::move(res));
    }
    if (server_->stopping) {
      Answer res;
      SendError(res, 503, "the server is stopping");
      res.close = true;
      return Write(std::move(res));
    }
    if (estimate) {
      auto type = head.find(http::field::content_type);
      if (type != head.end() && std::string(type->value()).rfind("multipart/form-data", 0) == 0) {
        Answer res;
        SendError(res, 400, "send the request as JSON, not as a multipart form");
        res.close = true;
        return Write(std::move(res));
      }
      // One client address holds a bounded number of estimates, from the
      // reading of their bodies to their answers.
      slot_ = std::make_shared<AddressSlot>(server_, address_);
      if (!slot_->held) {
        slot_.reset();
        Answer res;
        res.headers.emplace_back("Retry-After", "1");
        SendError(res, 503, "too many requests of this address at once");
        res.close = true;
        return Write(std::move(res));
      }
    }
    if (parser_->is_done()) return Dispatch(estimate);
    // A body, of any route, must have come by a deadline counted from its
    // headers.
    phase_ = Phase::kBody;
    Arm(server_->options.bodyDeadlineMs);
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && boost::beast::iequals(expect->value(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(socket_, *cont,
                        [self = shared_from_this(), cont, estimate](const boost::system::error_code &wec, size_t) {
                          if (wec) return self->CloseNow();
                          self->ReadBody(estimate);
                        });
      return;
    }
    ReadBody(estimate);
  }

  void ReadBody(bool estimate) {
    if (closed_) return;
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this(), estimate](const boost::system::error_code &ec, size_t) {
                       self->OnBody(ec, estimate);
                     });
  }

  void OnBody(const boost::system::error_code &ec, bool estimate) {
    if (closed_) return;
    Disarm();
    if (ec) {
      slot_.reset();
      Answer res;
      if (ec == http::error::body_limit)
        SendError(res, 413, "the request body is too large");
      else if (stopRead_)
        SendError(res, 503, "the server is stopping");
      else if (timedOut_)
        SendError(res, 408, "the request body took too long");
      else if (IsProtocolError(ec))
        SendError(res, 400, "the request could not be read");
      else
        return CloseNow();
      res.close = true;
      return Write(std::move(res));
    }
    Dispatch(estimate);
  }

  // Estimates go to a handler thread, the rest are answered here.
  void Dispatch(bool estimate) {
    request_->msg = parser_->release();
    parser_.reset();
    phase_ = Phase::kAnswering;
    server_->answering++;
    if (!estimate) {
      Answer res = Route(server_, *request_);
      GzipIfAccepted(*request_, res);
      return Send(std::move(res));
    }
    asio::post(*server_->handlers, [self = shared_from_this(), request = request_]() mutable {
      Answer res;
      try {
        res = Route(self->server_, *request);
        GzipIfAccepted(*request, res);  // here, not on the I/O thread
      } catch (const std::exception &) {  // memory, in the JSON library
        res = Answer();
        SendError(res, 500, "the answer could not be made");
      }
      self->slot_.reset();
      request.reset();
      // The connection is the I/O thread's to end: this thread lets go of it.
      Server *server = self->server_;
      asio::post(server->io, [self = std::move(self), res = std::move(res)]() mutable { self->Send(std::move(res)); });
    });
  }

  // An answer made without a request read whole (its headers' or body's
  // fault): it ends the connection.
  void Write(Answer res) {
    phase_ = Phase::kAnswering;
    server_->answering++;
    Send(std::move(res));
  }

  void Send(Answer res) {
    if (closed_) return;
    const bool head = request_ && request_->msg.method() == http::verb::head;
    const bool keepAlive = request_ && request_->msg.keep_alive() && !res.close && !server_->stopping;
    const unsigned version = request_ && request_->msg.version() == 10 ? 10 : 11;
    auto msg = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status), version);
    if (!res.type.empty()) msg->set(http::field::content_type, res.type);
    msg->set("X-Content-Type-Options", "nosniff");
    msg->set(http::field::cache_control, res.cache);
    if (res.gzipped) msg->set(http::field::content_encoding, "gzip");
    if (res.gzipped || IsCompressible(res.type, res.body.size())) msg->set(http::field::vary, "Accept-Encoding");
    for (const auto &h : res.headers) msg->set(h.first, h.second);
    msg->body() = std::move(res.body);
    msg->keep_alive(keepAlive);
    msg->prepare_payload();
    if (head) msg->body().clear();
    request_.reset();
    Arm(kWriteDeadlineMs);
    http::async_write(socket_, *msg,
                      [self = shared_from_this(), msg, keepAlive](const boost::system::error_code &ec, size_t) {
                        self->OnWritten(ec, keepAlive);
                      });
  }

  void OnWritten(const boost::system::error_code &ec, bool keepAlive) {
    if (closed_) return;
    Disarm();
    server_->answering--;
    phase_ = Phase::kIdle;
    if (ec || server_->closing) return CloseNow();
    if (!keepAlive) return Linger();
    if (buffer_.size() > 0) return ReadHeader(server_->options.headerDeadlineMs);
    // Idle until the next request begins; its headers then have their own
    // deadline.
    Arm(server_->options.keepAliveMs);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code &wec) {
      if (self->closed_) return;
      self->Disarm();
      if (wec || self->timedOut_) return self->CloseNow();
      self->ReadHeader(self->server_->options.headerDeadlineMs);
    });
  }

  // Ends a connection after its last answer: the sending side first, then
  // what the client still sends (a body that was not read) is read and
  // dropped for a moment, so that closing with unread bytes does not reset
  // the connection before the client has read the answer.
  void Linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLingerMs);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(server_->dropped), [self = shared_from_this()](const boost::system::error_code &ec,
                                                                             size_t) {
      if (self->closed_) return;
      if (ec || self->timedOut_) return self->CloseNow();
      self->Drain();
    });
  }

  static constexpr unsigned kWriteDeadlineMs = 10000;
  static constexpr unsigned kLingerMs = 1000;

  Server *server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string address_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<AddressSlot> slot_;  // set by the I/O thread, released by the handler
  Phase phase_ = Phase::kHeaders;
  unsigned generation_ = 0;
  bool timedOut_ = false;
  bool stopRead_ = false;
  bool closed_ = false;
};

// Takes a new connection, or closes it at once past the count of open
// connections or of its address's.
void Admit(Server *s, tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
                            : peer.address().to_string();
  unsigned &ofAddress = s->connectionsOfAddress[address];
  if (s->connections.size() >= s->maxConnections || ofAddress >= s->options.maxConnectionsPerAddress) {
    if (ofAddress == 0) s->connectionsOfAddress.erase(address);
    socket.close(ec);
    return;
  }
  ofAddress++;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Connection>(s, std::move(socket), std::move(address));
  s->connections[c.get()] = c;
  c->Start();
}

void Accept(Server *s) {
  s->acceptor.async_accept([s](const boost::system::error_code &ec, tcp::socket socket) {
    if (!s->acceptor.is_open()) return;
    if (!ec) {
      Admit(s, std::move(socket));
    } else if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      // Out of descriptors: try again in a moment rather than at once.
      auto t = std::make_shared<asio::steady_timer>(s->io, std::chrono::milliseconds(50));
      t->async_wait([s, t](const boost::system::error_code &) { Accept(s); });
      return;
    }
    Accept(s);
  });
}

// "Address already in use" -> "address already in use".
std::string Lowered(std::string message) {
  if (!message.empty()) message[0] = static_cast<char>(tolower(static_cast<unsigned char>(message[0])));
  return message;
}

// Binds the port (any free one for port 0), alone: the address may be
// taken again at once after an earlier server's connections, but never
// shared with a socket that listens on it.
bool Listen(Server *s, std::string *error) {
  const ServerOptions &options = s->options;
  const std::string where = options.host + ":" + std::to_string(options.port);
  boost::system::error_code ec;
  tcp::resolver resolver(s->io);
  auto found = resolver.resolve(options.host, std::to_string(options.port),
                                tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    *error = "can't listen on " + where + ": " + (ec ? Lowered(ec.message()) : "no such address");
    return false;
  }
  const tcp::endpoint endpoint = *found.begin();
  s->acceptor.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(endpoint, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "can't listen on " + where + ": " + Lowered(ec.message());
    return false;
  }
  s->port = s->acceptor.local_endpoint(ec).port();
  return true;
}

// What the process's descriptor limit leaves for connections.
unsigned ConnectionsOfDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 4096;
  return r.rlim_cur > 192 ? static_cast<unsigned>(std::min<rlim_t>(r.rlim_cur - 128, 1u << 20)) : 64;
}

}  // namespace

Server *StartServer(const ServerOptions &options, Backend *backend, std::string *error) {
  std::unique_ptr<Server> s(new Server);
  s->options = options;
  s->backend = backend;
  s->bodyBudget = options.bodyBudget;
  if (s->bodyBudget == 0) s->bodyBudget = options.maxBody > SIZE_MAX / 4 ? SIZE_MAX : 4 * options.maxBody;  // no wrap
  s->maxConnections = options.maxConnections ? options.maxConnections : ConnectionsOfDescriptorLimit();
  if (!options.webDir.empty()) {
    struct stat st {};
    if (stat(options.webDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "the page's directory " + options.webDir + " cannot be read";
      return nullptr;
    }
  }
  if (!Listen(s.get(), error)) return nullptr;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  s->handlers.emplace(threads);
  s->work.emplace(s->io.get_executor());
  Accept(s.get());
  Server *raw = s.get();
  s->ioThread = std::thread([raw] { raw->io.run(); });
  return s.release();
}

int ServerPort(const Server *server) { return server->port; }

void BeginStop(Server *server) { server->stopping = true; }

unsigned RequestsInFlight(const Server *server) { return server->inFlight; }

namespace {
// Runs `f` on the I/O thread and waits for it.
template <typename F>
void OnIoThread(Server *s, F f) {
  std::promise<void> done;
  asio::post(s->io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// The open connections, held while the caller acts on them (a connection
// closed may end, and leave the server's list, meanwhile).
std::vector<std::shared_ptr<Connection>> Open(Server *s) {
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto &c : s->connections)
    if (auto p = c.second.lock()) open.push_back(std::move(p));
  return open;
}
}  // namespace

void StopServer(Server *server, unsigned graceMs) {
  if (server->stopped) return;
  server->stopped = true;
  BeginStop(server);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (server->inFlight > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->closing = true;
  OnIoThread(server, [server] {
    boost::system::error_code ec;
    server->acceptor.close(ec);
    for (const auto &c : Open(server)) c->EndReading();
  });
  // Answers being made or written get a moment; then every connection
  // still open is closed.
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (server->answering > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  OnIoThread(server, [server] {
    for (const auto &c : Open(server)) c->CloseNow();
  });
  server->work.reset();
  server->io.stop();
  if (server->ioThread.joinable()) server->ioThread.join();
  server->handlers->join();
}

void FreeServer(Server *server) {
  if (!server) return;
  StopServer(server);
  delete server;
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}
