// The real executable stopped (SIGTERM) at random moments while applications
// stream numbered lines into its ports, towards devices that read at once and
// devices that read in fits, over plain and RealCom bridges. After every
// restart, for each bridge: the bytes its application wrote (every write the
// port accepted) = the bytes its device received + the bytes on record as lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "Database.h"
#include "FakeDeviceServer.h"
#include "PortvaneProcess.h"
#include "Sanitizers.h"
#include "ServiceProcessSupport.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

namespace fs = std::filesystem;
using pv::testing::FakeDeviceServer;
using testsupport::FreeTcpPort;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr int kRounds = std::max(3, 6 / testsupport::kSlowdown);
const auto kDeadline = testsupport::kSlowdown * std::chrono::seconds(20);

struct Line {
  std::string port;
  bool realcom;
  bool slow;  // the device reads in fits: mostly not at all
  std::unique_ptr<FakeDeviceServer> device = std::make_unique<FakeDeviceServer>();
  uint64_t written = 0;  // over all rounds
};

// Writes numbered lines into the port, paced, until the port hangs up or `stop`.
// Returns the bytes the port accepted.
uint64_t Stream(const fs::path& link, const std::string& name, const std::atomic<bool>& stop) {
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t written = 0;
  uint64_t seq = 0;
  std::string line;
  size_t at = 0;
  while (!stop) {
    if (at == line.size()) {
      line = name + " " + std::to_string(++seq) + "\n";
      at = 0;
    }
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      at += static_cast<size_t>(n);
      if (seq % 64 == 0 && at == line.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLHUP | POLLERR)) break;
      continue;
    }
    break;  // EIO: the port went with the service
  }
  ::close(fd);
  return written;
}

// The bytes on record as lost, per device port and per port name.
struct Losses {
  std::map<int, uint64_t> by_device;
  std::map<std::string, uint64_t> by_port;
};

Losses LossesOnRecord(const fs::path& data) {
  static const std::regex kToDevice(R"(^(\d+) bytes (?:of port data )?were not sent to [^ ]+:(\d+): )");
  static const std::regex kFromPort(R"(^(\d+) bytes the application wrote to port (\S+) were not sent: )");
  Losses losses;
  Database log(data / storage::kLogFileName, "");
  for (const DbRow& row : log.Query("SELECT LogContents FROM Log")) {
    const auto record = TJSONFunc::ParseJSONObject(row.Text("LogContents"));
    if (!record || !record->contains("Data") || !(*record)["Data"].is_object()) continue;
    const std::string message = (*record)["Data"].value("Message", "");
    std::smatch m;
    if (std::regex_search(message, m, kToDevice))
      losses.by_device[std::stoi(m[2])] += std::stoull(m[1]);
    else if (std::regex_search(message, m, kFromPort))
      losses.by_port[m[2]] += std::stoull(m[1]);
  }
  return losses;
}

uint64_t DataReceived(const Line& line) {
  return line.realcom ? line.device->ReceivedRealCom().data.size() : line.device->Received().size();
}

TEST(StopAccounting, EveryByteAnApplicationWroteIsReceivedOrOnRecordAfterEachStop) {
  TempDir dir;
  const fs::path data = dir.Path() / "data";
  const fs::path ports = dir.Path() / "ports";
  const uint16_t management = FreeTcpPort();
  std::vector<Line> lines;
  for (int i = 0; i < 4; ++i) lines.push_back({"COM" + std::to_string(i + 1), i % 2 == 1, i >= 2});
  fs::create_directories(data);
  {
    auto cfg = storage::MakeConfigDatabase(data);
    for (const Line& line : lines) {
      Json config = testsupport::BridgeConfig(line.port, *line.device);
      config["TCPClients"][0]["RealCom"] = line.realcom ? "True" : "False";
      storage::SaveBridge(*cfg, line.port, true, config.dump());
    }
    storage::WriteConfigs(*cfg, "BridgeService", Json{{"ServicePort", management}}.dump());
  }
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // The slow devices read in fits: mostly paused, now and then for a moment not.
  std::atomic<bool> done{false};
  std::thread fits([&] {
    std::mt19937 r(seed + 1);
    while (!done) {
      for (Line& line : lines)
        if (line.slow) line.device->PauseReading(std::uniform_int_distribution(0, 9)(r) < 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 300)(r)));
    }
    for (Line& line : lines) line.device->PauseReading(false);
  });

  std::string figures;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    service.Start();
    ASSERT_TRUE(service.WaitReady(management, kDeadline)) << service.Output();
    for (const Line& line : lines)
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(ports / line.port); }, kDeadline)) << line.port;

    std::atomic<bool> stop{false};
    std::vector<uint64_t> written(lines.size());
    std::vector<std::thread> applications;
    for (size_t i = 0; i < lines.size(); ++i)
      applications.emplace_back([&, i] { written[i] = Stream(ports / lines[i].port, lines[i].port, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 1500)(random)));
    ASSERT_EQ(service.Stop(SIGTERM, kDeadline), 0) << service.Output();
    // The ports went with the service: every application has seen its hang-up.
    stop = true;
    for (auto& application : applications) application.join();
    for (size_t i = 0; i < lines.size(); ++i) lines[i].written += written[i];
    // Everything a device still gets has been sent before the service ended.
    for (const Line& line : lines) ASSERT_TRUE(line.device->WaitForNoConnection(kDeadline)) << line.port;

    service.Start();
    ASSERT_TRUE(service.WaitReady(management, kDeadline)) << service.Output();
    const Losses losses = LossesOnRecord(data);
    for (const Line& line : lines) {
      const uint64_t received = DataReceived(line);
      const uint64_t lost = (losses.by_device.count(line.device->Port()) ? losses.by_device.at(line.device->Port()) : 0) +
                            (losses.by_port.count(line.port) ? losses.by_port.at(line.port) : 0);
      figures += fmt::format("round {} {} ({}, {}): written {}, received {}, on record {}\n", round, line.port,
                             line.realcom ? "RealCom" : "plain", line.slow ? "slow" : "fast", line.written, received,
                             lost);
      EXPECT_EQ(line.written, received + lost) << line.port << (line.realcom ? " RealCom" : " plain")
                                               << (line.slow ? " slow" : " fast");
    }
    ASSERT_EQ(service.Stop(SIGTERM, kDeadline), 0) << service.Output();
    for (const Line& line : lines) ASSERT_TRUE(line.device->WaitForNoConnection(kDeadline)) << line.port;
    if (HasFailure()) break;
  }
  done = true;
  fits.join();
  std::cout << figures;
  for (const Line& line : lines) EXPECT_GT(line.written, 0u) << line.port << ": the application wrote nothing";
}

}  // namespace
}  // namespace pv
