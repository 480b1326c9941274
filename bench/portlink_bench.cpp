// libportlink against a plain blocking TCP socket, side by side, to one loopback
// echo server: round-trip latency (median, p99) for 1- and 64-byte messages
// through WriteBytes and the read callback, throughput in MB/s, and the CPU time
// that an idle, connected library uses. Also the cost of a WriteBytes that fails
// for an unknown id, early and after thousands of others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "portlink.h"

namespace {

using Clock = std::chrono::steady_clock;
// Counts the measured round trips. Both latency loops run 1000 more before them, 21000 in all, and
// leave those out of the samples.
constexpr int kRounds = 20000;
// 512 << 20 is 536870912 bytes, exactly 8192 chunks of kChunk. Keep it a multiple of kChunk: the
// writers send whole chunks, so any other value would send more than the readers wait for.
constexpr size_t kThroughputBytes = size_t(512) << 20;
constexpr size_t kChunk = 64 * 1024;

// Turns Nagle's algorithm off, so a 1-byte message leaves at once instead of waiting for the
// acknowledgement of the one before. The server does this on its accepted sockets too, as a delay
// at either end would show in the round trip.
void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the buffer, so the loop moves on by what was taken until nothing is
// left. With MSG_NOSIGNAL a peer that has gone gives an error, and so false, instead of a SIGPIPE
// that would end the process. After false, part of the data may already be sent.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A blocking echo server on 127.0.0.1, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port; getsockname below reads back
    // which one.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        SetNoDelay(fd);
        // Only the acceptor thread adds to workers_, without a lock; the destructor touches the
        // vector only after joining that thread.
        workers_.emplace_back([fd] {
          std::vector<uint8_t> buf(kChunk);
          for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            // recv gives 0 once the client closes its socket, and that ends the worker. A client
            // connection left open would keep the destructor waiting in join.
            if (n <= 0 || !SendAll(fd, buf.data(), size_t(n))) break;
          }
          close(fd);
        });
      }
    });
  }
  // The order matters. shutdown wakes the acceptor out of a blocked accept, which then fails and
  // ends the thread; the acceptor is joined before the workers because until then it may still add
  // one.
  ~EchoServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  int Port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

struct Latency {
  double median_us = 0, p99_us = 0;
};

// Sorts the caller's samples in place and reads two positions: with 20000 samples, index 10000 for
// the median and 19800 for p99. The vector must not be empty.
Latency Summarize(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[size_t(double(us.size()) * 0.99)]};
}

// ---- plain blocking socket

int ConnectPlain(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  SetNoDelay(fd);
  return fd;
}

Latency PlainLatency(int port, size_t size) {
  const int fd = ConnectPlain(port);
  std::vector<uint8_t> msg(size, 0x5A), back(size);
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds + 1000; ++i) {
    const auto t0 = Clock::now();
    SendAll(fd, msg.data(), size);
    size_t got = 0;
    while (got < size) got += size_t(recv(fd, back.data() + got, size - got, 0));
    // The first 1000 rounds only warm up the connection, which leaves exactly the kRounds samples
    // reserved above.
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  return Summarize(us);
}

double PlainThroughput(int port) {
  const int fd = ConnectPlain(port);
  const auto t0 = Clock::now();
  // Writing needs its own thread. The echo server sends each block back before it reads the next,
  // so a single thread that wrote everything first would fill the buffers both ways and block.
  std::thread writer([fd] {
    std::vector<uint8_t> chunk(kChunk, 0x33);
    for (size_t sent = 0; sent < kThroughputBytes; sent += kChunk) SendAll(fd, chunk.data(), kChunk);
  });
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < kThroughputBytes) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  close(fd);
  // MB here means 10^6 bytes: 536870912 bytes in 0.5 s come out as about 1074 MB/s.
  return double(got) / secs / 1e6;
}

// ---- libportlink

struct Sink {
  // A running total that is not reset between messages, so waiters compare it with the sum of all
  // bytes sent so far.
  std::atomic<size_t> bytes{0};
  std::atomic<bool> connected{false};
};

bool OnRead(void* ctx, const uint8_t*, uint32_t length, const char*) {
  // The release here pairs with the acquire load in WaitBytes, which polls from the measuring
  // thread.
  static_cast<Sink*>(ctx)->bytes.fetch_add(length, std::memory_order_release);
  return true;
}
void OnConnected(void* ctx, const char*) { static_cast<Sink*>(ctx)->connected = true; }

