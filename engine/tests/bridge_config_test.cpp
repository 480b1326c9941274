// The bridge configuration: required keys, defaults, check order, messages, and
// the JSON that each network client hands to the socket library.
#include <gtest/gtest.h>

#include "EngineFakes.h"

namespace pv::test {
namespace {

// Builds a bridge from the configuration on a fixture of its own and returns the text of the
// exception that stops it. An empty string means that creation went through. The bridge itself is
// dropped at once.
std::string CreationError(const Json& config) {
  BridgeFixture f;
  try {
    f.Make(config);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each case takes a valid configuration with one client, damages it and compares the whole
// message, so a changed word or a wrong element index fails too.
TEST(BridgeConfig, RefusedConfigurationsNameTheirFault) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  // The third case lacks two keys and expects only the work mode's message, which pins the order
  // of the checks. The port cases tell two faults apart: "abc" does not convert at all, while
  // "70000" converts and then exceeds 65535.
  const std::vector<Case> cases = {
      {"no work mode", [](Json& c) { c.erase("WorkMode"); }, "缺少工作模式参数."},
      {"unknown work mode", [](Json& c) { c["WorkMode"] = "Serial"; }, "工作模式参数不对."},
      {"work mode checked first", [](Json& c) { c.erase("WorkMode"); c.erase("StrictBaudrate"); }, "缺少工作模式参数."},
      {"no strict baud rate", [](Json& c) { c.erase("StrictBaudrate"); }, "缺少严格波特率参数."},
      {"no client list", [](Json& c) { c.erase("TCPClients"); }, "\"TCPClients\" is missing."},
      {"client list not an array", [](Json& c) { c["TCPClients"] = "x"; }, "\"TCPClients\" is not a JSON array."},
      {"client not an object", [](Json& c) { c["TCPClients"] = Json::array({1}); }, "\"TCPClients\"[0] is not a JSON object."},
      {"client without host", [](Json& c) { c["TCPClients"][0].erase("Host"); }, "\"TCPClients\"[0] lacks \"Host\"."},
      {"client with an empty host", [](Json& c) { c["TCPClients"][0]["Host"] = ""; }, "\"TCPClients\"[0].\"Host\" is empty."},
      {"client without RealCom", [](Json& c) { c["TCPClients"][0].erase("RealCom"); }, "\"TCPClients\"[0] lacks \"RealCom\"."},
      {"port not a number", [](Json& c) { c["TCPClients"][0]["Port"] = "abc"; }, "\"TCPClients\"[0].\"Port\" is not an integer."},
      {"port out of range", [](Json& c) { c["TCPClients"][0]["Port"] = "70000"; }, "\"TCPClients\"[0].\"Port\" 70000 is not a TCP port."},
      {"timeout not a number", [](Json& c) { c["TCPClients"][0]["ConnectTimeout"] = "1s"; },
       "\"TCPClients\"[0].\"ConnectTimeout\" is not an integer."},
      {"forwarding not an object", [](Json& c) { c["PacketForwarding"] = true; }, "\"PacketForwarding\" is not a JSON object."},
  };
  for (const auto& c : cases) {
    // Built anew for every case, because the change edits it in place and would otherwise carry
    // one case's damage into the next.
    Json config = ClientConfig({Client("127.0.0.1", 4001)});
    c.change(config);
    EXPECT_EQ(CreationError(config), c.message) << c.what;
  }
}

// The first client is good and only the second is bad. An OpenExt call for the first would show
// that connections are opened before the whole list has been checked.
TEST(BridgeConfig, ABadElementOpensNoConnectionAtAll) {
  BridgeFixture f;
  Json config = ClientConfig({Client("127.0.0.1", 4001), Client("127.0.0.1", 4002)});
  for (const auto& [key, bad] : {std::pair{"Port", "x"}, std::pair{"Host", ""}}) {
    // Restores the whole element before the next key is damaged. Without this the "x" port of the
    // first pass would still be there when the empty host is tried, and could cause the exception
    // instead.
    config["TCPClients"][1] = Client("127.0.0.1", 4002);
    config["TCPClients"][1][key] = bad;
    EXPECT_THROW(f.Make(config), std::runtime_error) << key;
    // rfind with position 0 tests the start of the text only: it gives 0 for a call that begins
    // with OpenExt and npos for the others.
    for (const auto& call : f.portlink->Calls()) EXPECT_NE(call.rfind("OpenExt", 0), 0u) << call;
  }
}

// The client list is required in TCP client mode only: the other two modes are built here without
// the key. The mode's name is accepted as "udp" in lower case.
TEST(BridgeConfig, WorkModesWithoutClients) {
  for (const char* mode : {"udp", "TCPServer"}) {
    BridgeFixture f;
    Json config = ClientConfig();
    config.erase("TCPClients");
    config["WorkMode"] = mode;
    auto bridge = f.Make(config);
    EXPECT_TRUE(bridge->GetTCPClients().empty());
    EXPECT_TRUE(bridge->CanFree());
    bridge->SetMonitoring(true);  // only the flag
    EXPECT_TRUE(bridge->GetMonitoring());
  }
  // In TCP client mode an empty list is accepted; what is refused is a missing one.
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  EXPECT_EQ(bridge->GetWorkMode(), TBridgeWorkMode::wmTCPClient);
  EXPECT_TRUE(bridge->GetTCPClients().empty());
}

// Values that are absent or cannot be converted fall back instead of failing the creation: size
// 500, idle time 20, wait 0. Text is converted ("64" gives 64, "true" gives true), and a fraction
// is cut, so 2.5 gives 2.
TEST(BridgeConfig, DefaultsAndConversions) {
  struct Case {
    Json extra;
    bool forwarding;
    int size, idle, rx_wait;
  };
  const std::vector<Case> cases = {
      {Json::object(), false, 500, 20, 0},
      {{{"PacketForwarding", {{"EnablePacketForwarding", true}}}}, true, 500, 20, 0},
      {{{"PacketForwarding", {{"EnablePacketForwarding", "true"}, {"PacketDefinitior", {{"PacketSize", "64"}, {"IdleTime", 5}}}}}},
       true, 64, 5, 0},
      {{{"RxCharMaxWait", 2.5}}, false, 500, 20, 2},
      {{{"RxCharMaxWait", "abc"}}, false, 500, 20, 0},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    Json config = ClientConfig();
    // Replaces top-level keys whole; nested objects are not merged with what the configuration
    // held before.
    for (auto& [k, v] : c.extra.items()) config[k] = v;
    auto bridge = f.Make(config);
    EXPECT_EQ(bridge->GetEnablePacketForwarding(), c.forwarding) << c.extra;
    EXPECT_EQ(bridge->GetPacketDefinitior().PacketSize, c.size) << c.extra;
    EXPECT_EQ(bridge->GetPacketDefinitior().IdleTime, c.idle) << c.extra;
    EXPECT_EQ(bridge->GetRxCharMaxWait(), c.rx_wait) << c.extra;
  }
}

TEST(BridgeConfig, OpenSendsEveryValueAsTextUnderTheClientsId) {
  BridgeFixture f;
  Json client = Client("192.0.2.10", 4001, true);
  client["KeepAliveTime"] = "1";  // inside a client: ignored
  Json config = ClientConfig({client});
  // Text that is no number yields the default, "30000" in the expected JSON below, whereas a
  // client's bad "Port" refuses the configuration.
  config["KeepAliveTime"] = "abc";
  config["KeepAliveInterval"] = 250;
  auto bridge = f.Make(config);
  const std::string id = "TCPCLIENT_COM7_192.0.2.10:4001";
  ASSERT_TRUE(f.portlink->Has(id));
  const Json open = f.portlink->Get(id).open;
  const Json expected = Json::parse(R"({"UniqueID":"TCPCLIENT_COM7_192.0.2.10:4001","WorkMode":"TCPClient",
    "IP":"192.0.2.10","Port":"4001","BoundIP":"","RealCom":"True","ConnectTimeout":"0","KeepAliveEnabled":"True",
    "KeepAliveTime":"30000","KeepAliveInterval":"250","DisconnectWhenSerialPortClosed":"False",
    "SerialPortOpened":"False"})");
  // Comparing dumps ignores the line breaks of the literal but still tells the text "4001" from
  // the number 4001.
  EXPECT_EQ(open.dump(), expected.dump());
  // The bridge's trap and log callbacks first, then the client's own three.
  std::vector<std::string> regs;
  // Keeps the name of each registration call and cuts its arguments at the first space. The
  // comparison then checks order and count together.
  for (const auto& call : f.portlink->Calls())
    if (call.rfind("Reg", 0) == 0) regs.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(regs, (std::vector<std::string>{"Regtrap", "Reglog", "Regread", "Regconnected", "Regdisconnected"}));
}

// Clients count as the same when host and port agree, whatever the case of the host: "Host" and
// "host" on 4001 collide, while port 4002 is another client. The bridge is still created, with two
// clients left of three.
TEST(BridgeConfig, ASecondClientOfTheSameDeviceIsRefusedWithALogRecord) {
  BridgeFixture f;
  std::vector<Json> logs;
  TBridgeEnvironment env = f.Env();
  // Set in the environment before Create, since the record about the duplicate arises while the
  // bridge is being built.
  env.on_log = [&](IBridge&, const Json& record) { logs.push_back(record); };
  auto bridge = TBridgeAX::Create(env, "COM9", ClientConfig({Client("Host", 4001), Client("host", 4001),
                                                             Client("host", 4002)}));
  int opens = 0;
  for (const auto& call : f.portlink->Calls()) opens += call.rfind("OpenExt", 0) == 0;
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(bridge->GetTCPClients().size(), 2u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["Event"], "TBridge.Init");
  EXPECT_EQ(logs[0]["Data"]["Message"], "Network client host:4001 is listed twice; the second entry is ignored.");
}

TEST(BridgeConfig, RecordsOfAConnectionThatComesUpAtOnceReachTheHandlersFromTheStart) {
  BridgeFixture f;
  std::vector<Json> traps, logs, monitors;
  TBridgeEnvironment env = f.Env();
  env.on_trap = [&](IBridge&, const Json& record) { traps.push_back(record); };
  env.on_log = [&](IBridge&, const Json& record) { logs.push_back(record); };
  env.on_monitor = [&](IBridge&, const Json& record) { monitors.push_back(record); };
  // Sends records as part of the opening. The checks follow Create without any wait, so handlers
  // attached to the finished bridge would come too late.
  f.portlink->after_open = [&](const std::string& id) {
    f.portlink->SendRecord(id, "trap", R"({"Event":"OnSocketConnect","Data":{"Message":"Connected"}})");
    f.portlink->SendRecord(id, "log", R"({"Event":"TBridgeTCPClient.Receive","Data":{"Message":"started"}})");
  };
  auto bridge = TBridgeAX::Create(env, "COM9", ClientConfig({Client("127.0.0.1", 4001)}));
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0]["Data"]["Message"], "Connected");
  // The record was sent without a port name; the bridge adds it on the way to the handler.
  EXPECT_EQ(traps[0]["Data"]["PortName"], "COM9");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["Data"]["Message"], "started");
  // Monitoring is off: the handler is in place, the socket library is not asked.
  EXPECT_TRUE(monitors.empty());
}

