// The server with the test backend, for the browser test: serves the page of
// the directory given as the first argument on a free loopback port (or the
// second argument's), prints "port N" on standard output, and stops on
// SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>

#include "server/FakeBackend.h"
#include "server/Server.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: orvane-serve-fake WEBDIR [PORT]\n");
    return 2;
  }
  BlockStopSignals();
  FakeBackend backend;
  ServerOptions options;
  options.port = argc == 3 ? atoi(argv[2]) : 0;
  options.webDir = argv[1];
  options.maxPerAddress = 64;  // the load bench's 32 clients share one address
  std::string error;
  ServerPtr server(StartServer(options, &backend, &error));
  if (!server) {
    fprintf(stderr, "orvane-serve-fake: %s\n", error.c_str());
    return 1;
  }
  printf("port %d\n", ServerPort(server.get()));
  fflush(stdout);
  WaitForStopSignal();
  StopServer(server.get());
  return 0;
}
