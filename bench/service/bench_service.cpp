// GET /api/health of the built kestrane_service, with every limit at its
// default, beside nginx (one worker, access log off) serving a 261-byte file
// on the same machine in the same run: requests per second and
// the 99th percentile of the latency over 1, 16, 64 and 256 keep-alive
// connections, each row ending in the service's ratio to nginx, and the
// service's resident memory before and after.
//
// The load is closed-loop: each connection sends its next request as soon as
// the answer to the last one is in. Arguments, when given, are the connection
// counts to measure instead. nginx comes from Debian's package
// (`scripts/install-deps bench`); without it the service's figures are printed
// alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/kestrane_service/service_fixture.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tests::support::BackgroundProgram;
using tests::service::free_port;
using tests::support::TempDir;

// Answers that arrive during this time are not recorded, so connecting and the first requests stay
// out of the figures. Together with the measured time a round takes about 2.5 s, so five rounds
// against two servers take about 25 s per connection count.
constexpr std::chrono::milliseconds warm_up{500};
constexpr std::chrono::milliseconds measured{2000};
constexpr int rounds = 5;  // each point measured five times per server, alternating; the best run counts

// Opens a blocking loopback connection that the caller must close, or returns -1. A failed
// socket() needs no check of its own: connect() then fails on the bad descriptor and takes the
// same exit.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back a small request while earlier data is
  // unacknowledged, and that wait would show up as server latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The body length of a whole response at the start of `buffer`, and its
// total length; none while it is incomplete.
std::optional<std::size_t> response_length(const std::string& buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // Stays 0 when there is no Content-Length header, so such a response is taken to end at the
  // blank line.
  std::size_t body = 0;
  for (std::size_t at = 0; at < end;) {
    // The last header line ends at `end` itself, where the blank line's four bytes begin, so this
    // search finds a match for each header line and the loop stops at end + 2.
    const std::size_t line_end = buffer.find("\r\n", at);
    // The header name with its colon is 15 characters long, and its case may vary. For
    // "Content-Length: 261" strtoull skips the space and stops at the carriage return, giving 261.
    if (line_end - at > 15 && ::strncasecmp(buffer.data() + at, "content-length:", 15) == 0)
      body = std::strtoull(buffer.data() + at + 15, nullptr, 10);
    at = line_end + 2;
  }
  // The 4 is the blank-line separator. With `end` at 100 and a body of 261 bytes, the response is
  // complete once 365 bytes are buffered.
  if (buffer.size() < end + 4 + body) return std::nullopt;
  return end + 4 + body;
}

struct Load {
  double requests_per_second = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;
};

// One keep-alive connection with at most one request under way. The buffer collects a response
// that arrives in pieces, and sent_at is when that request's latency starts.
struct ClientConnection {
  int fd = -1;
  std::string buffer;
  Clock::time_point sent_at;
};

// One thread's share of the connections, driven through epoll until `stop`.
void drive(int port, const std::string& request, int connections, const std::atomic<bool>& stop,
           const std::atomic<bool>& counting, std::vector<std::uint32_t>& latencies_us, std::uint64_t& failures) {
  std::vector<ClientConnection> conns(static_cast<std::size_t>(connections));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connect_to(port);
    if (conns[i].fd < 0) {
      ++failures;
      // The slot keeps its fd of -1 and is never registered with epoll, so this thread carries on
      // with fewer connections and the closing loop skips the slot.
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into conns, which leads straight back to the connection's buffer
    // and send time.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    conns[i].sent_at = Clock::now();
    if (::send(conns[i].fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ++failures;
  }
  std::vector<epoll_event> events(conns.size() + 1);
  char chunk[16384];
  while (!stop.load(std::memory_order_relaxed)) {
    // The 50 ms timeout bounds how long a thread with silent connections takes to notice `stop`.
    // An interrupted wait returns -1, which skips the event loop and tries again.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      ClientConnection& c = conns[events[static_cast<std::size_t>(e)].data.u64];
      // One read per event is enough: epoll is level-triggered here, so bytes beyond this chunk
      // make the next wait report the connection again.
      const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        // The peer has closed or the read failed. The connection must leave the epoll set, or it
        // would be reported again at every wait. It is not reopened, and its descriptor is closed
        // after the loop.
        ++failures;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(got));
      const std::optional<std::size_t> length = response_length(c.buffer);
      if (!length) continue;
      // One clock reading ends this request's latency and starts the next one's, so the time spent
      // on bookkeeping between the two counts towards the next request.
      const Clock::time_point now = Clock::now();
      if (c.buffer.compare(0, 12, "HTTP/1.1 200") != 0) ++failures;
      c.buffer.erase(0, *length);
      // Relaxed order is enough for both flags, because they only switch behaviour. The samples
      // themselves are read by measure() after it has joined the threads.
      if (counting.load(std::memory_order_relaxed))
        latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent_at).count()));
      c.sent_at = now;
      if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        ++failures;
    }
  }
  for (ClientConnection& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  ::close(ep);
}