TEST(BridgeConfig, ClientHeldOnlyWhileThePortIsOpen) {
  BridgeFixture f;
  Json client = Client("127.0.0.1", 4001);
  client["DisconnectWhenSerialPortClosed"] = "true";
  auto bridge = f.Make(ClientConfig({client}));
  auto* c = bridge->GetTCPClients()[0];
  EXPECT_TRUE(c->GetClosed());
  // The count is taken before Connected() and compared after it, which shows that a closed client
  // answers false by itself.
  const int asks = f.portlink->connected_asks;
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(f.portlink->connected_asks, asks);  // not asked while closed
  const auto calls = f.portlink->Calls();
  EXPECT_NE(calls.back().find("\"CloseType\":\"Disconnect\""), std::string::npos);

  // Opening the port connects it again; closing disconnects it.
  f.Port().OpenClose(true);
  EXPECT_FALSE(c->GetClosed());
  EXPECT_NE(f.portlink->Calls().back().find("\"SerialPortOpened\":\"True\""), std::string::npos);
  f.Port().OpenClose(false);
  EXPECT_TRUE(c->GetClosed());
}

TEST(BridgeConfig, TriggerCarriesTheClientsOwnId) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4001)}));
  auto& client = *bridge->Clients()[0];
  const std::string id = client.UniqueID();
  struct Case {
    std::string in, out;
  };
  // A missing id is added and a foreign one is replaced. An id that differs only in case counts as
  // the client's own, and its text goes out unchanged.
  const std::vector<Case> cases = {
      {R"({"Bridge":{"Opened":true}})", R"({"Bridge":{"Opened":true},"UniqueID":")" + id + "\"}"},
      {R"({"UniqueID":"other","Bridge":{}})", R"({"Bridge":{},"UniqueID":")" + id + "\"}"},
      {R"({"UniqueID":"tcpclient_com7_127.0.0.1:4001"})", R"({"UniqueID":"tcpclient_com7_127.0.0.1:4001"})"},
  };
  for (const auto& c : cases) {
    client.Trigger(c.in);
    EXPECT_EQ(f.portlink->Calls().back(), "Trigger " + c.out);
  }
  // Valid JSON, but an array has no place for the id, so it is refused with an exception.
  EXPECT_THROW(client.Trigger("[1]"), std::invalid_argument);
}

