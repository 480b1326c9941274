/*
 * Drives one service object through its public calls and checks that three things stay in step:
 * the bridges it makes, the rows of the Bridge table and the answer the caller gets. The fixture
 * stands in for the machine: its members set how the next bridge behaves or which ports exist, and
 * record what the service did to them. A test therefore sets these first, calls the service, then
 * reads the recorded bridge and the stored row. Much of the checking concerns changes that are
 * refused or fail halfway, where bridge and row must still agree afterwards.
 */
#include "BridgeService.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "Database.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::ServiceFixture;
using testsupport::WaitUntil;

// enable is Json rather than a string so that a case can pass a bool, a number or odd text as
// PortEnable. The host's capitals and the port given as text matter to the port list test, which
// matches them with a live client "dev.example" on the number 4001.
Json BridgeConfig(const std::string& name, Json enable = "True") {
  return Json{{"PortName", name},
              {"PortEnable", enable},
              {"WorkMode", "TCPClient"},
              {"TCPClients", Json::array({Json{{"Host", "Dev.Example"}, {"Port", "4001"}}})}};
}

class BridgeServiceTest : public ::testing::Test, public ServiceFixture {
 protected:
  std::unique_ptr<TBridgeService> MakeService() { return std::make_unique<TBridgeService>(Host()); }
  // count(*) gives one row even for an empty table, so front() has something to read when the
  // answer is 0.
  int64_t BridgeRows(TBridgeService& s) {
    return s.ConfigDatabase().Query("SELECT count(*) AS n FROM Bridge").front().Integer("n");
  }
  std::vector<std::string> LogMessages(TBridgeService& s) {
    // Records still on their way to the log get up to ten seconds to arrive; a query made at once
    // could miss them.
    s.Records().Drain(std::chrono::seconds(10));
    std::vector<std::string> texts;
    for (const auto& row : s.LogDatabase().Query("SELECT LogContents FROM Log ORDER BY rowid"))
      texts.push_back(Json::parse(row.Text("LogContents"))["Data"]["Message"]);
    return texts;
  }
};

TEST_F(BridgeServiceTest, CreateBridgeSavesTheRowThenMakesTheBridge) {
  auto service = MakeService();
  EXPECT_TRUE(service->CreateBridge(BridgeConfig("COM5"), true));
  ASSERT_EQ(bridges.Count(), 1u);
  EXPECT_EQ(bridges.Last()->config["PortName"], "COM5");
  auto rows = storage::ListBridges(service->ConfigDatabase());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].port_enable);
  // Compared as parsed JSON, so the spacing and key order of the stored text do not matter.
  EXPECT_EQ(Json::parse(rows[0].configs), BridgeConfig("COM5"));

  // Set before the call, because the bridge is made inside CreateBridge. The call then answers
  // false although no error occurred: false means the port is not active, while errors are thrown.
  bridges.preset_.active = false;
  EXPECT_FALSE(service->CreateBridge(BridgeConfig("COM6"), false)) << "the result is the port's state";
  EXPECT_EQ(BridgeRows(*service), 1) << "not saved without being asked to";
}

// Text that is no known boolean, such as "maybe", counts as enabled. A disabled bridge is still
// saved: "False" answers false and makes no bridge, yet leaves one row whose port_enable is false.
TEST_F(BridgeServiceTest, PortEnableDecidesWhetherABridgeIsMade) {
  struct Case {
    Json enable;
    bool made;
  } cases[] = {{"False", false}, {false, false}, {"0", false}, {"True", true}, {1, true}, {"maybe", true}};
  for (const auto& c : cases) {
    auto service = MakeService();
    // The fixture's count runs on through the loop while the service is new for each case, so only
    // the difference tells what this case made.
    const size_t before = bridges.Count();
    EXPECT_EQ(service->CreateBridge(BridgeConfig("COM7", c.enable), true), c.made) << c.enable;
    EXPECT_EQ(bridges.Count() - before, c.made ? 1u : 0u) << c.enable;
    EXPECT_EQ(storage::ListBridges(service->ConfigDatabase()).at(0).port_enable, c.made) << c.enable;
  }
}

