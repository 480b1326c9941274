// The management protocol on loopback: one call's round trip, a session's
// opening (connect, challenge, properties) and the parsing of a log condition.
#include <benchmark/benchmark.h>

#include "DeviceStore.h"
#include "LogConditions.h"
#include "pv/RpcClient.h"
#include "rpc/ManagementProtocol.h"

namespace {

using pv::Json;

// Goes into the server's options and into each client's Open, so that both ends hold the same
// secret.
constexpr const char* kSecret = "bench-secret-bench-secret-bench-secret";

// Answers at once with fixed, mostly empty values, so that the timings show the protocol and the
// connection rather than any work on bridges or ports.
class QuietService final : public pv::IBridgeService {
 public:
  bool CreateBridge(const Json&, bool) override { return true; }
  bool DeleteBridge(const Json&) override { return true; }
  Json GetDeviceList(const Json&) override { return Json{{"DeviceList", Json::array()}}; }
  Json GetRealPortList(const Json&) override { return Json{{"RealPortList", Json::array()}}; }
  Json GetVirtualPortList(const Json&) override { return Json{{"VirtualPortList", Json::array()}}; }
  bool CreateDevice(Json&) override { return true; }
  bool DeleteDevice(const Json&) override { return true; }
  // The reply that BM_CallRoundTrip fetches: a list with one port, so the round trip carries a
  // small but real result.
  Json GetAllPortList() override { return Json{{"AllPortList", Json::array({Json{{"PortName", "COM5"}}})}}; }
  bool StartBridgeMonitoring(const Json&) override { return true; }
  bool StopBridgeMonitoring(const Json&) override { return true; }
  std::string GetServiceName() const override { return "BridgeService"; }
  Json GetBridgeServiceProperties(const Json&) override { return Json::object(); }
  bool SetBridgeServiceProperties(const Json&) override { return true; }
  std::unique_ptr<pv::protocol::TextSource> GetLogs(const Json&) override { return pv::protocol::HeldText("[]"); }
  bool DeleteLogs(const Json&) override { return true; }
  void StopAllBridgeMonitoring() override {}
};

struct Server {
  Server() {
    pv::rpc::ManagementOptions options;
    options.server.secret = kSecret;
    options.server.listen_address = "127.0.0.1";
    protocol = std::make_unique<pv::rpc::ManagementProtocol>(service, std::move(options));
    // Started with port 0; the clients ask ServerPort() for the number to connect to.
    protocol->StartServer(0);
  }
  // Declared before protocol, which is built with it: members are destroyed in reverse order, so
  // the service outlasts the protocol.
  QuietService service;
  std::unique_ptr<pv::rpc::ManagementProtocol> protocol;
};

void BM_CallRoundTrip(benchmark::State& state) {
  Server server;
  pv::protocol::RpcClient client;
  // The session is opened once, ahead of the loop, so its handshake is not part of a call's time.
  client.Open("127.0.0.1", server.protocol->ServerPort(), kSecret, Json{{"AppName", "Bench"}});
  for (auto _ : state) benchmark::DoNotOptimize(client.CallServerMethod("GetAllPortList", ""));
}
// Wall time, because the calling thread spends much of a call waiting for the answer, which its
// CPU time would not show.
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

void BM_OpenSession(benchmark::State& state) {
  Server server;
  for (auto _ : state) {
    // Made inside the loop, so each iteration times a new client's construction, opening and
    // destruction. The server is shared by all iterations and its start is not timed.
    pv::protocol::RpcClient client;
    client.Open("127.0.0.1", server.protocol->ServerPort(), kSecret, Json{{"AppName", ""}});
  }
}
BENCHMARK(BM_OpenSession)->UseRealTime();

void BM_ParseLogCondition(benchmark::State& state) {
  // Mixes like, =, and, or, not and parentheses in one condition. It is built outside the loop, so
  // only the parsing is timed.
  const std::string text = "LogTime like '2026-12-16%' and (DataType = 'Error' or not LogContents like '%Port%')";
  for (auto _ : state) benchmark::DoNotOptimize(pv::ParseLogCondition(text));
}
BENCHMARK(BM_ParseLogCondition);

}  // namespace

BENCHMARK_MAIN();