// Names are matched without regard to case, and digits may carry a leading underscore: "_7" gives
// 7. Unknown values such as "Odd1", "_3" or "fast" give the defaults 0, 0 and 9600 and do not stop
// the creation.
TEST(BridgeConfig, LineKeysOfTheConfiguration) {
  struct Case {
    Json keys;
    // Parity and stop bits are the numeric values of their enums, so "_1_5" is expected as 1 and
    // "_2" as 2.
    int baud, parity, bits, stop;
  };
  const std::vector<Case> cases = {
      {{{"Parity", "even"}, {"Databits", "_7"}, {"StopBits", "_1_5"}, {"BaudRate", "19200"}}, 19200, 2, 7, 1},
      {{{"Parity", "Odd1"}, {"Databits", "8"}, {"StopBits", "_3"}, {"BaudRate", "fast"}}, 9600, 0, 8, 0},
      {{{"Databits", "_8"}, {"StopBits", "_2"}, {"Parity", "SPACE"}}, 9600, 4, 8, 2},
      {Json::object(), 9600, 0, 8, 0},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    Json config = ClientConfig();
    for (auto& [k, v] : c.keys.items()) config[k] = v;
    auto bridge = f.Make(config);
    EXPECT_EQ(bridge->GetBaudrate(), c.baud) << c.keys;
    EXPECT_EQ(static_cast<int>(bridge->GetParity()), c.parity) << c.keys;
    EXPECT_EQ(bridge->GetDatabits(), c.bits) << c.keys;
    EXPECT_EQ(static_cast<int>(bridge->GetStopBits()), c.stop) << c.keys;
  }
}

TEST(BridgeConfig, AttachFailureNamesThePort) {
  BridgeFixture f;
  f.bus->fail = true;
  EXPECT_EQ(CreationError(ClientConfig()), "");  // fixture-local bus is fine
  try {
    f.Make(ClientConfig());
    // Reached only if Make did not throw; without it the test would pass with no exception at all.
    FAIL();
  } catch (const std::exception& e) {
    // The bus's own error text follows the port's name, so both must survive in the message.
    EXPECT_EQ(std::string(e.what()), "绑定串口:COM7 出错. no such bus");
  }
}

}  // namespace
}  // namespace pv::test