TEST_F(BridgeServiceTest, BadArgumentsAreRefusedBeforeAnythingChanges) {
  auto service = MakeService();
  // No object at all, an array, an object without PortName and one without PortEnable: both keys
  // are required.
  for (const Json& arg : {Json(), Json::array(), Json{{"PortEnable", "True"}}, Json{{"PortName", "COM1"}}})
    EXPECT_THROW(service->CreateBridge(arg, true), BridgeServiceError) << arg;
  // Apart from the name, the configuration built from each of these is valid, so the name alone
  // causes the refusal. The last is 33 characters long, which is over the accepted length.
  const std::vector<std::string> bad_names{"../etc/passwd", "COM 1", "", "a/b", "COM1;", std::string(33, 'A')};
  for (const std::string& name : bad_names) {
    EXPECT_THROW(service->CreateBridge(BridgeConfig(name), true), BridgeServiceError) << name;
    EXPECT_THROW(service->DeleteBridge(Json{{"PortName", name}}), BridgeServiceError) << name;
    EXPECT_THROW(service->StartBridgeMonitoring(Json{{"PortName", name}}), BridgeServiceError) << name;
  }
  EXPECT_THROW(service->DeleteBridge(Json()), BridgeServiceError);
  // Checked once after the whole series, so a single refused call that made a bridge, wrote a row
  // or removed a port would show here.
  EXPECT_EQ(bridges.Count(), 0u);
  EXPECT_EQ(BridgeRows(*service), 0);
  EXPECT_TRUE(removed_ports.empty());
}

TEST_F(BridgeServiceTest, ReplacingFreesTheOldBridgeKeepingItsPort) {
  auto service = MakeService();
  service->CreateBridge(BridgeConfig("COM5"), true);
  // Taken before the second CreateBridge, after which Last() is the replacement.
  auto old = bridges.Last();
  Json changed = BridgeConfig("com5");
  changed["PacketForwarding"] = Json{{"PacketSize", "100"}};
  EXPECT_TRUE(service->CreateBridge(changed, true));
  EXPECT_TRUE(old->destroyed);
  // The port must outlive the bridge here, since the replacement takes it over; a deletion, by
  // contrast, expects kept_port to be false.
  EXPECT_TRUE(old->kept_port);
  // Count() is of bridges made, not of those alive: the destroyed one and its replacement give 2.
  EXPECT_EQ(bridges.Count(), 2u);
  EXPECT_EQ(BridgeRows(*service), 1) << "names that differ in case are one port";
  EXPECT_EQ(Json::parse(storage::ListBridges(service->ConfigDatabase())[0].configs), changed);
}

TEST_F(BridgeServiceTest, APortHeldOpenIsNeitherReplacedNorDeleted) {
  auto service = MakeService();
  service->CreateBridge(BridgeConfig("COM5"), true);
  auto live = bridges.Last();
  live->holder = "/usr/bin/minicom";
  // Caught by hand instead of with EXPECT_THROW because the text counts too: it has to name the
  // program that holds the port.
  try {
    service->CreateBridge(BridgeConfig("COM5", "False"), true);
    FAIL() << "replacing a held port must fail";
  } catch (const BridgeServiceError& e) {
    EXPECT_EQ(std::string(e.what()), "虚拟串口 \"COM5\" 已在使用中 \"/usr/bin/minicom\", 不能更改.");
  }
  EXPECT_THROW(service->DeleteBridge(Json{{"PortName", "com5"}}), BridgeServiceError);
  EXPECT_FALSE(live->destroyed);
  EXPECT_EQ(live->delete_calls, 0);
  // The refused call asked for "False", so a port_enable that is still true proves the row was not
  // written before the holder was checked.
  EXPECT_TRUE(storage::ListBridges(service->ConfigDatabase())[0].port_enable) << "the row stays as it was";
}

TEST_F(BridgeServiceTest, AnUnreadableHolderStillHoldsThePort) {
  auto service = MakeService();
  service->CreateBridge(BridgeConfig("COM5"), true);
  // No holder is set here, so a check that looked only for the holder's name would take the port
  // for free.
  bridges.Last()->opened = true;  // held by a process whose path cannot be read
  EXPECT_THROW(service->CreateBridge(BridgeConfig("COM5"), true), BridgeServiceError);
  EXPECT_THROW(service->DeleteBridge(Json{{"PortName", "COM5"}}), BridgeServiceError);
  EXPECT_EQ(bridges.Last()->delete_calls, 0);
}

