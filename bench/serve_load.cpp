// Load on a running orvane serve: C clients at once send the records of an
// SD file in requests of 1 to 100 molecules, each answer checked molecule by
// molecule against the answer the same molecule got in a first, lone pass.
// Prints requests/s, molecules/s, the latency quantiles and, given the
// server's process id, its peak resident memory. With --slow N, N more
// connections from other loopback addresses meanwhile send a request's
// headers a byte a second (half of them) or nothing at all, and connect
// again whenever the server closes them. Not a test: a measurement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

std::vector<std::string> ReadRecords(const char *path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line, rec;
  while (std::getline(in, line)) {
    rec += line + "\n";
    if (line.rfind("$$$$", 0) == 0) {
      out.push_back(rec);
      rec.clear();
    }
  }
  return out;
}

std::string Body(const std::string &model, const std::vector<std::string> &recs, size_t from, size_t n) {
  Json j;
  j["model"] = model;
  std::string sdf;
  for (size_t i = from; i < from + n; i++) sdf += recs[i];
  j["sdf"] = sdf;
  return j.dump();
}

// One molecule's answer without its entry number (which counts per request).
std::string Key(Json r) {
  r.erase("entry");
  return r.dump();
}

long PeakKiB(const char *pid) {
  std::ifstream in(std::string("/proc/") + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Connections that never finish a request: slot i connects from 127.0.0.(10
// + i % 8), and an even slot sends the bytes of headers that never end, one
// a second. Kept open (connected again when closed) until Stop.
class SlowClients {
 public:
  SlowClients(const char *host, int port, int n) : fds_(n, -1), sent_(n, 0) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &server_.sin_addr);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowClients() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int &fd : fds_)
      if (fd >= 0) close(fd), fd = -1;
  }
  // Open connections, least and mean over the samples taken, and how often
  // the server closed one.
  int fewestOpen = 1 << 30;
  double meanOpen = 0;
  long closedByServer = 0, connectFailures = 0;

 private:
  void Connect(size_t i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f00000a + static_cast<uint32_t>(i % 8));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) != 0) {
      if (fd >= 0) close(fd);
      connectFailures++;
      return;
    }
    fds_[i] = fd;
    sent_[i] = 0;
  }
  void Run() {
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    long samples = 0;
    double sum = 0;
    auto nextByte = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool sendNow = std::chrono::steady_clock::now() >= nextByte;
      if (sendNow) nextByte += std::chrono::seconds(1);
      int open = 0;
      for (size_t i = 0; i < fds_.size() && !stop_; i++) {
        if (fds_[i] < 0) Connect(i);
        if (fds_[i] < 0) continue;
        char c;
        ssize_t n = recv(fds_[i], &c, 1, MSG_DONTWAIT);
        bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (!closed && sendNow && i % 2 == 0) {
          const char b = sent_[i] < head.size() ? head[sent_[i]] : 'x';
          closed = send(fds_[i], &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN;
          sent_[i]++;
        }
        if (closed) {
          close(fds_[i]);
          fds_[i] = -1;
          closedByServer++;
          Connect(i);
        }
        open += fds_[i] >= 0;
      }
      if (stop_) break;  // a pass cut short counts nothing
      fewestOpen = std::min(fewestOpen, open);
      sum += open;
      meanOpen = sum / static_cast<double>(++samples);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  sockaddr_in server_{};
  std::vector<int> fds_;
  std::vector<size_t> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
  const char *host = "127.0.0.1", *sdf = nullptr, *pid = nullptr;
  std::string model;
  int port = 8080, clients = 32, requests = 2000, slow = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--host") host = argv[i + 1];
    else if (a == "--port") port = atoi(argv[i + 1]);
    else if (a == "--model") model = argv[i + 1];
    else if (a == "--sdf") sdf = argv[i + 1];
    else if (a == "--clients") clients = atoi(argv[i + 1]);
    else if (a == "--requests") requests = atoi(argv[i + 1]);
    else if (a == "--pid") pid = argv[i + 1];
    else if (a == "--slow") slow = atoi(argv[i + 1]);
  }
  if (!sdf || model.empty()) {
    fprintf(stderr, "usage: serve_load --model NAME --sdf FILE [--port 8080] [--host H] [--clients 32]\n"
                    "                  [--requests 2000] [--pid SERVERPID] [--slow N]\n");
    return 2;
  }
  const std::vector<std::string> recs = ReadRecords(sdf);
  if (recs.empty()) {
    fprintf(stderr, "serve_load: no records in %s\n", sdf);
    return 1;
  }

  // The lone pass: every molecule's answer, 100 at a time, one request after another.
  std::vector<std::string> expected(recs.size());
  {
    httplib::Client c(host, port);
    c.set_read_timeout(300, 0);
    for (size_t from = 0; from < recs.size(); from += 100) {
      size_t n = std::min<size_t>(100, recs.size() - from);
      auto r = c.Post("/api/estimate", Body(model, recs, from, n), "application/json");
      if (!r || r->status != 200) {
        fprintf(stderr, "serve_load: the lone pass failed at record %zu (%d)\n", from + 1, r ? r->status : -1);
        return 1;
      }
      Json res = Json::parse(r->body)["results"];
      if (res.size() != n) {
        fprintf(stderr, "serve_load: %zu answers for %zu records\n", res.size(), n);
        return 1;
      }
      for (size_t i = 0; i < n; i++) expected[from + i] = Key(res[i]);
    }
  }

  std::unique_ptr<SlowClients> slowClients;
  if (slow > 0) {
    slowClients.reset(new SlowClients(host, port, slow));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // all connected, some bytes sent
  }

  std::atomic<int> next{0}, failures{0};
  std::atomic<long> molecules{0};
  std::mutex m;
  std::vector<double> latencies;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&, c] {
      httplib::Client cli(host, port);
      cli.set_read_timeout(300, 0);
      uint32_t seed = 12345u + static_cast<uint32_t>(c) * 7919u;
      std::vector<double> mine;
      while (next++ < requests) {
        seed = seed * 1664525u + 1013904223u;
        const size_t n = 1 + (seed >> 8) % 100;
        seed = seed * 1664525u + 1013904223u;
        const size_t from = (seed >> 4) % (recs.size() - std::min(n, recs.size()) + 1);
        const size_t count = std::min(n, recs.size() - from);
        const std::string body = Body(model, recs, from, count);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = cli.Post("/api/estimate", body, "application/json");
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bool ok = r && r->status == 200;
        if (ok) {
          Json res = Json::parse(r->body)["results"];
          ok = res.size() == count;
          for (size_t i = 0; ok && i < count; i++)
            ok = res[i]["entry"] == i + 1 && Key(res[i]) == expected[from + i];
        }
        if (!ok) {
          failures++;
          fprintf(stderr, "serve_load: request of records %zu to %zu: %s\n", from + 1, from + count,
                  !r ? httplib::to_string(r.error()).c_str()
                     : r->status != 200 ? ("status " + std::to_string(r->status)).c_str() : "answers differ");
        }
        molecules += static_cast<long>(count);
      }
      std::lock_guard<std::mutex> lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  for (std::thread &t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (slowClients) slowClients->Stop();
  std::sort(latencies.begin(), latencies.end());
  auto q = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  printf("clients %d, requests %zu, molecules %ld, %.2f s\n", clients, latencies.size(), molecules.load(), secs);
  printf("requests/s %.1f, molecules/s %.0f\n", latencies.size() / secs, molecules / secs);
  printf("latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", q(0.5), q(0.99), latencies.back());
  printf("requests over 500 ms %ld\n", (long)std::count_if(latencies.begin(), latencies.end(), [](double v) { return v > 500; }));
  if (pid) printf("server peak memory %ld KiB\n", PeakKiB(pid));
  if (slowClients)
    printf("slow connections %d: open at least %d, on average %.0f; closed by the server %ld, connects failed %ld\n",
           slow, slowClients->fewestOpen, slowClients->meanOpen, slowClients->closedByServer,
           slowClients->connectFailures);
  printf("answers differing from the lone pass or failed: %d\n", failures.load());
  return failures == 0 ? 0 : 1;
}
