// A front end finds the service, bridges a virtual port to a RealCom device
// server and an application uses the port: line settings reach the device as
// RealCom commands, data arrives byte for byte both ways, monitoring and trap
// records reach the front end, and the bridge comes back after the device
// server went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "E2eSystem.h"
#include "FakeDeviceServer.h"
#include "PacketDrop.h"
#include "SerialApp.h"
#include "pv/RealCom.h"

namespace pv::e2e {
namespace {

using pv::testing::FakeDeviceServer;

constexpr size_t kMiB = 1024 * 1024;

bool HasCommand(const FakeDeviceServer& device, uint8_t code) {
  const auto commands = device.ReceivedRealCom().commands;
  return std::find(commands.begin(), commands.end(), code) != commands.end();
}

TEST(EndToEnd, DiscoveredServiceBridgesAPortToARealComDeviceAndCarriesAMebibyteEachWay) {
  InOwnNetwork([] {
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_TRUE(system.service.WaitDiscoverable()) << system.service.Output();
    Frontend frontend(PORTDECK_LIBRARY);

    // Discovery: the front end asks the namespace's host address.
    const auto found = frontend.SearchHostExt({{"Host", kHostAddress}});
    ASSERT_TRUE(found) << frontend.LastError();
    const json replies = json::parse(*found)["SearchHost"];
    ASSERT_EQ(replies.size(), 1u) << *found;
    const json& service = replies[0]["DataSnap"];
    EXPECT_EQ(service["Active"], "-1") << *found;
    EXPECT_EQ(service["Port"], std::to_string(kManagementPort)) << *found;
    ASSERT_TRUE(frontend.ConnectHost({{"HostName", service["IP"]}, {"Port", service["Port"]}, {"ServiceName", ""},
                                      {"Password", system.service.Secret()}}))
        << frontend.LastError();

    FakeDeviceServer device;
    ASSERT_TRUE(frontend.Call("CreateBridge", BridgeConfig("COM5", device.Port(), true))) << frontend.LastError();
    ASSERT_TRUE(device.WaitForAccepts(1, 20s)) << system.service.Output();
    const auto ports = frontend.CallText("GetVirtualPortList", json::object());
    ASSERT_TRUE(ports) << frontend.LastError();
    EXPECT_EQ(VirtualPortNames(*ports), std::vector<std::string>{"COM5"}) << *ports;
    const auto all = frontend.GetAllPortList();
    ASSERT_TRUE(all) << frontend.LastError();
    EXPECT_NE(all->find("\"COM5\""), std::string::npos) << *all;
    const auto link = system.Port("COM5");
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::read_symlink(link).string().starts_with("/dev/pts/"));

    // The application sets rates; each reaches the device as its RealCom SET command.
    SerialApp app(link, B9600);
    ASSERT_TRUE(app.Ok()) << app.Error();
    ASSERT_TRUE(app.SetSpeed(B19200));
    EXPECT_TRUE(WaitUntil([&] { return HasCommand(device, 0xB6); }, 10s)) << "19200 never reached the device";
    ASSERT_TRUE(app.SetSpeed(B38400));
    EXPECT_TRUE(WaitUntil([&] { return HasCommand(device, 0xB7); }, 10s)) << "38400 never reached the device";

    // One mebibyte each way at the same time, 0x7F bytes included.
    device.ClearReceived();
    const Bytes up = RandomBytes(kMiB, 1);
    const Bytes down = RandomBytes(kMiB, 2);
    const RealComBytes framed = realcom::Escape(down);
    bool wrote = false;
    std::thread writer([&] { wrote = app.WriteAll(up.data(), up.size(), 60s); });
    std::thread sender([&] {
      for (size_t at = 0; at < framed.size(); at += 65536)
        device.Send(std::span(framed).subspan(at, std::min<size_t>(65536, framed.size() - at)));
    });
    Bytes got;
    const bool read = app.ReadUntil(got, down.size(), 60s);
    writer.join();
    sender.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read) << "the application got " << got.size() << " of " << down.size() << " bytes";
    EXPECT_TRUE(got == down) << "device to application: the bytes differ";
    Bytes arrived;
    EXPECT_TRUE(WaitUntil([&] {
      arrived = device.ReceivedRealCom().data;
      return arrived.size() >= up.size();
    }, 60s)) << "the device got " << arrived.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(arrived == up) << "application to device: the bytes differ";
  });
}

