#include <gtest/gtest.h>

#include "BridgeService.h"
#include "Database.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::FakeBridge;
using testsupport::ServiceFixture;
using testsupport::WaitUntil;

class ServiceLifecycleTest : public ::testing::Test, public ServiceFixture {
 protected:
  // Both settings belong to the process, not to a service, and would carry over into the next
  // test; one below relies on finding 3000.
  void TearDown() override {
    SetTaskMaxWaitFor(3000);
    SetActiveDataQueueMgr(false);
  }
  // Each call takes a new host from the same fixture, so services made one after another in a test
  // share its directory and recorded lists.
  std::unique_ptr<TBridgeService> MakeService() { return std::make_unique<TBridgeService>(Host()); }
  // Writes the text straight to the database, past the checks of SetBridgeServiceProperties, so a
  // start can be tested with values that method would refuse.
  void SaveProperties(const std::string& text) {
    auto db = storage::MakeConfigDatabase(dir.Path());
    storage::WriteConfigs(*db, "BridgeService", text);
  }
  // The enabled state is stored twice, as the row's own value and inside the configuration text,
  // and the two are kept equal here.
  void SaveBridge(const std::string& name, bool enable) {
    auto db = storage::MakeConfigDatabase(dir.Path());
    const Json config{{"PortName", name}, {"PortEnable", enable ? "True" : "False"}};
    storage::SaveBridge(*db, name, enable, config.dump());
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(protocol->mutex);
    return protocol->calls;
  }
};

TEST_F(ServiceLifecycleTest, StartWithoutPropertiesUsesTheDefaults) {
  auto service = MakeService();
  // The defaults are there before the start. They name no ServicePort; 40808 shows only as the
  // port actually used.
  EXPECT_EQ(service->GetBridgeServiceProperties(Json()),
            (Json{{"ServiceName", "BridgeService"}, {"DisplayName", "Bridge Services"}, {"Description", ""}}));
  service->Start();
  EXPECT_EQ(protocol->port, 40808);
  // With nothing stored the command library still gets a default binding, while the port library
  // gets an empty object. Comparing whole lists also shows that each was initialised exactly once.
  EXPECT_EQ(scoutcmd_inits, std::vector<std::string>{R"({"Bindings":[{"IP":"192.0.2.7","Port":"65534"}]})"});
  EXPECT_EQ(portlink_inits, std::vector<std::string>{"{}"});
  const auto lines = EventTexts();
  ASSERT_EQ(lines.size(), 3u);
  // The measured time varies, so only the text around it is checked.
  EXPECT_TRUE(lines[0].starts_with("Start, Used: ") && lines[0].ends_with(" ms, Init Ports: False.")) << lines[0];
  EXPECT_EQ(lines[1], "Start, Service Port: 40808.");
  EXPECT_EQ(lines[2], "Start, Service Browser Active: True.");
}

TEST_F(ServiceLifecycleTest, ServicePortOutsideTheRangeOrNotANumberFallsBackToTheDefault) {
  struct Case {
    const char* properties;
    // The port expected after the start: 1 is the lowest one taken, and decimal text such as
    // "40900" counts as a number.
    int port;
  } cases[] = {{R"({"ServicePort":"abc"})", 40808}, {R"({"ServicePort":0})", 40808},
               {R"({"ServicePort":70000})", 40808}, {R"({"ServicePort":"-5"})", 40808},
               {R"({"ServicePort":"40900"})", 40900}, {R"({"ServicePort":1})", 1}};
  for (const auto& c : cases) {
    SaveProperties(c.properties);
    protocol->started = false;
    auto service = MakeService();
    service->Start();
    EXPECT_EQ(protocol->port, c.port) << c.properties;
  }
}

TEST_F(ServiceLifecycleTest, TakenPortIsReportedOnceAndTheNextFreeOneIsUsed) {
  // The search goes upwards from the configured port: 40808 and 40809 are taken, so 40810 is used.
  ports_in_use = {40808, 40809};
  auto service = MakeService();
  service->Start();
  EXPECT_EQ(protocol->port, 40810);
  const auto lines = EventTexts();
  // The text says that port 40808 is already taken by another program.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "端口\"40808\"已被其他程序占用"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Start, Service Port: 40810."), 1);
}

