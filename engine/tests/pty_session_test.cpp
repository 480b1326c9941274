// Sessions on real pseudo-terminals: whose a byte is when applications come and
// go quickly or share the port, and whose opens and closes a writer waits for.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>

#include "PtyPortTesting.h"

namespace pv::test {
namespace {

// Whether the main loop stood still: a write that had to wait for it did not return.
template <typename T>
bool ReturnsWhileTheLoopIsHeld(std::future<T>& result) {
  return result.wait_for(10s) == std::future_status::ready;
}

// Another port's opens and closes, reported and not yet acted on (the main
// loop is held), never hold a writer back; its own port's hold it back only
// until its deadline.
TEST_F(PtyTest, AWriterWaitsForItsOwnPortsReportsOnlyAndNeverBeyondItsDeadline) {
  auto port = Port();
  auto other = bus->CreateOrAttach("COM6");
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const SessionId session = port->Session();
  const TBytes bytes = Pattern(0, 100);
  std::future<size_t> at_once, bounded;  // outlive the hold: a write the hold keeps ends with it
  std::chrono::steady_clock::duration waited{};
  {
    LoopHold hold(loop);
    { App churn(Link("COM6")); }
    at_once = std::async(std::launch::async, [&] { return port->Write(session, bytes, 0ms, nullptr); });
    ASSERT_TRUE(ReturnsWhileTheLoopIsHeld(at_once)) << "a write at once waited for another port's reports";
    EXPECT_EQ(at_once.get(), bytes.size());

    { App second(Link()); }  // this port's own reports now wait
    bounded = std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      const size_t n = port->Write(session, bytes, 300ms, nullptr);
      waited = std::chrono::steady_clock::now() - start;
      return n;
    });
    ASSERT_TRUE(ReturnsWhileTheLoopIsHeld(bounded)) << "a write waited past its deadline";
    EXPECT_EQ(bounded.get(), 0u) << "a write went ahead of its own port's reports";
    EXPECT_GE(waited, 300ms);
  }
  EXPECT_EQ(app.Read(bytes.size()), bytes);
  // Acted on, the second descriptor's open and close changed nothing.
  EXPECT_EQ(port->Write(session, bytes, 5s, nullptr), bytes.size());
  EXPECT_EQ(app.Read(bytes.size()), bytes);
}

// The kernel drops reports once its queue is full (here another port was opened
// and closed many times while the loop was busy). The layer's own brief open at
// a close, reported just before the drop, is still told from the next
// application's: that application's session is one session.
TEST_F(PtyTest, TheLayersOwnOpenIsToldApartAlsoWhenTheKernelDroppedReports) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "the kernel queues " << limit << " reports";
  auto other = bus->CreateOrAttach("COM6");
  auto port = bus->CreateOrAttach("COM5");
  std::mutex mutex;
  std::vector<bool> told;
  std::atomic<bool> hold_at_close{false};
  std::promise<void> held, release;
  auto released = release.get_future();
  VirtualPortEvents e;
  e.OnOpenClose = [&](bool opened, SessionId) {
    {
      std::lock_guard lock(mutex);
      told.push_back(opened);
    }
    // The loop stands still right after the close's flush.
    if (!opened && hold_at_close.exchange(false)) {
      held.set_value();
      released.wait();
    }
  };
  const uint64_t subscribed = port->Subscribe(e);
  {
    App first(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
    // Left unread: the close opens the node briefly to take them back.
    ASSERT_EQ(port->Write(port->Session(), Pattern(0, 100), 1s, nullptr), 100u);
    ASSERT_TRUE(WaitUntil([&] { return first.Waiting() > 0; }));
    hold_at_close = true;
  }
  ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
  std::optional<App> second;
  second.emplace(Link());
  for (int i = 0; i < limit / 2 + 64; ++i) {
    App churn(Link("COM6"));
    ASSERT_TRUE(churn.IsOpen());
  }
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  second.reset();
  const auto told_so_far = [&] {
    std::lock_guard lock(mutex);
    return told;
  };
  ASSERT_TRUE(WaitUntil([&] {
    const auto now = told_so_far();
    return !port->IsOpened() && now.size() >= 4 && !now.back();
  }));
  EXPECT_EQ(told_so_far(), (std::vector<bool>{true, false, true, false}));
  port->Unsubscribe(subscribed);
}