TEST(EndToEnd, MonitoringAndTrapRecordsReachTheFrontEndAndTheBridgeReconnects) {
  InOwnNetwork([] {
    // The sinks outlive the system: the front end may deliver records until it is unloaded.
    RecordSink monitoring;
    RecordSink traps;
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;
    frontend.RegMonitorEvent(&monitoring);
    frontend.RegTrapEvent(&traps);

    FakeDeviceServer device;
    ASSERT_TRUE(frontend.Call("CreateBridge", BridgeConfig("COM6", device.Port(), false))) << frontend.LastError();
    ASSERT_TRUE(device.WaitForAccepts(1, 20s));
    SerialApp app(system.Port("COM6"));
    ASSERT_TRUE(app.Ok()) << app.Error();

    ASSERT_TRUE(frontend.Call("StartBridgeMonitoring", json{{"PortName", "COM6"}})) << frontend.LastError();
    ASSERT_TRUE(WaitUntil([&] {
      app.WriteAll("watched", 1s);
      return device.WaitForReceivedSize(7, 200ms);
    }));
    EXPECT_TRUE(monitoring.WaitFor([](const json& r) {
      return r.value("CallbackId", "") == "Monitoring" && r.contains("Data") && r["Data"].is_object() &&
             r["Data"].value("PortName", "") == "COM6";
    }, 10s)) << "no monitoring record of COM6";

    // The device server goes away: refused and its connection reset.
    const std::string device_port = std::to_string(device.Port());
    auto socket_state = [&](const char* state) {
      return [state, device_port](const json& r) {
        return r.value("CallbackId", "") == "Trap" && r.contains("Data") && r["Data"].is_object() &&
               r["Data"].value("State", "") == state && r["Data"].value("Port", "") == device_port;
      };
    };
    device.Refuse();
    device.Reset();
    EXPECT_TRUE(traps.WaitFor(socket_state("Disconnected"), 10s)) << "no disconnection trap";

    // It comes back: the bridge reconnects within about five seconds.
    const auto back = std::chrono::steady_clock::now();
    device.Listen();
    ASSERT_TRUE(device.WaitForAccepts(2, 20s)) << "the bridge never reconnected";
    const auto took = device.AcceptTimes().back() - back;
    EXPECT_LE(took, 7s) << "reconnected after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(traps.WaitFor(socket_state("Connected"), 10s)) << "no connection trap";

    // Data flows again, both ways.
    device.ClearReceived();
    ASSERT_TRUE(WaitUntil([&] {
      app.WriteAll("again", 1s);
      return device.WaitForReceivedSize(5, 200ms);
    }));
    const std::string reply = "from the device";
    ASSERT_TRUE(device.Send(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
    Bytes got;
    EXPECT_TRUE(app.ReadUntil(got, reply.size(), 10s));
    EXPECT_EQ(std::string(got.begin(), got.end()), reply);

    EXPECT_TRUE(frontend.Call("StopBridgeMonitoring", json{{"PortName", "COM6"}})) << frontend.LastError();
  });
}

// The bytes that the service's log counts as not sent to the device at `port`:
// by the socket library ("<n> bytes were not sent to …") and by the bridge ("<n>
// bytes of port data were not sent to …").
size_t LostOnRecord(Frontend& frontend, uint16_t port) {
  const auto logs = frontend.CallText("GetLogs", json{{"SQLConditions", json::array()}});
  if (!logs) return 0;
  const json records = json::parse(*logs, nullptr, false);
  if (!records.is_array()) return 0;
  const std::string to = " were not sent to 127.0.0.1:" + std::to_string(port) + ":";
  size_t lost = 0;
  for (const json& r : records) {
    if (!r.is_object() || !r.contains("Data") || !r["Data"].is_object()) continue;
    const std::string message = r["Data"].value("Message", "");
    if (message.find(to) != std::string::npos) lost += std::stoul(message);
  }
  return lost;
}

// A device whose path goes silent while an application polls it: the bridge
// finds it gone within the time its keep-alive settings promise, what was
// written meanwhile is in the service's log, and the bridge reconnects once the
// path is back.
TEST(EndToEnd, ADeviceThatVanishesWhileDataFlowsIsFoundInTheKeepAliveTimeAndItsLossIsLogged) {
  InOwnNetwork([] {
    RecordSink traps;
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;
    frontend.RegTrapEvent(&traps);

    FakeDeviceServer device;
    json config = BridgeConfig("COM8", device.Port(), false);
    config["KeepAliveTime"] = 2000;
    config["KeepAliveInterval"] = 1000;
    constexpr auto kPromise = 2s + 10 * 1s;  // the keep-alive time and ten probes
    ASSERT_TRUE(frontend.Call("CreateBridge", config)) << frontend.LastError();
    ASSERT_TRUE(device.WaitForAccepts(1, 20s));
    SerialApp app(system.Port("COM8"));
    ASSERT_TRUE(app.Ok()) << app.Error();
    // Data reaches the device once the bridge has seen the application open the port.
    ASSERT_TRUE(WaitUntil([&] {
      app.WriteAll("probe", 1s);
      return device.WaitForReceivedSize(5, 200ms);
    }));
    // What the probes still had on the way arrives before the count starts.
    size_t before_trickle = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const size_t earlier = device.Received().size();
      std::this_thread::sleep_for(500ms);
      before_trickle = device.Received().size();
      return before_trickle == earlier;
    }));

    // The application polls its device: one 64-byte line every 500 ms.
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread application([&] {
      for (int line = 0; !stop; ++line) {
        const std::string number = std::to_string(line);
        const std::string text = std::string(63 - number.size(), '0') + number + "\n";
        if (app.WriteAll(text, 5s)) written += text.size();
        std::this_thread::sleep_for(500ms);
      }
    });
    ASSERT_TRUE(device.WaitForReceivedSize(before_trickle + 128, 10s));

    const std::string device_port = std::to_string(device.Port());
    traps.Clear();  // the traps of the connect
    ASSERT_EQ(pv::testing::DropArriving({"tcp dport " + device_port, "tcp sport " + device_port}), "");
    const auto vanished = std::chrono::steady_clock::now();
    const bool found = traps.WaitFor([&](const json& r) {
      return r.value("CallbackId", "") == "Trap" && r.contains("Data") && r["Data"].is_object() &&
             r["Data"].value("State", "") == "Disconnected" && r["Data"].value("Port", "") == device_port;
    }, kPromise + 18s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - vanished);
    EXPECT_TRUE(found) << "still connected " << took.count() << " ms after the device vanished (keep-alive promises "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(kPromise).count() << " ms)";
    const size_t before_return = device.Received().size();

    // The path comes back: the bridge reconnects and the application's lines arrive again.
    ASSERT_EQ(pv::testing::StopDropping(), "");
    EXPECT_TRUE(device.WaitForAccepts(2, 20s)) << "the bridge never reconnected";
    EXPECT_TRUE(device.WaitForReceivedSize(before_return + 64, 10s)) << "nothing arrives after the reconnect";
    stop = true;
    application.join();

    // Every byte written reached the device or is in the log as not sent, and some
    // were lost. Bytes that reached the device just as the path went, whose
    // acknowledgement was dropped, are both received and counted: a line at most.
    size_t lost = 0, received = 0;
    const bool balanced = WaitUntil([&] {
      lost = LostOnRecord(frontend, device.Port());
      received = device.Received().size() - before_trickle;
      return lost > 0 && received + lost >= written && received + lost <= written + 64;
    });
    EXPECT_TRUE(balanced) << written << " bytes written, " << received << " received, " << lost
                          << " in the log as not sent";
  }, 150s);
}