// Carries the sink and id through the single void* that RegisterSink receives. It lives on
// OpenPortlink's stack and id points into that function's string, so neither may be used after it
// returns.
struct OpenCtx {
  Sink* sink;
  const char* id;
};
// Registers both callbacks with the sink itself as their context. The sink is a local of the
// measuring function, so it has to outlive the callbacks for this id.
void RegisterSink(void* p) {
  auto* c = static_cast<OpenCtx*>(p);
  RegReadEvent(c->id, {&OnRead, c->sink});
  RegConnectedEvent(c->id, {&OnConnected, c->sink});
}

// Opens a TCP client to the echo server, triggers it as opened and polls each millisecond for the
// connected callback, ending the process after 5 s without one. The id goes into the JSON
// unescaped, so it must hold no quote or backslash.
std::string OpenPortlink(int port, Sink& sink, const std::string& id) {
  const std::string json = "{\"UniqueID\":\"" + id +
                           "\",\"WorkMode\":\"TCPClient\",\"RealCom\":\"False\",\"IP\":\"127.0.0.1\",\"Port\":\"" +
                           std::to_string(port) + "\",\"BoundIP\":\"\"}";
  OpenCtx ctx{&sink, id.c_str()};
  if (!OpenExt(json.c_str(), {&RegisterSink, &ctx})) {
    std::fprintf(stderr, "OpenExt: %s\n", PortlinkLastError());
    std::exit(1);
  }
  Trigger(("{\"UniqueID\":\"" + id + "\",\"Bridge\":{\"Opened\":true}}").c_str());
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!sink.connected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!sink.connected) {
    std::fprintf(stderr, "no connection\n");
    std::exit(1);
  }
  return id;
}

