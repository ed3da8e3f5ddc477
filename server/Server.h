// The HTTP server: the JSON API over a Backend and the files of the web page,
// on a pool of handler threads. Each request is estimated on its own handler
// thread over the backend's immutable models, so no lock is held while a
// client is read from or written to. Started and stopped by the caller (the
// program's main, or a test in-process).
#ifndef ORVANE_SERVER_SERVER_H
#define ORVANE_SERVER_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/Backend.h"

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;                    // 0: any free port (ServerPort tells which)
  unsigned threads = 0;               // handler threads; 0: 4 per processor, at least 64
  uint32_t maxMolecules = 10000;      // records per request, 413 beyond
  size_t maxBody = 8u << 20;          // bytes per request body, 413 beyond
  // Bytes of request bodies being parsed and estimated at once, across all
  // requests; a request that would pass it is answered 503. The JSON tree of
  // a body takes some 27 times its size. 0: 4 x maxBody.
  size_t bodyBudget = 0;
  unsigned maxPerAddress = 16;        // estimate requests of one client address at once, 503 beyond
  unsigned bodyDeadlineMs = 30000;    // an estimate body must have come by then from its headers, 408 beyond
  std::string webDir;                 // the page's files; empty: no page
};

struct Server;  // opaque

// Binds the address and starts serving on a thread of its own. The backend
// must outlive the server. Returns the server (release with FreeServer,
// which stops it first), or null with the reason in *error.
Server *StartServer(const ServerOptions &options, Backend *backend, std::string *error);
// The port it listens on.
int ServerPort(const Server *server);
// From now on every request is answered 503; requests being estimated go on.
void BeginStop(Server *server);
// Requests being estimated now (for a stop that waits for them).
unsigned RequestsInFlight(const Server *server);
// Begins the stop, waits up to `graceMs` for the requests in flight, then
// ends the reading of bodies still arriving (a client sending slowly is cut
// at its next bytes; one sending nothing at the read timeout), closes the
// listening socket and joins every thread. Idempotent.
void StopServer(Server *server, unsigned graceMs = 10000);
void FreeServer(Server *server);  // null is ignored

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards (call it before StartServer), so that only
// WaitForStopSignal receives them; SIGPIPE is ignored. Then waits for one of
// them and returns its number.
void BlockStopSignals();
int WaitForStopSignal();

struct ServerDeleter {
  void operator()(Server *s) const { FreeServer(s); }
};
typedef std::unique_ptr<Server, ServerDeleter> ServerPtr;

#endif
