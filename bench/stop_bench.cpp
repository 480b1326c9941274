// How long SIGTERM takes to stop the real service while fifty management
// sessions each have asked for the whole of a large log (about 22 MB as an
// answer) and read nothing of it. Goal: under 2 s. The test suite only checks
// that such a stop ends far sooner than one that waits for the readers.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LogFill.h"
#include "PortvaneProcess.h"
#include "ServiceProcessSupport.h"
#include "ServiceStorage.h"
#include "pv/Protocol.h"
#include "pv/RpcClient.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kReaders = 50;
constexpr int kLogRows = 64000;

// One round: the stop's duration in milliseconds, or -1 when it failed.
double StopWithReadersUnderWay() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pv-stop-bench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  const std::filesystem::path data = dir / "data";
  double took = -1;
  {
    testing::PortvaneProcess service(PORTVANE_BINARY, data, dir / "ports");
    const uint16_t port = testsupport::FreeTcpPort();
    storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", Json{{"ServicePort", port}}.dump());
    testsupport::FillLog(*storage::MakeLogDatabase(data), kLogRows);
    service.Start();
    if (service.WaitReady(port)) {
      std::vector<std::unique_ptr<protocol::RpcClient>> readers;
      for (int i = 0; i < kReaders; ++i) {
        auto reader = std::make_unique<protocol::RpcClient>();
        reader->Open("127.0.0.1", port, service.Secret(), Json{{"AppName", "LogReader"}});
        reader->SendRaw(protocol::Frame(protocol::BuildRequest(1, "TDSBridgeManager.GetLogs", Json::array({"{}"}))));
        readers.push_back(std::move(reader));
      }
      const auto started = Clock::now();
      if (service.Stop(SIGTERM, std::chrono::seconds(60)) == 0)
        took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
  }
  std::filesystem::remove_all(dir);
  return took;
}

}  // namespace

int main() {
  std::vector<double> stops;
  for (int round = 0; round < kRounds; ++round) {
    const double took = StopWithReadersUnderWay();
    if (took < 0) {
      std::fprintf(stderr, "round %d: the service did not start or stop cleanly\n", round + 1);
      return 1;
    }
    stops.push_back(took);
  }
  std::sort(stops.begin(), stops.end());
  const double median = stops[stops.size() / 2], worst = stops.back();
  std::printf("stop with %d log readers under way (ms): median %.0f, worst %.0f of %d rounds; goal < 2000: %s\n",
              kReaders, median, worst, kRounds, worst < 2000 ? "met" : "not met");
  return 0;
}