TEST(EndToEnd, MalformedRealComStreamsFromTheDeviceNeitherBreakTheBridgeNorTheService) {
  InOwnNetwork([] {
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;
    FakeDeviceServer device;
    ASSERT_TRUE(frontend.Call("CreateBridge", BridgeConfig("COM7", device.Port(), true))) << frontend.LastError();
    ASSERT_TRUE(device.WaitForAccepts(1, 20s));
    SerialApp app(system.Port("COM7"));
    ASSERT_TRUE(app.Ok()) << app.Error();
    // The bridge delivers to the port once it has seen the application open it.
    ASSERT_TRUE(WaitUntil([&] {
      const uint8_t probe[] = {'p'};
      device.Send(probe);
      Bytes got;
      return app.ReadUntil(got, 1, 100ms);
    }));
    Bytes drained;
    app.ReadUntil(drained, SIZE_MAX, 200ms);

    struct Case {
      const char* what;
      Bytes sent;
      Bytes expected;  // what the application reads
    };
    const Case cases[] = {
        {"escape before a code no device sends", {0x7F, 0x01, 'A', 0x7F, 0xFF, 'B', 0x7F, 0x90, 'C'},
         {0x7F, 0x01, 'A', 0x7F, 0xFF, 'B', 0x7F, 0x90, 'C'}},
        {"doubled escapes", {0x7F, 0x7F, 0x7F, 0x7F, 'D'}, {0x7F, 0x7F, 'D'}},
        {"line reports among data", {'E', 0x7F, 0x23, 'F', 0x7F, 0x27, 0x7F, 0x2D, 'G'}, {'E', 'F', 'G'}},
        {"a long run of escapes across reads", Bytes(200000, 0x7F), Bytes(100000, 0x7F)},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(device.Send(c.sent)) << c.what;
      Bytes got;
      app.ReadUntil(got, c.expected.size(), 20s);
      EXPECT_TRUE(got == c.expected) << c.what << ": got " << got.size() << " bytes, expected " << c.expected.size();
    }
    // Random bytes as they come (device codes included) followed by a marker.
    Bytes noise = RandomBytes(65536, 3);
    std::replace(noise.begin(), noise.end(), uint8_t{'#'}, uint8_t{'.'});
    noise.push_back('x');  // no escape at the end
    ASSERT_TRUE(device.Send(noise));
    const std::string marker = "#end-of-noise#";
    ASSERT_TRUE(device.Send(std::span(reinterpret_cast<const uint8_t*>(marker.data()), marker.size())));
    Bytes tail;
    EXPECT_TRUE(WaitUntil([&] {
      app.ReadUntil(tail, tail.size() + 1, 50ms);
      return std::search(tail.begin(), tail.end(), marker.begin(), marker.end()) != tail.end();
    }, 20s)) << "the data after the noise never arrived";

    // The bridge still carries data to the device, on its first connection.
    device.ClearReceived();
    ASSERT_TRUE(app.WriteAll("still here", 5s));
    EXPECT_TRUE(device.WaitForReceived([](const Bytes& b) { return realcom::DecodeFromHost(b).data.size() >= 10; },
                                       10s));
    EXPECT_EQ(device.AcceptCount(), 1u) << "the bridge dropped the connection";
    EXPECT_TRUE(system.service.Running());
    EXPECT_TRUE(frontend.CallText("GetHostIPs", json::object())) << frontend.LastError();
  });
}

}  // namespace
}  // namespace pv::e2e
