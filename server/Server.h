// The HTTP server: the JSON API over a Backend and the files of the web page.
// One I/O thread reads every connection's requests and writes their answers,
// each connection under a deadline, so a client that sends slowly or not at
// all holds a socket and a timer but never a thread. A whole estimate request
// is handled on a pool of handler threads over the backend's immutable
// models, so no lock is held while a client is read from or written to.
// Started and stopped by the caller (the program's main, or a test
// in-process).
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
  unsigned threads = 0;               // handler threads (estimates); 0: one per processor, at least 4
  uint32_t maxMolecules = 10000;      // records per request, 413 beyond
  size_t maxBody = 8u << 20;          // bytes per request body, 413 beyond
  // Bytes of request bodies being parsed and estimated at once, across all
  // requests; a request that would pass it is answered 503. The JSON tree of
  // a body takes some 27 times its size. 0: 4 x maxBody.
  size_t bodyBudget = 0;
  unsigned maxPerAddress = 16;        // estimate requests of one client address at once, 503 beyond
  unsigned bodyDeadlineMs = 30000;    // an estimate body must have come by then from its headers, 408 beyond
  // A request's headers must have come by then from the connection (or from
  // its first byte after an answer), or the connection is closed.
  unsigned headerDeadlineMs = 5000;
  unsigned keepAliveMs = 2000;        // a connection idle this long after an answer is closed
  unsigned maxConnections = 0;        // open connections, closed at once beyond; 0: what the descriptor limit leaves
  unsigned maxConnectionsPerAddress = 256;  // open connections of one client address, closed at once beyond
  std::string webDir;                 // the page's files; empty: no page
};

struct Server;  // opaque

// Binds the address (alone: a port another socket listens on is refused,
// "address already in use") and starts serving on threads of its own. The
// backend must outlive the server. Returns the server (release with
// FreeServer, which stops it first), or null with the reason in *error.
Server *StartServer(const ServerOptions &options, Backend *backend, std::string *error);
// The port it listens on.
int ServerPort(const Server *server);
// From now on every request is answered 503; requests being estimated go on.
void BeginStop(Server *server);
// Requests being estimated now (for a stop that waits for them).
unsigned RequestsInFlight(const Server *server);
// Begins the stop, waits up to `graceMs` for the requests in flight, then
// closes the listening socket, answers 503 to bodies still arriving, closes
// the connections waiting for a request, gives answers being written a
// moment and joins every thread. Idempotent.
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
