// A bridge on a real pseudo-terminal port and the socket library in memory:
// whose network data is when applications come and go or share the port.
#include <gtest/gtest.h>

#include <optional>

#include "PtyPortTesting.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

struct PtyBridgeTest : ::testing::Test {
  // The folder outlives the loop, and the loop the bus (see PtyTest).
  TempFolder folder;
  LoopThread loop;
  std::shared_ptr<IVirtualPortBus> bus = MakePtyPortBus({.port_folder = folder.path});
  BridgeFixture records;  // its socket library and record collection; its bus is not used
  std::shared_ptr<FakePortlink>& portlink = records.portlink;
  std::unique_ptr<TBridgeAX> bridge;
  std::shared_ptr<IVirtualPort> port;
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4002";

  void SetUp() override {
    bridge = TBridgeAX::Create({portlink, bus}, "COM7", ClientConfig({Client("127.0.0.1", 4002)}));
    records.Collect(*bridge);
    bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
    bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
    portlink->SetUp(id, true);
    port = bus->CreateOrAttach("COM7");
  }
  void TearDown() override {
    bridge.reset();
    port.reset();
    bus.reset();
  }
  fs::path Link() { return folder.path / "COM7"; }
  size_t NetLost() { return LostBytesLogged(records.Logs(), "OnWriteToBridge"); }
};

// The device reads nothing for now: the first application's bytes wait for it,
// and its close and the next application's open wait behind them. What the
// device sends after the next open reaches the next application at once.
TEST_F(PtyBridgeTest, DeviceDataAfterAnOpenReachesThatApplicationWhateverThePreviousSessionLeftWaiting) {
  portlink->SetRefuses(id, true);
  SessionId first_session = kNoSession;
  {
    App first(Link());
    ASSERT_TRUE(WaitUntil([&] { return bridge->GetOpened(); }));
    first_session = port->Session();
    WriteUntilHeldBack(first.Fd(), 4 << 20);
  }
  App second(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->Session() != first_session && port->Session() != kNoSession; }));
  const TBytes sent = Pattern(0, 100);
  portlink->Receive(id, sent);
  EXPECT_EQ(second.Read(sent.size()), sent);
  portlink->SetRefuses(id, false);
}

// A second program opens and closes the port again and again while an
// application holds it and the device sends: every byte reaches the holder,
// none is dropped.
TEST_F(PtyBridgeTest, ASecondOpenerTakesNothingFromTheHolder) {
  App holder(Link());
  ASSERT_TRUE(WaitUntil([&] { return bridge->GetOpened(); }));
  const SessionId session = port->Session();
  std::atomic<bool> sending{true};
  std::thread second([&] {
    while (sending) {
      App other(Link());
      std::this_thread::sleep_for(2ms);
    }
  });
  TBytes sent;
  for (size_t i = 0; i < 400; ++i) {
    const TBytes chunk = Pattern(i * 500, i * 500 + 500);
    portlink->Receive(id, chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    if (i % 20 == 0) std::this_thread::sleep_for(3ms);
  }
  sending = false;
  second.join();
  const TBytes got = holder.Read(sent.size(), 20s);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(NetLost(), 0u);
  EXPECT_EQ(port->Session(), session);
}

}  // namespace
}  // namespace pv::test
