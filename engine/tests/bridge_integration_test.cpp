// The whole port engine on real parts: a pseudo-terminal port, the real socket
// library and fake device servers on loopback.
#include <gtest/gtest.h>

#include "FakeDeviceServer.h"
#include "PtyFixture.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using pv::testing::FakeDeviceServer;

struct IntegrationTest : ::testing::Test {
  // The folder outlives the loop: a loop handler may hold the last reference to
  // the bus when the test lets it go, and the bus then drops its link record on
  // the loop thread; the folder is removed only once that thread has ended.
  TempFolder folder;
  LoopThread loop;
  std::shared_ptr<IVirtualPortBus> bus = MakePtyPortBus({.port_folder = folder.path});
  FakeDeviceServer realcom_device;
  FakeDeviceServer plain_device;
  std::mutex mutex;  // the records that handlers collect outlive the bridge
  std::vector<Json> records;
  std::unique_ptr<IBridge> bridge;

  void SetUp() override {
    Json config = ClientConfig({Client("127.0.0.1", realcom_device.Port(), true),
                                Client("127.0.0.1", plain_device.Port(), false)});
    config["BaudRate"] = "9600";
    bridge = CreateBridgeAX({MakePortlinkLibrary(), bus}, "COM7", config);
    bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
    bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
    ASSERT_TRUE(realcom_device.WaitForAccepts(1));
    ASSERT_TRUE(plain_device.WaitForAccepts(1));
    ASSERT_TRUE(WaitUntil([&] {
      for (auto* client : bridge->GetTCPClients())
        if (!client->Connected()) return false;
      return true;
    }));
  }
  void TearDown() override {
    bridge.reset();
    bus.reset();
  }
};

TEST_F(IntegrationTest, BytesFlowBothWaysAndTheApplicationsRateReachesTheRealComDevice) {
  EXPECT_TRUE(bridge->GetActive());
  App app(folder.path / "COM7");
  ASSERT_TRUE(app.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return bridge->GetOpened(); }));

  // Application to devices: escaped for RealCom, plain for the other.
  app.Write({0x41, 0x7F, 0x42});
  ASSERT_TRUE(plain_device.WaitForReceived([](const auto& r) { return r == TBytes{0x41, 0x7F, 0x42}; }));
  ASSERT_TRUE(realcom_device.WaitForReceived([](const auto& r) {
    const auto decoded = realcom::DecodeFromHost(r);
    return decoded.data == TBytes{0x41, 0x7F, 0x42};
  }));
  const TBytes raw = realcom_device.Received();
  const TBytes escaped{0x41, 0x7F, 0x7F, 0x42};
  EXPECT_NE(std::search(raw.begin(), raw.end(), escaped.begin(), escaped.end()), raw.end());

  // Devices to application: RealCom framing removed, reports kept out of the data.
  ASSERT_TRUE(plain_device.Send(TBytes{'h', 'i'}));
  EXPECT_EQ(app.Read(2), (TBytes{'h', 'i'}));
  ASSERT_TRUE(realcom_device.Send(TBytes{0x7F, 0x23, 'x', 0x7F, 0x7F}));
  EXPECT_EQ(app.Read(2), (TBytes{'x', 0x7F}));

  // The application's rate becomes the device's SET command.
  realcom_device.ClearReceived();
  app.SetBaud(19200);
  ASSERT_TRUE(realcom_device.WaitForReceived([](const auto& r) {
    const auto codes = realcom::DecodeFromHost(r).commands;
    return std::find(codes.begin(), codes.end(), 0xB6) != codes.end();
  }));
  EXPECT_TRUE(plain_device.Received() == TBytes({0x41, 0x7F, 0x42}));  // no command to a plain device
}

TEST_F(IntegrationTest, DataIsHeldBackWhileNoApplicationHoldsThePort) {
  bridge->SetOnMonitor([&](IBridge&, const Json& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });
  bridge->SetMonitoring(true);
  ASSERT_TRUE(plain_device.Send(TBytes{'l', 'o', 's', 't'}));
  // The socket library reports the chunk that it drops.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
      if (r["Data"]["Type"] == "SocketLostData" && r["Data"]["Message"] == "6C 6F 73 74" &&
          r["Data"]["PortName"] == "COM7")
        return true;
    return false;
  }));
  realcom_device.ClearReceived();
  App app(folder.path / "COM7");
  // The open has reached the connections once the queries that follow it arrive.
  ASSERT_TRUE(realcom_device.WaitForReceived([](const auto& r) {
    const auto codes = realcom::DecodeFromHost(r).commands;
    return std::find(codes.begin(), codes.end(), 0x00) != codes.end();
  }));
  // The open reaches the plain connection a moment after the RealCom one; what
  // arrives before that is dropped, as for a port that nobody holds.
  TBytes got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!plain_device.Send(TBytes{'o', 'k'})) return false;
        got = app.Read(2, 1s);
        return !got.empty();
      },
      20s));
  EXPECT_EQ(got, (TBytes{'o', 'k'}));
  EXPECT_TRUE(app.Read(1, 100ms).empty());
  app.Close();
  ASSERT_TRUE(WaitUntil([&] { return !bridge->GetOpened(); }));
}