// Yields instead of sleeping, since a sleep would add its own length to each measured round trip.
// It has no time limit: the target must be a number of bytes that will really come back.
void WaitBytes(const Sink& sink, size_t target) {
  while (sink.bytes.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

Latency PortlinkLatency(int port, size_t size) {
  Sink sink;
  const std::string id = OpenPortlink(port, sink, "bench-latency-" + std::to_string(size));
  std::vector<uint8_t> msg(size, 0x5A);
  std::vector<double> us;
  us.reserve(kRounds);
  size_t expected = 0;
  for (int i = 0; i < kRounds + 1000; ++i) {
    const auto t0 = Clock::now();
    WriteBytes(id.c_str(), msg.data(), uint32_t(size));
    // The target grows with the sink's total: after three 64-byte messages it is 192.
    expected += size;
    WaitBytes(sink, expected);
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Close(("{\"UniqueID\":\"" + id + "\"}").c_str());
  return Summarize(us);
}

double PortlinkThroughput(int port) {
  Sink sink;
  const std::string id = OpenPortlink(port, sink, "bench-throughput");
  std::vector<uint8_t> chunk(kChunk, 0x33);
  const auto t0 = Clock::now();
  // A block the library refuses (4 MiB wait already) is offered again.
  for (size_t sent = 0; sent < kThroughputBytes; sent += kChunk)
    while (!WriteBytes(id.c_str(), chunk.data(), uint32_t(kChunk))) std::this_thread::yield();
  // An accepted block may still be waiting in the library, so the clock runs until the whole echo
  // is back, as in the plain measurement.
  WaitBytes(sink, kThroughputBytes);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Close(("{\"UniqueID\":\"" + id + "\"}").c_str());
  return double(kThroughputBytes) / secs / 1e6;
}

// User plus system time of the whole process, all threads included, so the echo server's threads
// count as well.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU used by an idle, connected library once its short-lived tasks have ended.
double IdleCpuMs(int port) {
  Sink sink;
  const std::string id = OpenPortlink(port, sink, "bench-idle");
  const uint8_t one = 1;
  // One byte there and back puts the send and read paths to use before the idle time is taken.
  WriteBytes(id.c_str(), &one, 1);
  WaitBytes(sink, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // connect and send tasks end (3 s idle limit)
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // Milliseconds of CPU over a 2 s sleep: 20 would be 1% of one core.
  const double used = (CpuSeconds() - before) * 1000;
  Close(("{\"UniqueID\":\"" + id + "\"}").c_str());
  return used;
}

// Mean microseconds of a failing WriteBytes to a new unknown id: over the first
// `kBatch` calls, and over `kBatch` calls after `kBefore` others.
std::pair<double, double> UnknownIdWriteUs() {
  // The first batch uses ids 0 to 999, the loop between goes on to 7999 and the last batch takes
  // 8000 to 8999, which the report prints as calls 8001-9000. Change the labels in main with these
  // numbers.
  constexpr int kBatch = 1000, kBefore = 7000;
  const uint8_t byte = 1;
  int n = 0;
  auto batch = [&] {
    const auto t0 = Clock::now();
    // n++ gives each call an id not used before. Building the string is timed too, equally in both
    // batches.
    for (int i = 0; i < kBatch; ++i) WriteBytes(("bench-unknown-" + std::to_string(n++)).c_str(), &byte, 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBatch;
  };
  const double first = batch();
  while (n < kBatch + kBefore) WriteBytes(("bench-unknown-" + std::to_string(n++)).c_str(), &byte, 1);
  return {first, batch()};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/portlink-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array. The variable
  // is set before the first library call; if no folder could be made, the environment stays as it
  // was.
  if (const char* dir = mkdtemp(tmpl)) setenv("PORTVANE_DATA_DIR", dir, 1);
  InitPortlinkParams("{\"PortlinkPublicParams\":{\"EnabledSystem_SNDBUF_RCVBUF\":\"True\"}}");
  EchoServer server;

  // The declarators are evaluated in order, so the plain run has ended before the library's begins
  // and the two don't compete for the processor.
  const Latency p1 = PlainLatency(server.Port(), 1), l1 = PortlinkLatency(server.Port(), 1);
  const Latency p64 = PlainLatency(server.Port(), 64), l64 = PortlinkLatency(server.Port(), 64);
  // Best of three runs each, alternating, so that a busy machine hurts both alike.
  double pt = 0, lt = 0;
  for (int i = 0; i < 3; ++i) {
    pt = std::max(pt, PlainThroughput(server.Port()));
    lt = std::max(lt, PortlinkThroughput(server.Port()));
  }
  const double idle = IdleCpuMs(server.Port());
  const auto [unknown_first, unknown_late] = UnknownIdWriteUs();

  std::printf("portlink vs plain blocking socket, loopback echo (%d round trips; %zu MiB in %zu KiB writes, best of 3)\n",
              kRounds, kThroughputBytes >> 20, kChunk >> 10);
  std::printf("%-28s %12s %12s %12s\n", "measure", "plain", "portlink", "added/ratio");
  std::printf("%-28s %12.1f %12.1f %+12.1f\n", "RTT 1 B median (us)", p1.median_us, l1.median_us,
              l1.median_us - p1.median_us);
  std::printf("%-28s %12.1f %12.1f %+12.1f\n", "RTT 1 B p99 (us)", p1.p99_us, l1.p99_us, l1.p99_us - p1.p99_us);
  std::printf("%-28s %12.1f %12.1f %+12.1f\n", "RTT 64 B median (us)", p64.median_us, l64.median_us,
              l64.median_us - p64.median_us);
  std::printf("%-28s %12.1f %12.1f %+12.1f\n", "RTT 64 B p99 (us)", p64.p99_us, l64.p99_us,
              l64.p99_us - p64.p99_us);
  std::printf("%-28s %12.0f %12.0f %11.0f%%\n", "throughput (MB/s)", pt, lt, 100 * lt / pt);
  std::printf("%-28s %12s %12.1f\n", "idle CPU over 2 s (ms)", "-", idle);
  std::printf("%-28s %12s %12.1f\n", "unknown id, calls 1-1000 (us)", "-", unknown_first);
  std::printf("%-28s %12s %12.1f\n", "unknown id, 8001-9000 (us)", "-", unknown_late);
  // An added median of 24.9 us passes and 25 fails, for both sizes. The verdict is only printed:
  // the exit code is 0 either way, so a script has to read the text.
  const bool ok = lt >= 0.9 * pt && l1.median_us - p1.median_us < 25 && l64.median_us - p64.median_us < 25;
  std::printf("goals (throughput >= 90%%, added median < 25 us): %s\n", ok ? "met" : "NOT met");
  return 0;
}
