// Network data and the application's sessions, on the bridge with a port in memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "EngineFakes.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientId = "TCPCLIENT_COM7_127.0.0.1:4002";

// A bridge on COM7 with the service's two pumps and one client, connected.
std::unique_ptr<TBridgeAX> PumpedBridge(BridgeFixture& f) {
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  f.portlink->SetUp(kClientId, true);
  return bridge;
}

// The application stops reading; the way to the port fills up to its bound and
// the receive thread waits with one more chunk. Then the application closes
// and another opens at once: none of it reaches the new one, and every byte is
// either written or on a log record.
TEST(NetSessions, WhatASessionDidNotTakeGoesToNoLaterSessionAndIsOnRecord) {
  BridgeFixture f;
  auto bridge = PumpedBridge(f);
  const std::string id = kClientId;
  bridge->SetMonitoring(true);
  f.Port().write_room = 0;  // the application reads nothing
  f.Port().OpenClose(true);
  const auto told_open = [&] { return bridge->GetOpened(); };
  ASSERT_TRUE(WaitUntil(told_open));

  const TBytes chunk(64 << 10, 'o');
  size_t sent = chunk.size();
  // The task takes the first chunk and waits in its write: the queue's bytes then stay.
  f.Port().hold_next_write.Arm();
  f.portlink->Receive(id, chunk);
  ASSERT_TRUE(WaitUntil([&] { return f.Port().hold_next_write.Held(); }));
  f.Port().hold_next_write.Release();
  while (bridge->NetReadQueue().Bytes() < TBridge::kNetReadLimit) {
    f.portlink->Receive(id, chunk);
    sent += chunk.size();
  }
  std::atomic<bool> returned{false};
  std::thread receiver([&] {
    f.portlink->Receive(id, TBytes(100, 'h'));
    returned = true;
  });
  sent += 100;
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(returned) << "the receive thread did not wait for room";

  f.Port().OpenClose(false);
  receiver.join();  // the close ends its wait
  f.Port().OpenClose(true);
  f.Port().write_room = SIZE_MAX;
  ASSERT_TRUE(WaitUntil(told_open));
  f.portlink->Receive(id, {'n', 'e', 'w'});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().OutputSize() >= 3; }));
  EXPECT_TRUE(WaitUntil([&] { return LostBytesLogged(f.Logs(), "OnWriteToBridge") == sent; })) << LostBytesLogged(f.Logs(), "OnWriteToBridge") << " of " << sent;
  EXPECT_EQ(f.Port().Output(), (TBytes{'n', 'e', 'w'}));
  bool held_chunk_on_record = false;
  for (const auto& m : f.Monitors())
    held_chunk_on_record = held_chunk_on_record || (m["Data"]["Type"] == "LostData" &&
                                                    m["Data"]["Message"].get<std::string>().rfind("68 68", 0) == 0);
  EXPECT_TRUE(held_chunk_on_record);
}

// A chunk received after the application opened the port goes to it, also
// while its open has not reached the clients yet (it waits in the queue).
TEST(NetSessions, AChunkAfterTheOpenReachesTheApplicationBeforeTheClientsHearOfTheOpen) {
  BridgeFixture f;
  auto bridge = PumpedBridge(f);
  bridge->SetOnRxChar([](IBridge&, const TBytes&, int32_t) {});  // the open mark stays queued
  const std::string id = kClientId;
  f.Port().OpenClose(true);
  ASSERT_TRUE(bridge->GetOpened());
  ASSERT_TRUE(f.portlink->Timeline(id).empty()) << "the clients heard of the open";
  const TBytes sent(10, 'e');
  f.portlink->Receive(id, sent);
  EXPECT_TRUE(WaitUntil([&] { return f.Port().Output() == sent; })) << f.Port().OutputSize();
  EXPECT_EQ(LostBytesLogged(f.Logs(), "OnWriteToBridge"), 0u);
}

// A chunk received after the application closed the port (the clients have
// not heard of the close yet, so the socket library still delivers) is for
// nobody: on record, saying so.
TEST(NetSessions, AChunkWhileNoApplicationHoldsThePortIsOnRecord) {
  BridgeFixture f;
  auto bridge = PumpedBridge(f);
  const std::string id = kClientId;
  bridge->SetMonitoring(true);
  f.Port().OpenClose(true);
  bridge->SetOnRxChar([](IBridge&, const TBytes&, int32_t) {});  // the close mark stays queued
  f.Port().OpenClose(false);
  ASSERT_FALSE(bridge->GetOpened());
  f.portlink->Receive(id, TBytes(10, 'c'));
  EXPECT_TRUE(WaitUntil([&] {
    return LostBytesLogged(f.Logs(), "OnWriteToBridge", "no application held the port") == 10;
  })) << (f.Logs().empty() ? std::string() : f.Logs().back().dump());
  bool on_monitor = false;
  for (const auto& m : f.Monitors())
    on_monitor = on_monitor || (m["Data"]["Type"] == "LostData" &&
                                m["Data"]["Message"].get<std::string>().rfind("63 63", 0) == 0);
  EXPECT_TRUE(on_monitor);
  EXPECT_EQ(f.Port().OutputSize(), 0u);
}

// The device takes nothing: the first application's bytes wait in the queue,
// and its close and the next open wait behind them. What the device sends
// after the next open reaches the next application at once.
TEST(NetSessions, DataAfterAnOpenReachesItsApplicationWhileThePreviousSessionsBytesStillWait) {
  BridgeFixture f;
  auto bridge = PumpedBridge(f);
  const std::string id = kClientId;
  f.portlink->SetRefuses(id, true);
  f.Port().OpenClose(true);
  while (!f.Port().Paused()) f.Port().AppWrites(TBytes(64 << 10, 'w'));
  f.Port().OpenClose(false);
  f.Port().OpenClose(true);
  const TBytes sent(100, 'd');
  f.portlink->Receive(id, sent);
  EXPECT_TRUE(WaitUntil([&] { return f.Port().Output() == sent; })) << f.Port().OutputSize();
  EXPECT_EQ(LostBytesLogged(f.Logs(), "OnWriteToBridge"), 0u);
  f.portlink->SetRefuses(id, false);
}

}  // namespace
}  // namespace pv::test