// Runs one closed-loop load against a server. Worker threads send throughout, while this thread
// only sleeps and flips the flags that mark the measured window, then merges what the workers
// recorded.
Load measure(int port, const std::string& target, int connections) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const int threads = std::min(connections, 4);
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::uint64_t> failures(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads, one connection each: 10 connections over 4 threads
    // give 3, 3, 2 and 2.
    const int share = connections / threads + (t < connections % threads ? 1 : 0);
    const auto slot = static_cast<std::size_t>(t);
    // Room for 1,048,576 samples is set aside before the thread starts, so that the vector does
    // not have to reallocate during the measurement until it holds more than that.
    latencies[slot].reserve(1 << 20);
    workers.emplace_back(drive, port, std::cref(request), share, std::cref(stop), std::cref(counting),
                         std::ref(latencies[slot]), std::ref(failures[slot]));
  }
  std::this_thread::sleep_for(warm_up);
  counting = true;
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(measured);
  counting = false;
  // A sleep may last longer than asked, so the rate is divided by the time that really passed.
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  stop = true;
  // The workers write to latencies and failures without a lock, so neither may be read before the
  // joins.
  for (std::thread& w : workers) w.join();

  std::vector<std::uint32_t> all;
  Load load;
  for (std::size_t t = 0; t < latencies.size(); ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    load.failures += failures[t];
  }
  load.requests_per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    // The 99th percentile by rank: 200 samples give index 198, and a single sample gives index 0.
    // nth_element puts the right value at that index without sorting the rest.
    const std::size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    load.p99_us = all[at];
  }
  return load;
}

// Chooses a whole round by its rate, so the reported p99 belongs to the same round as the rate and
// need not be the lowest one seen. A zeroed Load can start the comparison.
Load better(const Load& a, const Load& b) { return a.requests_per_second >= b.requests_per_second ? a : b; }

// VmRSS of a process, in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> nginx_program() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(path, X_OK) == 0) return std::string(path);
  return std::nullopt;
}