TEST_F(ServiceLifecycleTest, PortSearchStopsAt65535) {
  SaveProperties(R"({"ServicePort":65534})");
  ports_in_use = {65534, 65535};
  protocol->fail_listen = true;
  auto service = MakeService();
  EXPECT_THROW(service->Start(), std::runtime_error) << "no free port: listening fails and ends the start";
  EXPECT_EQ(Calls(), std::vector<std::string>{"StartServer 65534"}) << "no port past 65535, none wrapped to 0";
  EXPECT_EQ(EventTexts().back(), "Start, Service Port: 65534 (not listening).") << "the port that was tried";
}

TEST_F(ServiceLifecycleTest, RefusedPropertiesChangeNothing) {
  auto service = MakeService();
  // An accepted change before the refused ones. It leaves a value that must survive them and
  // accounts for the single initialisation counted at the end.
  service->SetBridgeServiceProperties(Json{{"Kept", "yes"}});
  // Arguments that are no object, blocks of the wrong type, and numbers out of range, fractional
  // or not numeric at all. A key present with null is refused too, not treated as absent.
  const Json refused[] = {Json(),
                          Json::array(),
                          Json{{"Scoutcmd", "x"}},
                          Json{{"ThreadParams", 1}},
                          Json{{"PortlinkPublicParams", Json::array()}},
                          Json{{"Scoutcmd", {{"Bindings", Json::object()}}}},
                          Json{{"ServicePort", 1e308}},
                          Json{{"ServicePort", 0}},
                          Json{{"ServicePort", 65536}},
                          Json{{"ServicePort", -1}},
                          Json{{"ServicePort", 40808.5}},
                          Json{{"ServicePort", "40808x"}},
                          Json{{"ServicePort", ""}},
                          Json{{"ServicePort", true}},
                          Json{{"ServicePort", nullptr}},
                          Json{{"ServicePort", Json::array({40808})}},
                          Json{{"Scoutcmd", {{"DefaultPort", 70000}}}},
                          Json{{"Scoutcmd", {{"DevicePort", -5}}}},
                          Json{{"Scoutcmd", {{"Bindings", {{{"IP", "10.0.0.1"}, {"Port", "0"}}}}}}},
                          Json{{"ThreadParams", {{"TaskMaxWaitFor", 1e10}}}},
                          Json{{"ThreadParams", {{"TaskMaxWaitFor", "many"}}}}};
  for (const Json& arg : refused) EXPECT_THROW(service->SetBridgeServiceProperties(arg), BridgeServiceError) << arg;
  EXPECT_EQ(service->GetBridgeServiceProperties(Json())["Kept"], "yes");
  EXPECT_EQ(scoutcmd_inits.size(), 1u);
  std::string message;
  try {
    service->SetBridgeServiceProperties(Json{{"ServicePort", 1e308}});
  } catch (const BridgeServiceError& e) {
    message = e.what();
  }
  // The message names the key, the allowed range and the value as JSON prints it, so 1e308 appears
  // as 1e+308.
  EXPECT_EQ(message, "\"ServicePort\" must be an integer from 1 to 65535, not 1e+308");
}

TEST_F(ServiceLifecycleTest, NumericPropertiesAreTakenAsNumbersOrTheirDecimalText) {
  auto service = MakeService();
  // The counterpart of the refused list: 41000.0 is whole and passes where 40808.5 does not, and
  // DefaultPort may be 0 although ServicePort may not.
  const Json accepted[] = {Json{{"ServicePort", 1}},
                           Json{{"ServicePort", 65535}},
                           Json{{"ServicePort", "41000"}},
                           Json{{"ServicePort", 41000.0}},
                           Json{{"Scoutcmd", {{"DefaultPort", 0}, {"DevicePort", "65533"}}}},
                           Json{{"Scoutcmd", {{"Bindings", {{{"IP", "10.0.0.1"}, {"Port", "65534"}}}}}}},
                           Json{{"ThreadParams", {{"TaskMaxWaitFor", "5000"}}}}};
  for (const Json& arg : accepted) EXPECT_TRUE(service->SetBridgeServiceProperties(arg)) << arg;
  // Set by the last entry, which gives the number as text.
  EXPECT_EQ(GetTaskMaxWaitFor(), 5000);
}

