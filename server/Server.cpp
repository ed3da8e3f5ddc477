// The HTTP side of the server: routes, limits, error answers and the stop.
// Handlers run on httplib's pool of threads; they share the backend
// (immutable models), a few atomics (stopping, in flight, the body budget)
// and the count of each client address's requests, so a slow or stalled
// client occupies a bounded number of threads and nothing else.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <httplib.h>

#include "base/Messages.h"
#include "server/Api.h"

struct Server {
  ServerOptions options;
  Backend *backend = nullptr;
  httplib::Server http;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> inFlight{0};
  size_t bodyBudget = 0;              // options.bodyBudget, resolved
  std::atomic<size_t> bodiesInHand{0};  // <= bodyBudget
  std::atomic<bool> closing{false};     // a stop's grace has passed: bodies are no longer read
  std::mutex addressMutex;
  std::map<std::string, unsigned> estimatesOfAddress;  // requests of each address in the estimate handler
  bool stopped = false;
  int listenSocket = -1;
};

namespace {

// The JSON text of an answer. The reader cuts names to their field, which
// may split a UTF-8 character: such bytes become U+FFFD rather than failing
// the whole answer.
std::string JsonText(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void SendError(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  Json j;
  j["error"] = message;
  res.set_content(JsonText(j), "application/json");
}

// Counts a request as in flight for as long as it lives.
struct InFlight {
  explicit InFlight(Server *s) : server(s) { server->inFlight++; }
  ~InFlight() { server->inFlight--; }
  Server *server;
};

// The port of a socket address, or -1.
int PortOf(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
  return -1;
}

// Shuts (`how`, as shutdown takes it) the server's client connections: the
// one from port `peerPort` (> 0), or every one (0). The library gives a
// handler no way to close its connection and, after an answer, reads on
// for the next request: shutting the reading side makes it see the end of
// the stream once the answer is written. Connections are found among the
// process's open descriptors by their local port.
void ShutConnections(const Server *s, int how, int peerPort) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return;
  while (const dirent *e = readdir(dir.get())) {
    char *end = nullptr;
    const long n = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n < 0 || n > INT_MAX) continue;
    const int fd = static_cast<int>(n);
    if (fd == s->listenSocket || fd == dirfd(dir.get())) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 || PortOf(local) != s->port) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) continue;
    if (peerPort > 0 && PortOf(peer) != peerPort) continue;
    shutdown(fd, how);
  }
}

// The peer port of a connection to end once its answer is written (0:
// none), for the logger, which the library calls after writing.
thread_local int gCloseAfterAnswer = 0;

// Ends the connection of `req` once its answer is written.
void CloseAfterAnswer(const httplib::Request &req, httplib::Response &res) {
  res.set_header("Connection", "close");
  gCloseAfterAnswer = req.remote_port;
}

// When the headers of the request this handler thread serves were read
// (the pre-routing check and the handler run on the same thread).
thread_local std::chrono::steady_clock::time_point gRequestStart;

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
bool IsOwnOriginAndHost(const Server *s, const httplib::Request &req) {
  const std::string host = req.get_header_value("Host");
  if (req.has_header("Origin")) {
    if (host.empty() || !IsOwnName(s, HostName(host))) return false;
    if (req.get_header_value("Origin") != "http://" + host) return false;
  }
  if (IsLoopback(s->options.host) && req.has_header("Host") && !IsOwnName(s, HostName(host))) return false;
  return true;
}

void HandleModels(Server *s, httplib::Response &res) {
  Json list = Json::array();
  for (const ServedModel &m : s->backend->Models()) list.push_back(ModelToJson(m));
  Json j;
  j["models"] = list;
  // What one request may hold, so that a page can cut a file into parts
  // that fit and name the limits before it is refused.
  j["limits"] = {{"molecules", s->options.maxMolecules}, {"bytes", s->options.maxBody}};
  res.set_content(JsonText(j), "application/json");
}

void HandleEstimate(Server *s, const httplib::Request &req, const std::string &body, httplib::Response &res) {
  InFlight guard(s);
  // The parsed tree and the records live until the answer is made: the
  // budget is held over the whole of it.
  BodyBudgetHold budget(s, body.size());
  if (!budget.held) {
    res.set_header("Retry-After", "1");
    return SendError(res, 503, "the server is busy with other large requests; try again");
  }
  const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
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
    res.set_content(table, "text/tab-separated-values");
    return;
  }
  Json list = Json::array();
  for (const MoleculeResult &r : results) list.push_back(ResultToJson(r));
  Json j;
  j["model"] = er.model;
  j["results"] = list;
  res.set_content(JsonText(j), "application/json");
}

