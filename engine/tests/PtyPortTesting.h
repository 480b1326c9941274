// What the pty port tests share: a recorder of one port's events, byte
// patterns, a way to hold the main loop still, and the fixture with a bus on a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "PtyFixture.h"

namespace pv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every event of one port. While `take` is false the "bridge" reads
// no bytes; while `room` is false it takes no open, close or setting either.
struct Events {
  struct Session {
    TBytes bytes;
    bool closed = false;
  };
  std::mutex mutex;
  std::vector<bool> open_close;
  std::vector<Session> sessions;
  size_t stray = 0;  // bytes handed over while no session was open
  std::atomic<bool> take{true};
  std::atomic<bool> room{true};
  std::atomic<int> refused{0};
  std::vector<int> bauds;
  std::vector<int> stop_bits;
  std::vector<bool> dtr;
  std::vector<std::pair<SessionId, size_t>> unread;  // bytes flushed at a close, per session
  TBytes received;
  std::shared_ptr<IVirtualPort> port;

  VirtualPortEvents Handlers() {
    VirtualPortEvents e;
    e.OnOpenClose = [this](bool o, SessionId) {
      std::lock_guard lock(mutex);
      open_close.push_back(o);
      if (o)
        sessions.emplace_back();
      else if (!sessions.empty())
        sessions.back().closed = true;
    };
    e.OnBaudRate = [this](int b) {
      std::lock_guard lock(mutex);
      bauds.push_back(b);
    };
    e.OnLineControl = [this](int stop, int, int) {
      std::lock_guard lock(mutex);
      stop_bits.push_back(stop);
    };
    e.OnDTR = [this](bool on) {
      std::lock_guard lock(mutex);
      dtr.push_back(on);
    };
    e.OnUnread = [this](SessionId session, std::span<const uint8_t> bytes) {
      std::lock_guard lock(mutex);
      unread.emplace_back(session, bytes.size());
    };
    e.HasRoom = [this] { return room.load(); };
    e.OnRxChar = [this](int32_t count) {
      if (!take) {
        ++refused;
        return;
      }
      TBytes buffer(static_cast<size_t>(count));
      buffer.resize(port->Read(buffer));
      std::lock_guard lock(mutex);
      received.insert(received.end(), buffer.begin(), buffer.end());
      if (sessions.empty() || sessions.back().closed)
        stray += buffer.size();
      else
        sessions.back().bytes.insert(sessions.back().bytes.end(), buffer.begin(), buffer.end());
    };
    return e;
  }
  template <typename T>
  T Get(T Events::*member) {
    std::lock_guard lock(mutex);
    return this->*member;
  }
  // Every session's bytes, one after the other.
  TBytes Joined() {
    std::lock_guard lock(mutex);
    TBytes bytes;
    for (const auto& session : sessions) bytes.insert(bytes.end(), session.bytes.begin(), session.bytes.end());
    return bytes;
  }
  // The last rate and stop bits told (-1 before any).
  int LastBaud() {
    std::lock_guard lock(mutex);
    return bauds.empty() ? -1 : bauds.back();
  }
  int LastStopBits() {
    std::lock_guard lock(mutex);
    return stop_bits.empty() ? -1 : stop_bits.back();
  }
};

// Bytes [from, to) of a counter pattern.
inline TBytes Pattern(size_t from, size_t to) {
  TBytes bytes;
  for (size_t i = from; i < to; ++i) bytes.push_back(static_cast<uint8_t>(i % 251));
  return bytes;
}

// Writes the pattern on a non-blocking descriptor until no room came for a
// while or `limit` bytes went; returns the count written.
inline size_t WriteUntilHeldBack(int fd, size_t limit) {
  const TBytes bytes = Pattern(0, limit);
  size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(4096, limit - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;
  }
  return done;
}

// An application's whole session, as `printf 'S001\n' > port` makes it.
inline void OpenWriteClose(const fs::path& link, const TBytes& bytes) {
  const int fd = ::open(link.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline TBytes Line(size_t i) {
  const std::string text = fmt::format("S{:03}\n", i);
  return TBytes(text.begin(), text.end());
}

// Keeps the main loop busy while it lives: what happens meanwhile is all seen
// at its next turn.
class LoopHold {
 public:
  explicit LoopHold(LoopThread& loop) {
    std::promise<void> held;
    asio::post(loop.loop.Context(), [&held, release = release_.get_future()] {
      held.set_value();
      release.wait();
    });
    held.get_future().wait();
  }
  ~LoopHold() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

struct PtyTest : ::testing::Test {
  // The folder outlives the loop: a loop handler may hold the last reference to
  // the bus when the test lets it go, and the bus then drops its link record on
  // the loop thread; the folder is removed only once that thread has ended.
  TempFolder folder;
  LoopThread loop;
  std::shared_ptr<IVirtualPortBus> bus = MakePtyPortBus({.port_folder = folder.path});
  Events events;

  std::shared_ptr<IVirtualPort> Port(const std::string& name = "COM5") {
    auto port = bus->CreateOrAttach(name);
    events.port = port;
    port->Subscribe(events.Handlers());
    return port;
  }
  fs::path Link(const std::string& name = "COM5") { return folder.path / name; }
  ~PtyTest() override {
    if (events.port) events.port->Unsubscribe(1);
    bus.reset();
  }
};

}  // namespace pv::test
