// The service is killed without warning and started again on the same data
// folder: every saved bridge comes back from the database with its port and its
// connection, and the log records written before are still readable.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "E2eSystem.h"
#include "FakeDeviceServer.h"
#include "SerialApp.h"

namespace pv::e2e {
namespace {

using pv::testing::FakeDeviceServer;

std::set<std::string> LogIds(Frontend& frontend) {
  std::set<std::string> ids;
  const auto logs = frontend.CallText("GetLogs", json{{"SQLConditions", json::array()}});
  if (!logs) return ids;
  const json records = json::parse(*logs, nullptr, false);
  if (!records.is_array()) return ids;
  for (const json& r : records)
    if (r.is_object() && r.contains("LogID")) ids.insert(r["LogID"].is_string() ? r["LogID"].get<std::string>()
                                                                               : r["LogID"].dump());
  return ids;
}

// Another program on the machine takes the pseudo-terminal numbers that the
// killed service's links still name, as happens on a busy machine: ptys are
// opened until each link target exists again. The returned descriptors hold them.
std::vector<int> TakeOverPtyNumbers(const std::vector<std::filesystem::path>& links) {
  std::vector<int> held, spare;
  auto all_taken = [&] {
    for (const auto& link : links) {
      std::error_code error;
      if (!std::filesystem::exists(std::filesystem::read_symlink(link, error))) return false;
    }
    return true;
  };
  for (int i = 0; i < 512 && !all_taken(); ++i) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) break;
    ::grantpt(fd);
    ::unlockpt(fd);
    const char* name = ::ptsname(fd);
    bool wanted = false;
    for (const auto& link : links) {
      std::error_code error;
      wanted = wanted || (name && std::filesystem::read_symlink(link, error) == name);
    }
    (wanted ? held : spare).push_back(fd);
  }
  for (int fd : spare) ::close(fd);
  return held;
}

TEST(EndToEnd, AfterSigkillEveryBridgeComesBackAndEarlierLogsAreReadable) {
  InOwnNetwork([] {
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;

    const std::vector<std::string> names{"COM11", "COM12", "COM13"};
    std::vector<std::unique_ptr<FakeDeviceServer>> devices;
    for (size_t i = 0; i < names.size(); ++i) {
      devices.push_back(std::make_unique<FakeDeviceServer>());
      ASSERT_TRUE(frontend.Call("CreateBridge", BridgeConfig(names[i], devices[i]->Port(), i == 0)))
          << names[i] << ": " << frontend.LastError();
    }
    for (auto& d : devices) ASSERT_TRUE(d->WaitForAccepts(1, 20s));
    {
      // An application uses one port, so that the log has more than the start.
      SerialApp app(system.Port("COM12"));
      ASSERT_TRUE(app.Ok()) << app.Error();
      ASSERT_TRUE(WaitUntil([&] {
        app.WriteAll("before", 1s);
        return devices[1]->WaitForReceivedSize(6, 200ms);
      }));
    }
    std::set<std::string> before;
    ASSERT_TRUE(WaitUntil([&] {
      before = LogIds(frontend);
      return !before.empty();
    })) << "no log record stored: " << frontend.LastError();

    EXPECT_EQ(system.service.Stop(SIGKILL), 128 + SIGKILL);
    for (auto& d : devices) EXPECT_TRUE(d->WaitForNoConnection(10s)) << "the kill left a connection open";

    std::vector<std::filesystem::path> links;
    for (const auto& name : names) links.push_back(system.Port(name));
    const std::vector<int> taken = TakeOverPtyNumbers(links);
    // Each number is held, by this test or by another program of the machine (tests
    // running beside this one open ptys too and may have been quicker).
    for (const auto& link : links) {
      std::error_code error;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::read_symlink(link, error)))
          << "could not take the pty number of " << link << " over";
    }

    system.service.Start();
    ASSERT_TRUE(system.service.WaitReady()) << system.service.Output();
    frontend.DisconnectHost();
    ASSERT_NO_FATAL_FAILURE(system.Connect());

    WaitUntil([&] {
      for (auto& d : devices)
        if (d->AcceptCount() < 2) return false;
      return true;
    }, 20s);
    std::vector<bool> back(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      back[i] = devices[i]->AcceptCount() >= 2;
      EXPECT_TRUE(back[i]) << names[i] << " did not reconnect after the restart\n" << system.service.Output();
    }
    const auto ports = frontend.CallText("GetVirtualPortList", json::object());
    ASSERT_TRUE(ports) << frontend.LastError();
    auto listed = VirtualPortNames(*ports);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names) << *ports;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!back[i]) continue;  // its link may name another program's pty
      SerialApp app(system.Port(names[i]));
      ASSERT_TRUE(app.Ok()) << names[i] << ": " << app.Error() << "\n" << *ports;
      devices[i]->ClearReceived();
      EXPECT_TRUE(WaitUntil([&] {
        app.WriteAll("after", 1s);
        return devices[i]->WaitForReceived([](const Bytes& b) { return b.size() >= 5; }, 200ms);
      })) << names[i] << " carries no data after the restart";
    }

    const std::set<std::string> after = LogIds(frontend);
    for (const std::string& id : before) EXPECT_TRUE(after.count(id)) << "log record " << id << " was lost";
    for (int fd : taken) ::close(fd);
  });
}

}  // namespace
}  // namespace pv::e2e