// Polls a server that may still be starting: up to 100 attempts with a 50 ms pause after each
// failed one, so at least 5 s pass before it gives up.
bool answers(int port, const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char head[16] = {};
      // MSG_WAITALL waits for all 12 bytes of the version and status code even if they arrive
      // split; a shorter read means that the connection ended or failed.
      const ssize_t n = ::recv(fd, head, 12, MSG_WAITALL);
      ::close(fd);
      if (n == 12 && std::string(head, 12) == "HTTP/1.1 200") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The connection counts to measure: the arguments, or the four of the
  // comparison.
  std::vector<int> counts;
  // atoi gives 0 for text that is not a number, and max turns that and any negative count into 1,
  // so measure() never divides by zero threads.
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 16, 64, 256};
  // Declared before the service and nginx, so it is destroyed after both and their files outlast
  // them.
  TempDir dir;
  // nginx's worker may run as another user: what it serves must be readable.
  ::chmod(dir.path().c_str(), 0755);
  const fs::path runner = dir / "bin/pack_workflow_runner";
  const fs::path policy = dir / "pack/policies/harrowick-invocation-policy.json";
  write(runner, "#!/bin/sh\n");
  write(policy, "{}\n");

  BackgroundProgram service("kestrane_service", {"--workspace-root", (dir / "workspace").string(), "--book-root",
                                                 (dir / "book").string(), "--pack-root", (dir / "pack").string(),
                                                 "--harrowick-runner", runner.string(), "--invocation-policy",
                                                 policy.string(), "--port", std::to_string(free_port())});
  const std::optional<std::string> line = service.read_line();
  const std::string marker = "http://127.0.0.1:";
  if (!line || line->find(marker) == std::string::npos) {
    std::printf("bench_service: kestrane_service did not start\n");
    return 1;
  }
  // The port is taken from the address that the service printed, not from the argument passed to
  // it.
  const int service_port = std::atoi(line->c_str() + line->find(marker) + marker.size());
  if (!answers(service_port, "/api/health")) {
    std::printf("bench_service: kestrane_service does not answer /api/health\n");
    return 1;
  }

  // nginx serves a file of the health document's size (with a line feed
  // after it: 261 bytes).
  const std::string health_body =
      "{\"contract\":\"kestrane.app-health.v1\",\"status\":\"ready\",\"pack_id\":\"kestrane\",\"app_area\":"
      "\"finance.kestrane\",\"runtime\":\"kestrane-native-asio\",\"execution_owner\":\"harrowick\","
      "\"persistence_owner\":\"quillory\",\"harrowick_runner_ready\":true,\"invocation_policy_ready\":true}";
  std::optional<BackgroundProgram> nginx;
  int nginx_port = 0;
  if (const std::optional<std::string> program = nginx_program()) {
    const fs::path root = dir / "nginx";
    write(root / "www/health.json", health_body + "\n");
    nginx_port = free_port();
    // With the daemon off, nginx stays the process that was started, so it can be stopped later.
    // Its pid, log and temporary paths lie under the scratch directory. The huge
    // keepalive_requests matters because nginx closes a connection that reaches the limit, and
    // drive() would count that as a failure and go on without it.
    write(root / "nginx.conf",
          "daemon off;\nworker_processes 1;\npid " + (root / "nginx.pid").string() + ";\nerror_log " +
              (root / "error.log").string() +
              ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path " +
              (root / "body").string() + ";\n  proxy_temp_path " + (root / "proxy").string() +
              ";\n  fastcgi_temp_path " + (root / "fastcgi").string() + ";\n  uwsgi_temp_path " +
              (root / "uwsgi").string() + ";\n  scgi_temp_path " + (root / "scgi").string() +
              ";\n  keepalive_requests 100000000;\n  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) +
              ";\n    root " + (root / "www").string() + ";\n  }\n}\n");
    nginx.emplace(*program, std::vector<std::string>{"-p", root.string(), "-c", (root / "nginx.conf").string(), "-e",
                                                      (root / "error.log").string()});
    if (!answers(nginx_port, "/health.json")) {
      std::printf("bench_service: nginx did not start (see its error log); the service alone\n");
      nginx.reset();
    }
  } else {
    std::printf("bench_service: nginx is not installed (scripts/install-deps bench); the service alone\n");
  }

  std::printf("bench_service: GET /api/health (%zu bytes) beside nginx serving a %zu-byte file, keep-alive, closed "
              "loop, %lld ms a point\n",
              health_body.size(), health_body.size() + 1, static_cast<long long>(measured.count()));
  std::printf("%-12s %14s %14s %14s %14s %8s\n", "connections", "service_rps", "service_p99_us", "nginx_rps",
              "nginx_p99_us", "ratio");
  // Read after the start-up check but before any load, so the difference from the later reading
  // covers the measured rounds.
  const long before = resident_kib(service.pid());
  std::uint64_t failures = 0;
  for (int connections : counts) {
    Load ours;
    Load theirs;
    for (int round = 0; round < rounds; ++round) {
      const Load a = measure(service_port, "/api/health", connections);
      // Failures are summed over all rounds, including those that better() discards, and a single
      // one makes the exit status 1.
      failures += a.failures;
      ours = better(ours, a);
      if (nginx) {
        const Load b = measure(nginx_port, "/health.json", connections);
        failures += b.failures;
        theirs = better(theirs, b);
      }
    }
    if (nginx) {
      // The ratio is the service's rate over nginx's: 90,000 against 120,000 requests per second
      // prints 0.75x, so above 1 the service is faster.
      std::printf("%-12d %14.0f %14.0f %14.0f %14.0f %7.2fx\n", connections, ours.requests_per_second, ours.p99_us,
                  theirs.requests_per_second, theirs.p99_us, ours.requests_per_second / theirs.requests_per_second);
    } else {
      std::printf("%-12d %14.0f %14.0f %14s %14s %8s\n", connections, ours.requests_per_second, ours.p99_us, "-", "-",
                  "-");
    }
  }
  const long after = resident_kib(service.pid());
  std::printf("service resident memory: %s before, %s after\n", mib(before).c_str(), mib(after).c_str());
  if (failures != 0) std::printf("failed requests or connections: %llu\n", static_cast<unsigned long long>(failures));
  // SIGQUIT asks nginx for a graceful shutdown.
  if (nginx) (void)nginx->stop(SIGQUIT);
  (void)service.stop(SIGTERM);
  return failures == 0 ? 0 : 1;
}