TEST_F(IntegrationTest, FreeingTheBridgeEndsItsConnectionsAndKeepsNothingRunning) {
  App app(folder.path / "COM7");
  ASSERT_TRUE(WaitUntil([&] { return bridge->GetOpened(); }));
  for (int i = 0; i < 50; ++i) {
    app.Write(TBytes(100, 'a'));
    plain_device.Send(TBytes(100, 'b'));
  }
  EXPECT_FALSE(bridge->Delete(false));  // held by the application: the port stays
  EXPECT_TRUE(WaitUntil([&] { return bridge->CanFree(); }));
  bridge.reset();
  EXPECT_TRUE(plain_device.WaitForNoConnection());
  EXPECT_TRUE(realcom_device.WaitForNoConnection());
}

// With "DisconnectWhenSerialPortClosed" every open starts a connection, and an
// application writes at once after its open, before that connection is up:
// its bytes wait for the connection and all of them arrive, session after
// session.
TEST_F(IntegrationTest, TheFirstBytesOfASessionWaitForTheConnectionItsOpenStarts) {
  bridge.reset();
  FakeDeviceServer device;
  Json client = Client("127.0.0.1", device.Port());
  client["DisconnectWhenSerialPortClosed"] = "True";
  auto opened = CreateBridgeAX({MakePortlinkLibrary(), bus}, "COM8", ClientConfig({client}));
  opened->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  opened->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  constexpr size_t kBytes = 4096;
  for (size_t round = 1; round <= 5; ++round) {
    {
      App app(folder.path / "COM8");
      ASSERT_TRUE(app.IsOpen());
      app.Write(TBytes(kBytes, static_cast<uint8_t>('a' + round)));
      EXPECT_TRUE(device.WaitForReceivedSize(round * kBytes, 20s)) << "round " << round << ": "
                                                                    << device.Received().size();
    }
    ASSERT_TRUE(WaitUntil([&] { return !opened->GetOpened(); }));
  }
  TBytes expected;
  for (size_t round = 1; round <= 5; ++round) expected.insert(expected.end(), kBytes, 'a' + round);
  EXPECT_TRUE(device.Received() == expected);
}

// Devices flood fresh bridges while the application reads late and slowly:
// every byte arrives, in order (nothing is dropped while the port is open and
// the connection up), and the bridge never queues more than its bound: the
// receive thread waits and TCP holds the device back.
TEST_F(IntegrationTest, FloodsReachALateSlowReaderWhole) {
  constexpr size_t kSend = 16 << 10, kTotal = 4 << 20;
  const auto pattern = [](size_t at) { return static_cast<uint8_t>((at >> 10) * 31 + at); };
  // The system's socket buffers, as the service sets them: with buffers of size
  // 0 a connection held back to a zero window was seen to stay stalled for minutes.
  InitPortlinkParams(R"({"PortlinkPublicParams": {"EnabledSystem_SNDBUF_RCVBUF": "True"}})");
  bridge.reset();
  for (int round = 0; round < 5; ++round) {
    FakeDeviceServer device;
    auto flooded =
        CreateBridgeAX({MakePortlinkLibrary(), bus}, "COM8", ClientConfig({Client("127.0.0.1", device.Port())}));
    flooded->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
    flooded->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
    ASSERT_TRUE(device.WaitForAccepts(1));
    App app(folder.path / "COM8");
    ASSERT_TRUE(app.IsOpen());
    // Bytes sent before the connection learnt of the open are dropped: the flood starts after one got through.
    ASSERT_TRUE(WaitUntil([&] { return device.Send(TBytes{0}) && !app.Read(1, 100ms).empty(); }, 20s));
    while (!app.Read(1, 200ms).empty()) {
    }
    size_t most_queued = 0;
    std::thread sender([&] {
      TBytes block(kSend);
      for (size_t at = 0; at < kTotal; at += kSend) {
        for (size_t i = 0; i < kSend; ++i) block[i] = pattern(at + i);
        device.Send(block);
        most_queued = std::max(most_queued, static_cast<TBridge&>(*flooded).NetReadQueue().Bytes());
      }
    });
    if (round == 0) std::this_thread::sleep_for(2500ms);  // a late reader
    size_t got = 0, wrong_at = SIZE_MAX;
    while (got < kTotal) {
      const TBytes part = app.Read(std::min<size_t>(4096, kTotal - got), 10s);
      if (part.empty()) break;
      for (size_t i = 0; i < part.size() && wrong_at == SIZE_MAX; ++i)
        if (part[i] != pattern(got + i)) wrong_at = got + i;
      got += part.size();
      if (round % 2 == 1) std::this_thread::sleep_for(100us);  // a slow reader
    }
    sender.join();
    EXPECT_EQ(got, kTotal) << "round " << round;
    EXPECT_EQ(wrong_at, SIZE_MAX) << "round " << round;
    EXPECT_LE(most_queued, TBridge::kNetReadLimit + (64 << 10)) << "round " << round;
  }
}

}  // namespace
}  // namespace pv::test