TEST_F(BridgeServiceTest, DeleteBridgeRemovesBridgePortAndRow) {
  auto service = MakeService();
  // Neither a bridge nor a row exists for COM3, and the answer is still true, so deleting twice
  // does no harm.
  EXPECT_TRUE(service->DeleteBridge(Json{{"PortName", "COM3"}})) << "nothing to delete is no failure";
  service->CreateBridge(BridgeConfig("COM5"), true);
  auto live = bridges.Last();
  EXPECT_TRUE(service->DeleteBridge(Json{{"PortName", "COM5"}}));
  EXPECT_TRUE(live->destroyed);
  EXPECT_FALSE(live->kept_port);
  EXPECT_EQ(BridgeRows(*service), 0);
}

TEST_F(BridgeServiceTest, ADisabledBridgesKeptPortCanStillBeDeleted) {
  auto service = MakeService();
  service->CreateBridge(BridgeConfig("COM5"), true);
  service->CreateBridge(BridgeConfig("COM5", "False"), true);  // frees the bridge, keeps its port
  // Disabling makes no new bridge, so Last() is still the one made by the first call.
  EXPECT_TRUE(bridges.Last()->kept_port);
  EXPECT_TRUE(service->DeleteBridge(Json{{"PortName", "COM5"}}));
  // With no live bridge left to take its port along, the service has to remove the port itself,
  // and removed_ports records that.
  EXPECT_EQ(removed_ports, std::vector<std::string>{"COM5"});
  EXPECT_EQ(BridgeRows(*service), 0);

  // COM6 is disabled from the start and never had a bridge, yet deleting it still tries to remove
  // a port.
  service->CreateBridge(BridgeConfig("COM6", "False"), true);
  remove_result = false;  // an application holds the kept port
  EXPECT_THROW(service->DeleteBridge(Json{{"PortName", "COM6"}}), BridgeServiceError);
  EXPECT_EQ(BridgeRows(*service), 1) << "the row stays while its port could not go";
}

TEST_F(BridgeServiceTest, AFailedDeletionTellsTheCallerAndLeavesBridgeAndRow) {
  auto service = MakeService();
  // The preset has to be in place before CreateBridge, as the bridge made there is the one whose
  // deletion fails. The service then destroys that bridge, makes another from the same
  // configuration and keeps the row, so Count() ends at 2.
  bridges.preset_.delete_result = false;  // the port stays: an application took it meanwhile
  service->CreateBridge(BridgeConfig("COM5"), true);
  auto first = bridges.Last();
  try {
    service->DeleteBridge(Json{{"PortName", "COM5"}});
    FAIL() << "a failed deletion must not answer";
  } catch (const BridgeServiceError& e) {
    EXPECT_EQ(std::string(e.what()), "删除串口 \"COM5\" 出错.");
  }
  EXPECT_EQ(BridgeRows(*service), 1);
  EXPECT_EQ(LogMessages(*service), std::vector<std::string>{"删除串口 \"COM5\" 出错."});
  EXPECT_TRUE(first->destroyed) << "taken out all the same";
  ASSERT_EQ(bridges.Count(), 2u);
  EXPECT_EQ(bridges.Last()->config, BridgeConfig("COM5")) << "made again on the port that stayed";
  EXPECT_EQ(service->GetVirtualPortList(Json())["VirtualPortList"][0]["PortActive"], "True");
}

// The store refuses every change of a bridge row, as a full disk does.
void RefuseBridgeWrites(Database& db, bool refuse) {
  // Temporary triggers belong to this connection and leave the database file alone. ABORT undoes
  // the statement and hands its text to the caller as the error. They fire per row, so a DELETE
  // that matches no row would still succeed.
  for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
    if (refuse)
      db.Execute(fmt::format("CREATE TEMP TRIGGER Refuse{0} BEFORE {0} ON Bridge "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                             change));
    else
      db.Execute(fmt::format("DROP TRIGGER temp.Refuse{}", change));
  }
}

