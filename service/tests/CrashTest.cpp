// The real executable killed (SIGKILL) at random moments while a client changes
// bridges and the properties as fast as it can. After every restart each change
// the service acknowledged is stored, and a change whose answer the kill cut off
// is stored whole or not at all; both databases pass their integrity check; and
// every stored, enabled bridge is back with its port, with no other link or
// temporary file left in the port folder.
#include <signal.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "Database.h"
#include "PortvaneProcess.h"
#include "Sanitizers.h"
#include "ServiceProcessSupport.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

namespace fs = std::filesystem;
using testsupport::FreeTcpPort;
using testsupport::TempDir;
using testsupport::WaitUntil;

// About 20 kills, fewer where sanitizers slow everything down.
constexpr int kCycles = std::max(5, 20 / testsupport::kSlowdown);
const auto kDeadline = testsupport::kSlowdown * std::chrono::seconds(20);
const std::vector<std::string> kNames{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A bridge as stored: the spelling of its name, whether it is enabled, and the
// change that wrote it.
struct Bridge {
  std::string name;
  bool enable = false;
  int64_t seq = 0;
  bool operator==(const Bridge&) const = default;
};
using Bridges = std::map<std::string, Bridge>;  // by the name in capitals

// What the service acknowledged, and the change whose answer was cut off.
struct Model {
  Bridges bridges;
  int64_t properties_seq = 0;
  struct Change {
    std::string key;                // a bridge's, or "" for the properties
    std::optional<Bridge> bridge;   // after the change; none: deleted
    int64_t properties_seq = 0;
  };
  std::optional<Change> in_flight;

  void Acknowledge(const Change& change) {
    if (change.key.empty())
      properties_seq = change.properties_seq;
    else if (change.bridge)
      bridges[change.key] = *change.bridge;
    else
      bridges.erase(change.key);
  }
};

// Changes as fast as the service answers, until the connection ends.
void ChangeUntilKilled(uint16_t port, const std::string& secret, uint16_t device_port, std::mt19937 random,
                       int64_t& seq, Model& model) {
  protocol::RpcClient client;
  try {
    client.Open("127.0.0.1", port, secret, Json());
  } catch (const std::exception&) {
    return;  // killed before the first change
  }
  for (;;) {
    Model::Change change;
    const int kind = std::uniform_int_distribution(0, 9)(random);
    std::string method, arg;
    ++seq;
    if (kind < 3) {
      change.properties_seq = seq;
      method = "SetBridgeServiceProperties";
      arg = Json{{"ServicePort", port}, {"Seq", seq}}.dump();
    } else {
      std::string name = kNames[std::uniform_int_distribution<size_t>(0, kNames.size() - 1)(random)];
      if (random() % 2) name[0] = 'c', name[1] = 'o';  // one port in either spelling
      change.key = Upper(name);
      if (kind < 5) {
        method = "DeleteBridge";
        arg = Json{{"PortName", name}}.dump();
      } else {
        const bool enable = random() % 4 != 0;
        change.bridge = Bridge{name, enable, seq};
        method = "CreateBridge";
        arg = Json{{"PortName", name},
                   {"PortEnable", enable ? "True" : "False"},
                   {"WorkMode", "TCPClient"},
                   {"StrictBaudrate", "False"},
                   {"Seq", seq},
                   {"TCPClients", Json::array({Json{{"Host", "127.0.0.1"},
                                                    {"Port", std::to_string(device_port)},
                                                    {"BoundIP", ""},
                                                    {"RealCom", "False"}}})}}
                  .dump();
      }
    }
    model.in_flight = change;
    try {
      client.CallServerMethod(method, arg);
      model.Acknowledge(change);
    } catch (const protocol::RpcFailure&) {
      // Refused: nothing changed.
    } catch (const std::exception&) {
      return;  // killed: the answer is lost, the change may or may not be stored
    }
    model.in_flight.reset();
  }
}

// The stored state, checked against the model; empty when it agrees, else what
// does not. `stored` receives it.
std::string CheckStored(const fs::path& data, const Model& model, Bridges& stored, int64_t& properties_seq) {
  std::string failures;
  const auto fail = [&](const std::string& what) { failures += what + "\n"; };
  // A connection of the test's own that changes nothing in the files.
  for (const char* file : {storage::kConfigFileName, storage::kLogFileName}) {
    Database db(data / file, "");
    const std::string check = db.Query("PRAGMA integrity_check").front().Text("integrity_check");
    if (check != "ok") fail(std::string(file) + ": integrity_check says " + check);
  }
  Database cfg(data / storage::kConfigFileName, "");
  stored.clear();
  for (const DbRow& row : cfg.Query("SELECT PortName, PortEnable, BridgeConfigs FROM Bridge")) {
    const std::string name = row.Text("PortName");
    const auto config = TJSONFunc::ParseJSONObject(row.Text("BridgeConfigs"));
    if (!config) {
      fail(name + ": configuration is no JSON object");
      continue;
    }
    const Bridge bridge{name, row.Integer("PortEnable") != 0, config->value("Seq", int64_t{-1})};
    if (config->value("PortName", "") != name || TJSONFunc::GetBooleanDef(*config, "PortEnable", true) != bridge.enable)
      fail(name + ": row and configuration are of two changes: " + row.Text("BridgeConfigs"));
    if (!stored.emplace(Upper(name), bridge).second) fail(name + ": stored twice");
  }
  for (const std::string& name : kNames) {
    const auto acknowledged = model.bridges.find(name);
    const auto found = stored.find(name);
    const auto expected = [&](const std::optional<Bridge>& state) {
      if (!state) return found == stored.end();
      return found != stored.end() && found->second == *state;
    };
    const std::optional<Bridge> acked =
        acknowledged == model.bridges.end() ? std::nullopt : std::optional<Bridge>(acknowledged->second);
    const bool cut_off = model.in_flight && model.in_flight->key == name && expected(model.in_flight->bridge);
    if (!expected(acked) && !cut_off)
      fail(name + ": stored " + (found == stored.end() ? "nothing" : "seq " + std::to_string(found->second.seq)) +
           ", acknowledged " + (acked ? "seq " + std::to_string(acked->seq) : "none"));
  }
  const auto properties = storage::ReadConfigs(cfg, "BridgeService");
  properties_seq = properties ? Json::parse(*properties).value("Seq", int64_t{0}) : 0;
  const bool props_cut_off =
      model.in_flight && model.in_flight->key.empty() && model.in_flight->properties_seq == properties_seq;
  if (properties_seq != model.properties_seq && !props_cut_off)
    fail("properties: stored seq " + std::to_string(properties_seq) + ", acknowledged " +
         std::to_string(model.properties_seq));
  return failures;
}

// The links and files in the port folder; "" when they are exactly one link to
// a live pty per stored, enabled bridge, and the record.
std::string PortFolderMismatch(const fs::path& ports, const Bridges& stored) {
  std::set<std::string> expected{".portvane-links"}, found;
  for (const auto& [key, bridge] : stored)
    if (bridge.enable) expected.insert(bridge.name);
  if (expected.size() == 1) expected.clear();  // the record goes with the last link
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(ports, ignored)) {
    const std::string name = entry.path().filename();
    found.insert(name);
    if (name == ".portvane-links") continue;
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    if (!target.string().starts_with("/dev/pts/") || !fs::exists(target))
      text += name + " leads to \"" + target.string() + "\"; ";
  }
  if (found != expected) {
    text += "found";
    for (const auto& name : found) text += " " + name;
    text += ", expected";
    for (const auto& name : expected) text += " " + name;
  }
  return text;
}