// The library's limits and threads. A connection keeps its handler thread
// while it is kept alive: enough threads for many clients, and a bound on
// the requests of one connection, keep a queue of waiting connections short.
void ConfigureHttp(Server *s) {
  const ServerOptions &options = s->options;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(64u, 4 * std::thread::hardware_concurrency());
  httplib::Server &h = s->http;
  h.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  h.set_payload_max_length(options.maxBody);
  h.set_read_timeout(10, 0);
  h.set_write_timeout(10, 0);
  h.set_keep_alive_timeout(2);
  h.set_keep_alive_max_count(1000);
  // The library listens with a backlog of 5: more clients connecting at once
  // would have their connections dropped and retried a second later. The
  // socket is caught here, and listened on again with a long queue once bound.
  h.set_socket_options([s](socket_t sock) {
    httplib::default_socket_options(sock);
    s->listenSocket = sock;
  });
}

// The library's Brotli encoder runs at its best and slowest setting: some
// 1.6 s of processor time for a megabyte of JSON or of the editor's script,
// where gzip takes 20 ms for a size that matters as little on a loopback.
// So "br" is struck from what a client accepts, before the library picks an
// encoding; a client that takes gzip gets gzip. (The request is the
// library's own non-const object, handed to the guard as const.)
void StrikeBrotli(const httplib::Request &req) {
  auto &headers = const_cast<httplib::Headers &>(req.headers);
  auto range = headers.equal_range("Accept-Encoding");
  for (auto it = range.first; it != range.second; ++it) {
    std::string kept, token;
    std::string &v = it->second;
    for (size_t pos = 0; pos <= v.size();) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      token = v.substr(pos, comma - pos);
      pos = comma + 1;
      const size_t b = token.find_first_not_of(" \t");
      if (b == std::string::npos) continue;
      const std::string name = token.substr(b, token.find_first_of(" \t;", b) - b);
      if (name == "br") continue;
      kept += (kept.empty() ? "" : ", ") + token.substr(b);
    }
    v = kept;
  }
}

// What every request passes before and after its route: the origin check,
// the refusal while stopping, the closing of connections asked for, and a
// JSON body for the answers the library makes itself.
void InstallGuards(Server *raw) {
  httplib::Server &h = raw->http;
  h.set_pre_routing_handler([raw](const httplib::Request &req, httplib::Response &res) {
    gRequestStart = std::chrono::steady_clock::now();
    gCloseAfterAnswer = 0;
    StrikeBrotli(req);
    if (!IsOwnOriginAndHost(raw, req)) {
      SendError(res, 403, "requests from other sites are not served");
      CloseAfterAnswer(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!raw->stopping) return httplib::Server::HandlerResponse::Unhandled;
    SendError(res, 503, "the server is stopping");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  h.set_logger([raw](const httplib::Request &, const httplib::Response &) {
    if (gCloseAfterAnswer > 0) ShutConnections(raw, SHUT_RD, gCloseAfterAnswer);
    gCloseAfterAnswer = 0;
  });
  // Answers httplib makes itself (413 past the body limit, 404, a request it
  // could not read) get a JSON body too.
  h.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty()) return;
    const char *reason = res.status == 413   ? "the request body is too large"
                         : res.status == 404 ? "not found"
                         : res.status == 405 ? "method not allowed"
                         : res.status == 400 ? "the request could not be read"
                                             : "error";
    SendError(res, res.status, reason);
  });
}