TEST_F(ServiceLifecycleTest, NewPropertiesAreStoredAndAppliedButTheServerKeepsItsPort) {
  auto service = MakeService();
  service->Start();
  const Json props{{"ServicePort", 41000},
                   {"Scoutcmd", {{"DefaultPort", 65000}}},
                   {"ThreadParams", {{"TaskMaxWaitFor", 5000}, {"ActiveDataQueueMgr", "True"}}},
                   {"PortlinkPublicParams", {{"EnabledSystem_SNDBUF_RCVBUF", true}}}};
  EXPECT_TRUE(service->SetBridgeServiceProperties(props));
  // The new port is stored, but the running server is not moved: the protocol still has 40808.
  EXPECT_EQ(service->GetBridgeServiceProperties(Json())["ServicePort"], 41000);
  EXPECT_EQ(protocol->port, 40808);
  EXPECT_FALSE(service->GetBridgeServiceProperties(Json())["Scoutcmd"].contains("Bindings"))
      << "the default binding is only what the library gets";
  // The default binding is added after the caller's own keys, in what is handed to the library and
  // not in the stored properties.
  EXPECT_EQ(scoutcmd_inits.back(), R"({"DefaultPort":65000,"Bindings":[{"IP":"192.0.2.7","Port":"65534"}]})");
  // The port library gets only these two blocks; ServicePort and Scoutcmd are left out.
  EXPECT_EQ(portlink_inits.back(),
            R"({"ThreadParams":{"TaskMaxWaitFor":5000,"ActiveDataQueueMgr":"True"},)"
            R"("PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}})");
  EXPECT_EQ(GetTaskMaxWaitFor(), 5000);
  EXPECT_TRUE(GetActiveDataQueueMgr());

  // The call itself succeeds, but 1000 is below the minimum and the earlier 5000 stays.
  // ActiveDataQueueMgr is missing from the new block, which turns it off.
  service->SetBridgeServiceProperties(Json{{"ThreadParams", {{"TaskMaxWaitFor", 1000}}}});
  EXPECT_EQ(GetTaskMaxWaitFor(), 5000) << "values below 3000 are refused";
  EXPECT_FALSE(GetActiveDataQueueMgr());
}

TEST_F(ServiceLifecycleTest, StartRecreatesSavedBridgesInTwoPasses) {
  // Saved with COM10 first on purpose: the start takes COM1 before it, so the order is not that of
  // saving.
  SaveBridge("COM10", true);
  SaveBridge("COM1", true);
  SaveBridge("COM2", false);
  bridges.FailNext(1);  // COM1 comes first and fails once
  auto service = MakeService();
  service->Start();
  const auto made = bridges.Made();
  ASSERT_EQ(made.size(), 2u);
  // COM1 fails in the first pass while COM10 is made; the second pass then makes COM1, hence this
  // order.
  EXPECT_EQ(made[0].first, "COM10");
  EXPECT_EQ(made[1].first, "COM1");
  const auto lines = EventTexts();
  // A failed attempt logs the name with its reason, a successful second one the name alone.
  EXPECT_EQ(lines[0], "PortName:COM1, Error:port cannot be made");
  EXPECT_EQ(lines[1], "PortName:COM1");
  EXPECT_TRUE(lines[2].ends_with("Init Ports: False.")) << "the disabled bridge stays behind";
}

