// Devices behind paths that drop every packet without an answer, as a stale
// address, filtered IPv6 or a vanished device do. Each case runs in a network
// namespace of its own, with a hosts file of its own, where the addresses named
// "dropped" below lose every packet once Blackhole() has run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "FakeDeviceServer.h"
#include "NetNamespace.h"
#include "PacketDrop.h"
#include "PortlinkHost.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using pv::testing::FakeDeviceServer;
using pv::testing::NetNamespace;

// Addresses whose packets the namespace drops once Blackhole() has run.
constexpr const char* kDropped4 = "10.88.0.5";
constexpr const char* kDropped6 = "fd00:88::5";

NetNamespace::Options Namespace(std::chrono::seconds timeout) {
  NetNamespace::Options options;
  options.loopbackAddresses = {std::string(kDropped4) + "/32", std::string(kDropped6) + "/128"};
  options.hosts = std::string("127.0.0.1 localhost\n::1 localhost\n") +  //
                  kDropped6 + " dual46\n127.0.0.1 dual46\n" +            // a dropped IPv6 address first
                  kDropped4 + " dual64\n::1 dual64\n" +                  // a dropped IPv4 address first
                  kDropped6 + " dead\n" + kDropped4 + " dead\n";         // nothing but dropped ones
  options.timeout = timeout;
  return options;
}

// From now on every packet to or from the dropped addresses is dropped as it
// arrives, without an answer.
std::string Blackhole() {
  return pv::testing::DropArriving({std::string("ip daddr ") + kDropped4, std::string("ip saddr ") + kDropped4,
                                    std::string("ip6 daddr ") + kDropped6, std::string("ip6 saddr ") + kDropped6});
}