TEST_F(BridgeServiceTest, AChangeTheStoreRefusesLeavesTheLiveBridgeAndTheRowAsTheyWere) {
  auto service = MakeService();
  service->CreateBridge(BridgeConfig("COM5"), true);
  auto live = bridges.Last();
  RefuseBridgeWrites(service->ConfigDatabase(), true);
  Json changed = BridgeConfig("COM5");
  changed["PacketForwarding"] = Json{{"PacketSize", "100"}};
  // Replacing, disabling and deleting each take their own path to the store, and each has to fail
  // there before it touches the bridge.
  const std::function<void()> refused[] = {[&] { service->CreateBridge(changed, true); },
                                           [&] { service->CreateBridge(BridgeConfig("COM5", "False"), true); },
                                           [&] { service->DeleteBridge(Json{{"PortName", "COM5"}}); }};
  for (const auto& call : refused) {
    try {
      call();
      ADD_FAILURE() << "a refused change must not answer";
    } catch (const std::exception& e) {
      // The text is checked so that a call failing for some other reason does not pass for a
      // refused write.
      EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(live->destroyed);
  EXPECT_EQ(live->delete_calls, 0);
  // Still 1 after three refused calls: the live bridge was not even freed and made again.
  EXPECT_EQ(bridges.Count(), 1u);
  EXPECT_EQ(Json::parse(storage::ListBridges(service->ConfigDatabase()).at(0).configs), BridgeConfig("COM5"));

  RefuseBridgeWrites(service->ConfigDatabase(), false);
  EXPECT_TRUE(service->DeleteBridge(Json{{"PortName", "COM5"}}));
  EXPECT_TRUE(live->destroyed);
}

// A bridge that cannot be made answers an error; the stored configuration
// stays what it was, so that the next start does not make what was refused.
TEST_F(BridgeServiceTest, ABridgeThatCannotBeMadeLeavesTheStoredConfigurationAsItWas) {
  auto service = MakeService();
  // Only the next attempt fails. Nothing was stored for COM5 before, so "as it was" means no row.
  bridges.FailNext(1);
  EXPECT_THROW(service->CreateBridge(BridgeConfig("COM5"), true), std::runtime_error);
  EXPECT_EQ(BridgeRows(*service), 0);

  service->CreateBridge(BridgeConfig("COM6"), true);
  auto old = bridges.Last();
  Json changed = BridgeConfig("com6");
  changed["WorkMode"] = "Unknown";
  // By now the old bridge has to give way before the new one is tried. One failure is used up by
  // the replacement, so making the old bridge again succeeds.
  bridges.FailNext(1);
  EXPECT_THROW(service->CreateBridge(changed, true), std::runtime_error);
  const auto rows = storage::ListBridges(service->ConfigDatabase());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port_name, "COM6");
  EXPECT_EQ(Json::parse(rows[0].configs), BridgeConfig("COM6"));
  EXPECT_TRUE(old->destroyed) << "freed for its replacement";
  // Four attempts, two counted: COM5 and the changed com6 failed, COM6 was made at first and again
  // afterwards.
  ASSERT_EQ(bridges.Count(), 2u);
  EXPECT_EQ(bridges.Last()->config, BridgeConfig("COM6")) << "the bridge that ran is made again";
  EXPECT_EQ(service->GetVirtualPortList(Json())["VirtualPortList"][0]["PortActive"], "True");
}

TEST_F(BridgeServiceTest, ABridgeThatIsNotFreeYetIsDestroyedLater) {
  auto service = MakeService();
  bridges.preset_.can_free_after = 12;
  service->CreateBridge(BridgeConfig("COM5"), true);
  auto live = bridges.Last();
  // The caller gets true without waiting for the bridge to be freed; the delay shows only in the
  // bridge's log, and the destruction follows in the background.
  EXPECT_TRUE(service->DeleteBridge(Json{{"PortName", "COM5"}}));
  EXPECT_EQ(live->log_messages, std::vector<std::string>{"TBridgeService.DeleteBridge|Error|Can not free."});
  EXPECT_TRUE(WaitUntil([&] { return live->destroyed; }));
}

// The service's flag has to be true exactly while some live bridge is monitored, so stopping one,
// deleting one and stopping all of them are each tried.
TEST_F(BridgeServiceTest, MonitoringFlagFollowsTheBridgesRealState) {
  auto service = MakeService();
  EXPECT_TRUE(service->StartBridgeMonitoring(Json{{"PortName", "COM9"}}));
  EXPECT_FALSE(service->BridgeMonitoring()) << "no live bridge: nothing changes";
  service->CreateBridge(BridgeConfig("COM1"), true);
  service->CreateBridge(BridgeConfig("COM2"), true);
  service->StartBridgeMonitoring(Json{{"PortName", "COM1"}});
  service->StartBridgeMonitoring(Json{{"PortName", "com2"}});
  service->StopBridgeMonitoring(Json{{"PortName", "COM1"}});
  EXPECT_TRUE(service->BridgeMonitoring()) << "COM2 is still monitored";
  service->DeleteBridge(Json{{"PortName", "COM2"}});
  EXPECT_FALSE(service->BridgeMonitoring()) << "the monitored bridge is gone";
  service->StartBridgeMonitoring(Json{{"PortName", "COM1"}});
  service->StopAllBridgeMonitoring();
  EXPECT_FALSE(service->BridgeMonitoring());
  // Made() is in order of making, so entry 0 is COM1: the bridge itself must have stopped, not
  // just the service's flag.
  EXPECT_FALSE(bridges.Made()[0].second->monitoring);
}

TEST_F(BridgeServiceTest, VirtualPortListCarriesLiveState) {
  auto service = MakeService();
  bridges.preset_.clients = {{"dev.example", 4001, true}};
  Json stale = BridgeConfig("COM10");
  stale["PortActive"] = "True";
  service->CreateBridge(stale, false);
  storage::SaveBridge(service->ConfigDatabase(), "COM10", true, stale.dump());
  service->CreateBridge(BridgeConfig("COM9"), true);
  storage::SaveBridge(service->ConfigDatabase(), "COM11", false, "not json");
  // Takes away both the live COM10 bridge and its row. Saving the row again straight into the
  // store leaves an enabled port without a bridge, whose stored PortActive still claims "True".
  service->DeleteBridge(Json{{"PortName", "COM10"}});
  storage::SaveBridge(service->ConfigDatabase(), "COM10", true, stale.dump());

  const Json list = service->GetVirtualPortList(Json())["VirtualPortList"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["PortName"], "COM9");
  EXPECT_EQ(list[0]["PortActive"], "True");
  EXPECT_EQ(list[0]["TCPClients"][0]["Connected"], "True") << "host compared without case";
  EXPECT_EQ(list[1]["PortName"], "COM10");
  EXPECT_EQ(list[1]["PortActive"], "False") << "a stored PortActive never counts";
  EXPECT_FALSE(list[1]["TCPClients"][0].contains("Connected"));
  // The text stored for COM11 cannot be parsed, so its entry is built from the row's own columns
  // instead of being dropped. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(list[2], (Json{{"PortName", "COM11"}, {"PortEnable", "False"}, {"PortActive", "False"}}));
}

TEST_F(BridgeServiceTest, PortListsAreSortedAndRealOnesLeaveOutTheVirtual) {
  // Mixed case and out of order on purpose: numbers sort by value, so com5 comes before COM10, and
  // the virtual "COM5" must still remove "com5" from the real ports.
  machine_ports = {"ttyS0", "COM10", "com5", "COM1"};
  virtual_ports = {"COM5"};
  auto service = MakeService();
  const Json all = service->GetAllPortList()["AllPortList"];
  EXPECT_EQ(all, Json::parse(R"([{"PortName":"COM1"},{"PortName":"com5"},{"PortName":"COM10"},{"PortName":"ttyS0"}])"));
  const Json real = service->GetRealPortList(Json())["RealPortList"];
  EXPECT_EQ(real, Json::parse(R"([{"PortName":"COM1"},{"PortName":"COM10"},{"PortName":"ttyS0"}])"));
}

}  // namespace
}  // namespace pv