// A port that cannot be made at the start (its folder on a full disk) is not
// left absent while the service runs: it is tried again until it is made.
TEST_F(ServiceLifecycleTest, AStoredBridgeThatCannotBeMadeAtTheStartIsRetriedUntilItIs) {
  SaveBridge("COM1", true);
  SaveBridge("COM2", true);
  SaveBridge("COM3", false);
  // Two enabled bridges times four attempts makes 8 failures, so the third round after the start
  // is the first to succeed.
  bridges.FailNext(8);  // both passes of the start and two rounds after it, for COM1 and COM2
  auto service = MakeService();
  service->Start();
  // The two calls are the start of the server and of the service browser; neither waits for the
  // missing ports.
  EXPECT_EQ(Calls().size(), 2u) << "the service runs meanwhile";
  ASSERT_TRUE(WaitUntil([&] { return bridges.Count() == 2; }));
  const auto made = bridges.Made();
  EXPECT_EQ(made[0].first, "COM1");
  EXPECT_EQ(made[1].first, "COM2");
  // The list holds disabled bridges as well, so COM3 is at index 2 although it was never made.
  const Json list = service->GetVirtualPortList(Json())["VirtualPortList"];
  EXPECT_EQ(list[0]["PortActive"], "True");
  EXPECT_EQ(list[1]["PortActive"], "True");
  EXPECT_EQ(list[2]["PortActive"], "False") << "a disabled bridge is not made";
  const auto lines = EventTexts();
  for (const std::string name : {"COM1", "COM2"}) {
    // The two passes and the first round; the second round's same reason is not repeated.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PortName:" + name + ", Error:port cannot be made"), 3) << name;
    // The bare name is logged once, when the port is finally made; std::count compares whole
    // lines, so the error lines do not match.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PortName:" + name), 1) << name;
  }
}

// "Bindings":[1,"x"] and the like, which the device command library refuses
// as a whole, change nothing: neither the stored properties nor the others.
TEST_F(ServiceLifecycleTest, PropertiesTheDeviceLibraryRefusesAreNeitherStoredNorApplied) {
  auto service = MakeService();
  service->Start();
  service->SetBridgeServiceProperties(Json{{"Kept", "yes"}});
  // Counted after the start and the accepted change, both of which may initialise the library;
  // only growth past this point would mean that the refused change was applied.
  const size_t portlink_inits_before = portlink_inits.size();
  scoutcmd_refusal = "Each element of \"Bindings\" must be an object with \"IP\" and \"Port\"";
  try {
    service->SetBridgeServiceProperties(
        Json{{"Scoutcmd", {{"Bindings", Json::array({1, "x"})}}}, {"ThreadParams", {{"TaskMaxWaitFor", 5000}}}});
    FAIL() << "the refusal must reach the caller";
  } catch (const BridgeServiceError& e) {
    EXPECT_EQ(std::string(e.what()), scoutcmd_refusal);
  }
  EXPECT_EQ(service->GetBridgeServiceProperties(Json())["Kept"], "yes");
  // The ThreadParams in the same call were valid, yet 5000 was not applied: a refusal by the
  // library keeps the whole change out, not just its own block.
  EXPECT_EQ(GetTaskMaxWaitFor(), 3000);
  EXPECT_EQ(portlink_inits.size(), portlink_inits_before);
}

// Unlike a change made by a caller, stored settings that are refused must not keep the service
// from starting: the refusal is logged and the rest is applied.
TEST_F(ServiceLifecycleTest, AStoredScoutcmdBlockTheLibraryRefusesIsReportedAndTheStartGoesOn) {
  SaveProperties(R"({"Scoutcmd":{"Bindings":[1,"x"]},"ThreadParams":{"TaskMaxWaitFor":5000}})");
  scoutcmd_refusal = "refused";
  auto service = MakeService();
  service->Start();
  EXPECT_TRUE(protocol->started);
  EXPECT_EQ(GetTaskMaxWaitFor(), 5000) << "the other settings apply";
  const auto lines = EventTexts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Start, Scoutcmd settings refused: refused"), lines.end());
}

TEST_F(ServiceLifecycleTest, StopGoesOnPastAFailedStepAndLosesNoRecord) {
  SaveBridge("COM1", true);
  auto service = MakeService();
  service->Start();
  // The browser's stop throws; StopServer must still follow it, and the error must reach the event
  // log.
  protocol->fail_browser_stop = true;
  for (int i = 0; i < 100; ++i) service->Records().AddLog("Test", "Information", "queued before stop");
  service->Stop();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StartServer 40808", "StartServiceBrowser", "StopServiceBrowser",
                                               "StopServer"}));
  EXPECT_TRUE(bridges.Last()->terminated);
  // Stopping terminates a bridge but does not free it; that happens when the service object is
  // destroyed.
  EXPECT_FALSE(bridges.Last()->destroyed) << "terminated bridges stay until the module goes";
  const auto lines = EventTexts();
  EXPECT_EQ(lines.back(), "Stop");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stop Service Error:service browser: browser stuck"), lines.end());
  // 100 records from the loop plus the stop record make 101; the start stores none of its own.
  EXPECT_EQ(service->LogDatabase().Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 101)
      << "every queued record and the stop record are stored";
  // The highest rowid is the last record stored, so the stop record comes after everything that
  // was queued.
  const auto last = service->LogDatabase().Query("SELECT LogContents FROM Log ORDER BY rowid DESC LIMIT 1");
  EXPECT_TRUE(Json::parse(last[0].Text("LogContents"))["Data"]["Message"].get<std::string>().starts_with("Service Stop:"));
}