TEST(CrashTest, EveryAcknowledgedChangeOutlivesAKillAndEveryStoredPortComesBack) {
  TempDir dir;
  const fs::path data = dir.Path() / "data";
  const fs::path ports = dir.Path() / "ports";
  const uint16_t port = FreeTcpPort();
  const uint16_t device_port = FreeTcpPort();  // nobody listens: the bridges keep trying, and log it
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);
  storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", Json{{"ServicePort", port}}.dump());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Model model;
  int64_t seq = 0;
  int64_t answered = 0;

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    service.Start();
    ASSERT_TRUE(service.WaitReady(port, kDeadline)) << service.Output();
    Bridges stored;
    int64_t properties_seq = 0;
    std::string failures = CheckStored(data, model, stored, properties_seq);
    ASSERT_EQ(failures, "") << service.Output();
    model.bridges = stored;  // what a cut-off change left is what the next changes build on
    model.properties_seq = properties_seq;
    model.in_flight.reset();
    std::string mismatch;
    EXPECT_TRUE(WaitUntil([&] { return (mismatch = PortFolderMismatch(ports, stored)).empty(); }, kDeadline))
        << mismatch << "\n" << service.Output();

    const std::string secret = service.Secret();
    const int64_t seq_before = seq;
    std::thread client(ChangeUntilKilled, port, secret, device_port, std::mt19937(random()), std::ref(seq),
                       std::ref(model));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 1000)(random)));
    ASSERT_EQ(service.Stop(SIGKILL), 128 + SIGKILL);
    client.join();
    answered += seq - seq_before - (model.in_flight ? 1 : 0);
  }
  service.Start();
  ASSERT_TRUE(service.WaitReady(port, kDeadline)) << service.Output();
  Bridges stored;
  int64_t properties_seq = 0;
  EXPECT_EQ(CheckStored(data, model, stored, properties_seq), "");
  EXPECT_GE(answered, kCycles) << "the client made changes between the kills";
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
}

}  // namespace
}  // namespace pv