// Applications that close and at once reopen the port, each writing 20,000
// bytes, while the bridge takes everything: every byte arrives in order,
// nothing is lost, and the sessions are told apart. Where a reopen falls in the
// moment between a close and the layer acting on it (a loaded machine), the
// next application's first bytes or its whole session may go with the one
// before: the pty cannot tell whose they are.
TEST_F(PtyTest, BackToBackSessionsLoseNothingAndAreToldApart) {
  auto port = Port();
  constexpr size_t kSessions = 50, kBytes = 20000;
  TBytes all;
  for (size_t i = 0; i < kSessions; ++i) {
    const TBytes bytes(kBytes, static_cast<uint8_t>(i + 1));
    const int fd = ::open(Link().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    ASSERT_EQ(done, kBytes);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(WaitUntil([&] {
    const auto sessions = events.Get(&Events::sessions);
    return events.Joined().size() >= all.size() && sessions.back().closed;
  })) << events.Joined().size() << " of " << all.size();
  EXPECT_TRUE(events.Joined() == all);
  EXPECT_EQ(events.Get(&Events::stray), 0u);
  EXPECT_GE(events.Get(&Events::sessions).size(), kSessions / 2);
}

// The next application opens and writes before the layer has acted on the
// close: the closed session gets none of its bytes. What the closed one wrote
// and the layer had not read yet goes ahead of them, so nothing is lost.
TEST_F(PtyTest, ACloseActedOnAfterTheNextApplicationWroteTakesNoneOfItsBytes) {
  auto port = Port();
  std::optional<App> second;
  {
    LoopHold hold(loop);
    OpenWriteClose(Link(), TBytes(1000, 'a'));
    second.emplace(Link());
    second->Write(TBytes(1000, 'b'));
  }
  TBytes expected(1000, 'a');
  expected.insert(expected.end(), 1000, 'b');
  ASSERT_TRUE(WaitUntil([&] { return events.Joined().size() >= expected.size(); })) << events.Joined().size();
  EXPECT_TRUE(events.Joined() == expected);
  const auto sessions = events.Get(&Events::sessions);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(std::count(sessions[0].bytes.begin(), sessions[0].bytes.end(), 'b'), 0)
      << "the closed session took the next application's bytes";
  second.reset();
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::open_close).size() == 4; }));
  EXPECT_EQ(events.Get(&Events::open_close), (std::vector<bool>{true, false, true, false}));
}

// A second program opens the port that an application holds, writes and
// closes it again, many times: the holder's session goes on, nothing written
// for the holder is taken away from it, and the bridge hears of no open or
// close.
TEST_F(PtyTest, ASecondOpenerChangesNoSession) {
  auto port = Port();
  App holder(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const SessionId session = port->Session();
  TBytes sent;
  for (size_t i = 0; i < 20; ++i) {
    const TBytes chunk = Pattern(i * 100, i * 100 + 100);
    ASSERT_EQ(port->Write(session, chunk, 5s, nullptr), chunk.size()) << "round " << i;
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    App second(Link());
    ASSERT_TRUE(second.IsOpen());
    second.Write({'s'});
    second.Close();
    // The second program's byte has come through, and with it its close.
    ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::received).size() == i + 1; })) << "round " << i;
  }
  holder.Write({'h'});
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::received).size() == 21; }));
  EXPECT_EQ(port->Session(), session);
  EXPECT_EQ(events.Get(&Events::open_close), std::vector<bool>{true});
  EXPECT_TRUE(events.Get(&Events::unread).empty());
  EXPECT_TRUE(holder.Read(sent.size()) == sent);
  EXPECT_EQ(port->Write(session, TBytes{'z'}, 5s, nullptr), 1u);
  EXPECT_EQ(holder.Read(1), TBytes{'z'});
}

// Bytes written for an application that it left unread are all on record at
// its close, also when it reads by lines and the last one is not complete.
TEST_F(PtyTest, WhatAnApplicationLeftUnreadIsAllOnRecordAlsoWhenItReadsByLines) {
  auto port = Port();
  const TBytes bytes{'l', 'i', 'n', 'e', '\n', 'p', 'a', 'r', 't'};
  SessionId session = kNoSession;
  {
    App app(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
    termios t{};
    ::tcgetattr(app.Fd(), &t);
    t.c_lflag |= ICANON;
    ::tcsetattr(app.Fd(), TCSANOW, &t);
    session = port->Session();
    ASSERT_EQ(port->Write(session, bytes, 1s, nullptr), bytes.size());
    ASSERT_TRUE(WaitUntil([&] { return app.Waiting() > 0; }));  // the line has arrived
  }
  ASSERT_TRUE(WaitUntil([&] { return !events.Get(&Events::unread).empty(); }));
  EXPECT_EQ(events.Get(&Events::unread), (std::vector<std::pair<SessionId, size_t>>{{session, bytes.size()}}));
  // The port keeps the settings the application left.
  const int fd = ::open(Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::close(fd);
  EXPECT_TRUE(t.c_lflag & ICANON);
  App next(Link());
  EXPECT_TRUE(next.Read(1, 200ms).empty());
}

}  // namespace
}  // namespace pv::test