// POST /api/estimate. The body is read here whatever its declared type: the
// library would parse a form-encoded one and refuse it past 8 KiB, and curl
// -d declares JSON so. The body limit still holds.
void PostEstimate(Server *raw, const httplib::Request &req, httplib::Response &res,
                  const httplib::ContentReader &reader) {
  if (req.is_multipart_form_data()) {
    res.set_header("Connection", "close");
    return SendError(res, 400, "send the request as JSON, not as a multipart form");
  }
  // The library checks a declared Content-Length against the limit but reads
  // a chunked body whole: the bytes are counted here too, and the reading
  // stops at the first chunk past the limit. One client address holds a
  // bounded number of handler threads, and a body is read by a deadline
  // counted from its headers (the library's read timeout starts again with
  // every byte); once a stop's grace has passed, reading ends.
  AddressSlot slot(raw, req.remote_addr);
  if (!slot.held) {
    CloseAfterAnswer(req, res);
    res.set_header("Retry-After", "1");
    return SendError(res, 503, "too many requests of this address at once");
  }
  const auto deadline = gRequestStart + std::chrono::milliseconds(raw->options.bodyDeadlineMs);
  std::string body;
  bool tooLarge = false, late = false;
  const size_t limit = raw->options.maxBody;
  if (!reader([&body, &tooLarge, &late, limit, deadline, raw](const char *data, size_t n) {
        if (n > limit - body.size()) {  // body.size() <= limit here: no wrap
          tooLarge = true;
          return false;
        }
        if (raw->closing || std::chrono::steady_clock::now() > deadline) {
          late = true;
          return false;
        }
        body.append(data, n);
        return true;
      })) {
    if (tooLarge || late) CloseAfterAnswer(req, res);
    if (tooLarge) SendError(res, 413, "the request body is too large");
    if (late && raw->closing) SendError(res, 503, "the server is stopping");
    if (late && !raw->closing) SendError(res, 408, "the request body took too long");
    return;  // otherwise the library answers what it could not read (413 past a declared limit)
  }
  HandleEstimate(raw, req, body, res);
}

void InstallRoutes(Server *raw) {
  httplib::Server &h = raw->http;
  h.Get("/api/health", [](const httplib::Request &, httplib::Response &res) {
    Json j;
    j["status"] = "ok";
    j.update(VersionJson());
    res.set_content(JsonText(j), "application/json");
  });
  h.Get("/api/version", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(JsonText(VersionJson()), "application/json");
  });
  h.Get("/api/models", [raw](const httplib::Request &, httplib::Response &res) { HandleModels(raw, res); });
  h.Post("/api/estimate",
         [raw](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
           PostEstimate(raw, req, res, reader);
         });
}

// Binds the port (any free one for port 0) and starts the listening thread;
// false with *error when the port cannot be had.
bool Listen(Server *s, std::string *error) {
  const ServerOptions &options = s->options;
  httplib::Server &h = s->http;
  if (options.port == 0) {
    s->port = h.bind_to_any_port(options.host);
    if (s->port <= 0) {
      *error = "can't listen on " + options.host;
      return false;
    }
  } else {
    if (!h.bind_to_port(options.host, options.port)) {
      *error = "can't listen on " + options.host + ":" + std::to_string(options.port);
      return false;
    }
    s->port = options.port;
  }
  if (s->listenSocket >= 0) listen(s->listenSocket, SOMAXCONN);
  s->listener = std::thread([s] {
    s->http.listen_after_bind();
    s->listenerDone = true;
  });
  // A stop must find it listening, or it would not end the loop it starts.
  while (!h.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

}  // namespace

Server *StartServer(const ServerOptions &options, Backend *backend, std::string *error) {
  std::unique_ptr<Server> s(new Server);
  s->options = options;
  s->backend = backend;
  s->bodyBudget = options.bodyBudget;
  if (s->bodyBudget == 0) s->bodyBudget = options.maxBody > SIZE_MAX / 4 ? SIZE_MAX : 4 * options.maxBody;  // no wrap
  ConfigureHttp(s.get());
  InstallGuards(s.get());
  InstallRoutes(s.get());
  if (!options.webDir.empty() && !s->http.set_mount_point("/", options.webDir)) {
    *error = "the page's directory " + options.webDir + " cannot be read";
    return nullptr;
  }
  if (!Listen(s.get(), error)) return nullptr;
  return s.release();
}

int ServerPort(const Server *server) { return server->port; }

void BeginStop(Server *server) { server->stopping = true; }

unsigned RequestsInFlight(const Server *server) { return server->inFlight; }

void StopServer(Server *server, unsigned graceMs) {
  if (server->stopped) return;
  server->stopped = true;
  BeginStop(server);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (server->inFlight > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->closing = true;
  server->http.stop();
  // Answers being written get a moment; then the connections still open
  // (clients sending slowly or not at all) are shut.
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!server->listenerDone && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server->listenerDone) ShutConnections(server, SHUT_RDWR, 0);
  if (server->listener.joinable()) server->listener.join();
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
