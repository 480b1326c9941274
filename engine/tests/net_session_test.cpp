// Network data and the application's sessions, on the bridge with a port in memory.
#include <gtest/gtest.h>

#include <thread>

#include "EngineFakes.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

// Bytes named in the bridge's "LostData" log records ("<n> bytes of network data ...").
size_t LoggedLost(const std::vector<Json>& logs) {
  size_t bytes = 0;
  for (const auto& r : logs)
    if (r["Event"] == "OnWriteToBridge" && r["Data"]["Type"] == "LostData")
      bytes += std::stoul(r["Data"]["Message"].get<std::string>());
  return bytes;
}

// The application stops reading; the way to the port fills up to its bound and
// the receive thread waits with one more chunk. Then the application closes
// and another opens at once: none of it reaches the new one, and every byte is
// either written or on a log record.
TEST(NetSessions, WhatASessionDidNotTakeGoesToNoLaterSessionAndIsOnRecord) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4002";
  f.portlink->SetUp(id, true);
  bridge->SetMonitoring(true);
  f.Port().write_room = 0;  // the application reads nothing
  f.Port().OpenClose(true);
  // The network side takes data once its clients are told of the open.
  const auto told_open = [&] { return bridge->NetSession() == f.Port().Session(); };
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
  EXPECT_TRUE(WaitUntil([&] { return LoggedLost(f.Logs()) == sent; })) << LoggedLost(f.Logs()) << " of " << sent;
  EXPECT_EQ(f.Port().Output(), (TBytes{'n', 'e', 'w'}));
  bool held_chunk_on_record = false;
  for (const auto& m : f.Monitors())
    held_chunk_on_record = held_chunk_on_record || (m["Data"]["Type"] == "LostData" &&
                                                    m["Data"]["Message"].get<std::string>().rfind("68 68", 0) == 0);
  EXPECT_TRUE(held_chunk_on_record);
}

}  // namespace
}  // namespace pv::test