TEST_F(ServiceLifecycleTest, APropertyChangeDuringTheStopIsRefusedAndRestartsNothing) {
  auto service = MakeService();
  service->Start();
  std::string refusal;
  protocol->while_stopping = [&] {
    try {
      service->SetBridgeServiceProperties(Json{{"ServicePort", 41000}});
    } catch (const BridgeServiceError& e) {
      refusal = e.what();
    }
  };
  service->Stop();
  protocol->while_stopping = nullptr;
  EXPECT_EQ(refusal, "the service is stopping");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StartServer 40808", "StartServiceBrowser", "StopServiceBrowser",
                                               "StopServer"}))
      << "the server is not started again behind the stop";
  EXPECT_FALSE(service->GetBridgeServiceProperties(Json()).contains("ServicePort")) << "nothing was stored";
  EXPECT_EQ(scoutcmd_inits.size(), 1u) << "nothing was applied";
  EXPECT_EQ(EventTexts().back(), "Stop");
  EXPECT_EQ(service->LogDatabase().Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 1)
      << "the stop record is stored";
}

TEST_F(ServiceLifecycleTest, DestroyStopsClientsFreesBridgesDrainsRecordsThenFreesTheProtocol) {
  // Stands for one connected client, so that records are pushed.
  protocol->connections = 1;
  auto service = MakeService();
  EXPECT_EQ(GetGlobalBridgeService(), service.get());
  service->Start();
  service->CreateBridge(Json{{"PortName", "COM1"}, {"PortEnable", true}}, false);
  // Taken before the destruction, so that its `destroyed` flag can still be read afterwards.
  auto bridge = bridges.Last();
  for (int i = 0; i < 50; ++i) service->Records().BridgeOnTrap(Json{{"Event", "E"}});
  // There is no Stop() before this, so the destructor has to do the stopping itself.
  service.reset();
  EXPECT_EQ(GetGlobalBridgeService(), nullptr);
  EXPECT_TRUE(bridge->destroyed);
  EXPECT_TRUE(protocol->destroyed);
  EXPECT_EQ(Calls().back(), "destroy");
  // The browser's stop is third from the end and "destroy" is last, so the protocol is freed only
  // after it has been stopped.
  EXPECT_EQ(Calls()[Calls().size() - 3], "StopServiceBrowser");
  EXPECT_EQ(Pushed().size(), 50u) << "records queued before the end still reach a live protocol";
  EXPECT_EQ(EventTexts().back(), "Destroy");
}

TEST_F(ServiceLifecycleTest, AModuleThatCannotBeMadeLeavesNoGlobalReference) {
  ServiceHost host = Host();
  // The failure comes from inside the constructor. No destructor runs for an object whose
  // constructor throws, so the global reference has to be cleared on that path as well.
  host.components.make_protocol = [](IBridgeService&) -> std::unique_ptr<IManagementProtocol> {
    throw std::runtime_error("secret file unreadable");
  };
  EXPECT_THROW(TBridgeService{std::move(host)}, std::runtime_error);
  EXPECT_EQ(GetGlobalBridgeService(), nullptr);
}

// Port line events become monitoring records only while the port is monitored.
class PortEventTest : public ServiceLifecycleTest {};