void RequireRan(const NetNamespace::Result& result) {
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Json Connection(const std::string& id, const std::string& host, int port, int connect_timeout_ms) {
  Json arg = ConnectionJson(id, port);
  arg["IP"] = host;
  arg["ConnectTimeout"] = std::to_string(connect_timeout_ms);
  return arg;
}

const auto kConnectFailure = Monitor("OnSocketConnect", "Socket", "连接出错");

// A name whose first address is dropped and whose second answers connects
// through the second within the connect time-out, whichever family comes first:
// within half of it, as the second is tried while the first is still pending,
// not after the first has used the whole time-out.
TEST(PortlinkBlackhole, ANameConnectsThroughTheAddressThatAnswers) {
  RequireRan(NetNamespace::Run(Namespace(60s), []() -> std::string {
    UseTempDataFolder();
    if (std::string error = Blackhole(); !error.empty()) return error;
    constexpr int kTimeoutMs = 10000;
    std::string failures;
    for (const auto& [name, listening] : {std::pair{"dual46", "127.0.0.1"}, std::pair{"dual64", "::1"}}) {
      FakeDeviceServer device(listening);
      Recorder recorder;
      if (!OpenWith(recorder, Connection(name, name, device.Port(), kTimeoutMs))) return "Open failed";
      const bool connected = device.WaitForAccepts(1, std::chrono::milliseconds(kTimeoutMs / 2));
      const bool failed_first = recorder.Count(kConnectFailure) > 0;
      CloseConnection(name);
      if (!connected) failures += std::string(name) + ": no connection within half the connect time-out. ";
      if (failed_first) failures += std::string(name) + ": an attempt failed before the connection came. ";
    }
    return failures;
  }));
}

// A name whose every address is dropped fails once the connect time-out has
// passed, not sooner and not much later, and the record names each address
// with why it failed.
TEST(PortlinkBlackhole, ANameWhoseEveryAddressIsDroppedFailsWithinTheTimeout) {
  RequireRan(NetNamespace::Run(Namespace(60s), []() -> std::string {
    UseTempDataFolder();
    if (std::string error = Blackhole(); !error.empty()) return error;
    constexpr int kTimeoutMs = 1500;
    Recorder recorder;
    if (!OpenWith(recorder, Connection("dead", "dead", 4001, kTimeoutMs))) return "Open failed";
    const auto trying = Monitor("OnSocketConnect", "Socket", "尝试连接中");
    const bool failed = recorder.WaitFor(kConnectFailure, 1, 10s);
    CloseConnection("dead");
    if (!failed) return "no failed attempt on record";
    Clock::time_point began{}, ended{};
    std::string message;
    for (const Event& e : recorder.Events()) {
      if (trying(e) && began == Clock::time_point{}) began = e.at;
      if (kConnectFailure(e) && message.empty()) {
        ended = e.at;
        message = e.record["Data"]["Message"].get<std::string>();
      }
    }
    for (const std::string address : {kDropped6, kDropped4})
      if (message.find(address + ": Connect timed out.") == std::string::npos)
        return "the failure does not say that " + address + " timed out: " + message;
    const auto took = Ms(ended - began);
    // The records are stamped as their callbacks run, a little after the attempt
    // began: the fault, a share of the time-out for each address, is far below.
    if (took < kTimeoutMs - 250) return "failed after " + std::to_string(took) + " ms, before the time-out";
    if (took > kTimeoutMs + 1500) return "failed after " + std::to_string(took) + " ms";
    return "";
  }));
}

// With keep-alive on, a device whose path goes silent is found gone within the
// time the settings promise, with bytes in flight as well as idle; what was
// written meanwhile is delivered after the reconnect or counted in a loss
// record, and the connection comes back once the path does.
TEST(PortlinkBlackhole, AVanishedDeviceIsFoundWithinTheKeepAlivePromise) {
  RequireRan(NetNamespace::Run(Namespace(120s), []() -> std::string {
    UseTempDataFolder();
    constexpr int kKeepAliveTimeMs = 2000, kKeepAliveIntervalMs = 1000;
    // The keep-alive time and ten probes.
    constexpr auto kPromise = std::chrono::milliseconds(kKeepAliveTimeMs + 10 * kKeepAliveIntervalMs);
    constexpr auto kMargin = 18s;
    FakeDeviceServer trickled(kDropped4), idle(kDropped4);
    Recorder trickled_rec, idle_rec;
    for (auto [id, device, recorder] :
         {std::tuple{"trickled", &trickled, &trickled_rec}, std::tuple{"idle", &idle, &idle_rec}}) {
      Json arg = Connection(id, kDropped4, device->Port(), 1000);
      arg["KeepAliveTime"] = std::to_string(kKeepAliveTimeMs);
      arg["KeepAliveInterval"] = std::to_string(kKeepAliveIntervalMs);
      if (!OpenWith(*recorder, arg)) return "Open failed";
      SetBridgeOpened(id, true);
      if (!device->WaitForAccepts(1)) return std::string(id) + " did not connect";
    }

    // An application polling its device: one 64-byte line every 500 ms.
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread application([&] {
      for (int line = 0; !stop; ++line) {
        Bytes bytes(64, uint8_t('a' + line % 26));
        if (WriteData("trickled", bytes)) written += bytes.size();
        std::this_thread::sleep_for(500ms);
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Join() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } join{stop, application};

    if (!trickled.WaitForReceivedSize(128)) return "the trickle does not reach the device";
    if (std::string error = Blackhole(); !error.empty()) return error;
    const auto vanished = Clock::now();
    for (auto [id, recorder] : {std::pair{"trickled", &trickled_rec}, std::pair{"idle", &idle_rec}}) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(kPromise + kMargin - (Clock::now() - vanished));
      if (!recorder->WaitFor(Kind("disconnected"), 1, left))
        return std::string(id) + ": still counted as connected " + std::to_string(Ms(Clock::now() - vanished)) +
               " ms after the device vanished (keep-alive promises " + std::to_string(kPromise.count()) + " ms)";
    }
    const size_t before_return = trickled.Received().size();

    // The path comes back: the next attempt, at most five seconds later, connects.
    if (std::string error = pv::testing::StopDropping(); !error.empty()) return error;
    if (!trickled.WaitForAccepts(2, 15s)) return "the trickled connection did not come back";
    if (!idle.WaitForAccepts(2, 15s)) return "the idle connection did not come back";
    if (!trickled.WaitForReceivedSize(before_return + 64)) return "nothing arrives after the reconnect";
    stop = true;
    application.join();
    // Every accepted byte reaches the device or is counted lost, and some were lost.
    const size_t lost = LostBytes(trickled_rec.Events());
    if (lost == 0) return "no loss on record for the bytes in flight when the device vanished";
    if (lost > written) return std::to_string(lost) + " bytes lost of " + std::to_string(written.load()) + " written";
    const bool delivered = trickled.WaitForReceivedSize(written - lost, 10s);
    const size_t received = trickled.Received().size();
    CloseConnection("trickled");
    CloseConnection("idle");
    // Bytes that reached the device just as the path went, whose acknowledgement
    // was dropped, are both received and counted: a line at most.
    if (!delivered || received + lost < written || received + lost > written + 64)
      return std::to_string(written.load()) + " bytes written, " + std::to_string(received) + " received, " +
             std::to_string(lost) + " on record as lost";
    if (LostBytes(idle_rec.Events()) != 0) return "the idle connection recorded a loss";
    return "";
  }));
}

}  // namespace
}  // namespace pv::test
