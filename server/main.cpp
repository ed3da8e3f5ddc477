// orvane-serve: the web page and the JSON API over the models of
// $ORVANE_HOME/Data. Parses the options, opens the models, serves until
// SIGINT or SIGTERM, then answers 503 while the requests in flight finish.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "server/CoreBackend.h"
#include "server/Server.h"

namespace {

// Turns the command line into a ServerOptions and a list of model names, then runs one server
// until a stop signal. Bad usage ends with exit status 2, a backend or server that fails to open
// with 1, and help or a normal stop with 0. The order in main matters: signals are blocked first,
// the descriptor limit is raised before the server starts, and the backend is created before the
// server that borrows it and destroyed after it.
const char kUsage[] =
    "usage: orvane-serve [--port 8080] [--host 127.0.0.1] [--model NAME]... [--threads N]\n"
    "                    [--max-molecules 10000] [--max-body BYTES] [--max-per-address 16]\n"
    "                    [--web DIR]\n"
    "Serves the models of $ORVANE_HOME/Data (default: every model there) at\n"
    "http://HOST:PORT/ (the page) and /api/ (health, version, models, estimate).\n"
    "--max-body: bytes of a request body, 413 beyond (default 8388608, 8 MiB:\n"
    "10000 molecules of some 800 bytes).\n"
    "--max-per-address: estimate requests of one client address at once, 503 beyond.\n";

int UsageError(const char *what) {
  fprintf(stderr, "orvane-serve: %s\n%s", what, kUsage);
  return 2;
}

// Accepts a decimal number up to max and leaves *out untouched on failure. strtoull wraps a
// negative number instead of refusing it, so "-1" is caught by its sign; on overflow it returns
// the largest value, which exceeds every max passed here. "80x" fails because parsing stops at the
// x. Zero passes, so callers that need a positive number test for it themselves.
bool ParseCount(const char *text, unsigned long long max, unsigned long long *out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// The directory of this program, where the build puts the page (web/).
std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  // Cuts the program's own name: /opt/x/orvane-serve becomes /opt/x.
  if (slash) *slash = '\0';
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  ServerOptions options;
  std::vector<std::string> models;
  // Set before the loop so that --web can replace it; an empty --web value turns the page off.
  options.webDir = ProgramDir() + "/web";
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // Every option but help takes a value, so a last argument without one is refused here, even if
    // its name is unknown.
    if (i + 1 >= argc) return UsageError(("missing value of " + a).c_str());
    const char *v = argv[++i];
    unsigned long long n = 0;
    if (a == "--port") {
      if (!ParseCount(v, 65535, &n)) return UsageError("--port takes a number from 0 to 65535");
      options.port = static_cast<int>(n);
    } else if (a == "--host") {
      options.host = v;
    } else if (a == "--model") {
      // A served name is a directory of the data directory, never a path.
      if (!*v || strlen(v) >= 32 || v[0] == '.' || strpbrk(v, "/\\"))
        return UsageError("--model takes the name of a model of $ORVANE_HOME/Data (1 to 31 characters, no path)");
      models.push_back(v);
    } else if (a == "--threads") {
      if (!ParseCount(v, 1024, &n) || n == 0) return UsageError("--threads takes a number from 1 to 1024");
      options.threads = static_cast<unsigned>(n);
    } else if (a == "--max-molecules") {
      if (!ParseCount(v, 10000000, &n) || n == 0) return UsageError("--max-molecules takes a positive number");
      options.maxMolecules = static_cast<uint32_t>(n);
    } else if (a == "--max-body") {
      if (!ParseCount(v, 1ull << 32, &n) || n == 0) return UsageError("--max-body takes a positive number of bytes");
      options.maxBody = static_cast<size_t>(n);
    } else if (a == "--max-per-address") {
      if (!ParseCount(v, 1024, &n) || n == 0) return UsageError("--max-per-address takes a number from 1 to 1024");
      options.maxPerAddress = static_cast<unsigned>(n);
    } else if (a == "--web") {
      options.webDir = v;
    } else {
      return UsageError(("unknown option " + a).c_str());
    }
  }
  // An unset or empty ORVANE_HOME means the current directory, giving ./Data/.
  const char *home = getenv("ORVANE_HOME");
  const std::string dataDir = std::string(home && *home ? home : ".") + "/Data/";

  BlockStopSignals();  // before any thread starts

  // Every open connection takes a descriptor: as many as the hard limit
  // allows (the server closes new connections at once past what is left).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    // The result is ignored: if raising fails, the server runs under the lower limit.
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string error;
  std::unique_ptr<Backend> backend(OpenCoreBackend(dataDir, models, 1, &error));
  if (!backend) {
    fprintf(stderr, "orvane-serve: %s\n", error.c_str());
    return 1;
  }
  ServerPtr server(StartServer(options, backend.get(), &error));
  if (!server) {
    fprintf(stderr, "orvane-serve: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "orvane-serve: serving");
  for (const ServedModel &m : backend->Models()) fprintf(stderr, " %s", m.name.c_str());
  // Asks the server for the port, since with --port 0 the option does not hold the real one.
  fprintf(stderr, " at http://%s:%d/\n", options.host.c_str(), ServerPort(server.get()));

  WaitForStopSignal();
  fprintf(stderr, "orvane-serve: stopping (%u requests in flight)\n", RequestsInFlight(server.get()));
  StopServer(server.get());
  // Frees the server while the backend still exists; stopping again inside FreeServer is harmless
  // because StopServer is idempotent.
  server.reset();
  return 0;
}