TEST_F(PortEventTest, EachLineEventHasItsMessage) {
  protocol->connections = 1;
  auto service = MakeService();
  service->CreateBridge(Json{{"PortName", "COM4"}, {"PortEnable", true}}, false);
  service->StartBridgeMonitoring(Json{{"PortName", "COM4"}});
  // The events need a bridge as their source; this one shares the state of the bridge the service
  // made, under the same port name.
  FakeBridge bridge("COM4", bridges.Last());
  // The first case expects the word for "open", with this state set and the event's flag false.
  bridges.Last()->opened = true;
  struct Case {
    std::function<void()> fire;
    const char* event;
    const char* message;
  } cases[] = {
      {[&] { service->BridgeOnOpenClose(bridge, false); }, "OnOpenClose", "打开"},
      {[&] { service->BridgeOnBaudRate(bridge, 115200); }, "OnBaudRate", "Baudrate:115200"},
      {[&] { service->BridgeOnBreak(bridge, false); }, "OnBreak", "Not Break"},
      {[&] { service->BridgeOnDTR(bridge, false); }, "OnDTR", "DTR Disable"},
      {[&] { service->BridgeOnHandflow(bridge, 1, 2, 3, 4); }, "OnHandflow",
       "ControlHandShake:1, FlowReplace:2, XOnLimit:3, XOffLimit:4"},
      {[&] { service->BridgeOnLineControl(bridge, 0, 2, 8); }, "OnLineControl", "StopBits:0, Parity:2, WordLength:8"},
      {[&] { service->BridgeOnRING(bridge, true); }, "OnRING", "Ring"},
      {[&] { service->BridgeOnRTS(bridge, true); }, "OnRTS", "RTS Enable"},
      {[&] { service->BridgeOnSpecialChars(bridge, 26, 0, 0, 0, 17, 19); }, "OnSpecialChars",
       "EofChar:26, ErrorChar:0, BreakChar:0, EventChar:0, XOnChar:17, XOffChar:19"},
      {[&] { service->BridgeOnTimeouts(bridge, 50, 0, 0, 0, -1); }, "OnTimeouts",
       "ReadIntervalTimeout 50, ReadTotalTimeoutMultiplier 0, ReadTotalTimeoutConstant 0, "
       "WriteTotalTimeoutMultiplier 0, WriteTotalTimeoutConstant -1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    cases[i].fire();
    // Records arrive in the background, so each must be there before the next event fires; that
    // way index i belongs to case i.
    ASSERT_TRUE(WaitUntil([&] { return Pushed().size() == i + 1; })) << cases[i].event;
    const Json record = Pushed()[i].record;
    EXPECT_EQ(record["Event"], cases[i].event);
    EXPECT_EQ(record["DataClass"], "BridgeMonitoring");
    EXPECT_EQ(record["Data"]["Message"], cases[i].message) << cases[i].event;
    // Checks the keys and their order; the three time values change from run to run, so only their
    // names are compared.
    std::vector<std::string> keys;
    for (auto& [key, value] : record["Data"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"DateTime", "Date", "Time", "PortName", "Type", "Message"}));
    EXPECT_EQ(record["Data"]["PortName"], "COM4");
    EXPECT_EQ(record["Data"]["Type"], "Status");
  }
}

TEST_F(PortEventTest, UnmonitoredPortMakesNoRecord) {
  protocol->connections = 1;
  auto service = MakeService();
  service->CreateBridge(Json{{"PortName", "COM4"}, {"PortEnable", true}}, false);
  service->CreateBridge(Json{{"PortName", "COM5"}, {"PortEnable", true}}, false);
  service->StartBridgeMonitoring(Json{{"PortName", "COM5"}});  // monitoring is on in the service
  // Made() lists bridges in the order of creation: index 0 is COM4, index 1 is COM5.
  FakeBridge quiet("COM4", bridges.Made()[0].second);
  service->BridgeOnDTR(quiet, true);
  service->BridgeOnOpenClose(quiet, true);
  service->BridgeOnBaudRate(quiet, 9600);
  FakeBridge loud("COM5", bridges.Made()[1].second);
  // Fired last on purpose: once this record has arrived and the queue is drained, anything the
  // quiet port had queued before it would have arrived too.
  service->BridgeOnDTR(loud, true);
  ASSERT_TRUE(WaitUntil([&] { return !Pushed().empty(); }));
  ASSERT_TRUE(service->Records().Drain(std::chrono::seconds(10)));
  ASSERT_EQ(Pushed().size(), 1u);
  EXPECT_EQ(Pushed()[0].record["Data"]["PortName"], "COM5");
}

}  // namespace
}  // namespace pv
