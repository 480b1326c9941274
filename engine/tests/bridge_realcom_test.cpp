// RealCom on the bridge: framing, device reports applied to the port, the
// line-setting commands, and what the port's line events turn into.
#include <gtest/gtest.h>

#include "EngineFakes.h"

namespace pv::test {
namespace {

// The commands the bridge queued, then the settings it queued among the port data.
std::vector<TBytes> Drain(TBridge& bridge) {
  std::vector<TBytes> out;
  TBytes command;
  while (bridge.CommandSendQueue().TryPop(command)) out.push_back(command);
  // Settings travel in the same queue as port data, so this pass keeps only the items that carry
  // one and discards plain data. The result lists commands first and settings second, whatever
  // order they were queued in across the two queues.
  TBridgeTransData item;
  // Popping empties both queues, so a call whose result is ignored serves to clear away what
  // earlier steps queued. The 0x7F put in front gives a setting the same two-byte shape as a
  // command, which Codes checks.
  while (bridge.RxCharQueue().TryPop(item))
    if (item.Setting) out.push_back({0x7F, *item.Setting});
  return out;
}

// Strips the 0x7F lead byte after checking that each command is exactly that byte and one code, so
// the tests can compare bare code lists.
std::vector<uint8_t> Codes(const std::vector<TBytes>& commands) {
  std::vector<uint8_t> codes;
  for (const auto& c : commands) {
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], 0x7F);
    codes.push_back(c[1]);
  }
  return codes;
}

TEST(BridgeRealCom, PackageData) {
  // RealCom data doubles each 0x7F so that it cannot be taken for the lead byte of a command:
  // three bytes become four.
  EXPECT_EQ(TBridge::PackageData(TBytes{0x41, 0x7F, 0x42}, TBridgeDataType::vtRealComData),
            (TBytes{0x41, 0x7F, 0x7F, 0x42}));
  EXPECT_EQ(TBridge::PackageData(TBytes{0x41, 0x7F, 0x42}, TBridgeDataType::vtData), (TBytes{0x41, 0x7F, 0x42}));
  // A command passes unchanged, because its 0x7F is the lead byte and must stay single.
  EXPECT_EQ(TBridge::PackageData(TBytes{0x7F, 0x90}, TBridgeDataType::vtRealComCMD), (TBytes{0x7F, 0x90}));
  EXPECT_TRUE(TBridge::PackageData(TBytes{}, TBridgeDataType::vtRealComData).empty());
}

TEST(BridgeRealCom, UnpackageDataAppliesReportsInStreamOrder) {
  struct Case {
    TBytes in, out;
    bool cts;
  };
  // Pairs are read from left to right. 7F 7F 7F 23 is therefore one data byte 7F followed by the
  // report 7F 23, which turns CTS on. Some codes (05, 1C) stay in the output together with their
  // lead byte, while 7F 41 is taken out without touching CTS. A 0x7F at the end with nothing after
  // it is kept as data.
  const std::vector<Case> cases = {
      {{0x7F, 0x7F}, {0x7F}, false},
      {{0x41, 0x7F, 0x23, 0x42}, {0x41, 0x42}, true},
      {{0x7F, 0x05}, {0x7F, 0x05}, false},
      {{0x41, 0x7F}, {0x41, 0x7F}, false},
      {{0x7F, 0x7F, 0x7F, 0x23}, {0x7F}, true},
      {{0x7F, 0x41}, {}, false},
      {{0x7F, 0x1C}, {0x7F, 0x1C}, false},
  };
  // A new bridge for each case keeps the CTS state of one case from leaking into the next.
  for (const auto& c : cases) {
    BridgeFixture f;
    auto bridge = f.Make(ClientConfig());
    EXPECT_EQ(bridge->UnpackageData(c.in, TBridgeDataType::vtRealComData), c.out);
    EXPECT_EQ(bridge->GetCTS(), c.cts);
  }
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  // As plain data the same two bytes are neither removed nor applied.
  EXPECT_EQ(bridge->UnpackageData(TBytes{0x7F, 0x23}, TBridgeDataType::vtData), (TBytes{0x7F, 0x23}));
  EXPECT_FALSE(bridge->GetCTS());
}

TEST(BridgeRealCom, DeviceReportsSetThePort) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  // 57600 baud, 7 data bits, parity Odd, 2 stop bits, DSR on, DCD on, then DSR off.
  bridge->UnpackageData(TBytes{0x7F, 0x38, 0x7F, 0x12, 0x7F, 0x15, 0x7F, 0x1B, 0x7F, 0x27, 0x7F, 0x29, 0x7F, 0x26},
                        TBridgeDataType::vtRealComData);
  EXPECT_EQ(f.Port().baudrate, 57600);
  EXPECT_EQ(f.Port().databits, 7);
  EXPECT_EQ(f.Port().parity, static_cast<int>(TBridgeParity::Odd));
  EXPECT_EQ(f.Port().stop_bits, 2);
  // Both DSR reports were in the one chunk, 7F 27 and later 7F 26, so the last one decides. DCD,
  // set in between, is left alone.
  EXPECT_FALSE(bridge->GetDSR());
  EXPECT_TRUE(bridge->GetDCD());
  // A port that cannot carry an input line keeps reporting it off.
  f.Port().lines_settable = false;
  bridge->UnpackageData(TBytes{0x7F, 0x23}, TBridgeDataType::vtRealComData);
  EXPECT_FALSE(bridge->GetCTS());
}

TEST(BridgeRealCom, CommandsAndQueries) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  int raised = 0;
  bridge->SetOnRxChar([&](IBridge&, const TBytes& data, int32_t count) {
    ++raised;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(data.size(), 2u);
  });
  // None of these three codes is accepted: nothing is queued and OnRxChar is not raised.
  bridge->SendRealComCommand(0x9C);
  bridge->SendRealComCommand(0xC0);
  bridge->SendRealComQuery(0x02);
  EXPECT_TRUE(Drain(*bridge).empty());
  EXPECT_EQ(raised, 0);

  // Monitoring has to be on before the command is sent, as the record is made at that moment.
  bridge->SetMonitoring(true);
  bridge->SendRealComCommand(0xB5);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xB5}));
  ASSERT_EQ(f.Monitors().size(), 1u);
  EXPECT_EQ(f.Monitors()[0]["Event"], "SetRealCom");
  EXPECT_EQ(f.Monitors()[0]["Data"]["Type"], "Command");
  EXPECT_EQ(f.Monitors()[0]["Data"]["Message"], "7F B5");

  bridge->GetRealCom();
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0x00, 0x01}));
  // One for the command B5 and one for each of the two queries: every queued command raises
  // OnRxChar by itself.
  EXPECT_EQ(raised, 3);
}

TEST(BridgeRealCom, SetRealComSendsEveryLineSettingWithDefaultsForUnknownValues) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  f.Port().baudrate = 14400;
  bridge->SetRealCom();
  // The order is baud rate, data bits, parity, stop bits, RTS, DTR, and then 0xAC, which closes
  // both lists in this test. Here 14400 baud gives B9, and the two lines are off, giving A0 and
  // A4.
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xB9, 0x93, 0x98, 0x99, 0xA0, 0xA4, 0xAC}));
  f.Port().baudrate = 300;
  f.Port().databits = 5;
  f.Port().parity = static_cast<int>(TBridgeParity::Mark);
  f.Port().stop_bits = 1;
  f.Port().OpenClose(true);
  // Opening the port queues commands of its own, and so do the line events below. Both are drained
  // so that the last list holds only what SetRealCom sends.
  Drain(*bridge);
  f.Port().Raise([](VirtualPortEvents& e) { e.OnDTR(true), e.OnRTS(true); });
  Drain(*bridge);
  bridge->SetRealCom();
  // 300 baud gives B0, 5 data bits 90, Mark parity 97 and 1 stop bit 9A; RTS and DTR now on give
  // A1 and A5.
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xB0, 0x90, 0x97, 0x9A, 0xA1, 0xA5, 0xAC}));
}

TEST(BridgeRealCom, PortLineEventsBecomeCommandsOnlyWhenChanged) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  std::vector<int> bauds;
  bridge->SetOnBaudRate([&](IBridge&, int32_t b) { bauds.push_back(b); });
  auto raise_baud = [&](int b) { f.Port().Raise([b](VirtualPortEvents& e) { e.OnBaudRate(b); }); };
  raise_baud(14400);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xB9}));
  raise_baud(14400);
  EXPECT_TRUE(Drain(*bridge).empty());
  raise_baud(9600);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xB5}));
  // The handler hears of every event, including the repeated 14400 that queued no command.
  EXPECT_EQ(bauds, (std::vector<int>{14400, 14400, 9600}));

  // After an open the remembered settings are reset: all three line codes go.
  auto raise_line = [&](int stop, int parity, int bits) {
    f.Port().Raise([=](VirtualPortEvents& e) { e.OnLineControl(stop, parity, bits); });
  };
  // Gives the bridge settings to remember before the open.
  raise_line(0, 0, 8);
  Drain(*bridge);
  f.Port().OpenClose(true);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0x00, 0x01}));
  // The arguments are stop bits, parity, data bits, but the codes go out as data bits (92), parity
  // (94), stop bits (9B).
  raise_line(2, 2, 7);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0x92, 0x94, 0x9B}));
  // Only the parity differs from the previous event, so one code goes out. Parity 9 gives 98, the
  // code SetRealCom also sends for an untouched port.
  raise_line(2, 9, 7);
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0x98}));

  f.Port().Raise([](VirtualPortEvents& e) { e.OnDTR(true); });
  f.Port().Raise([](VirtualPortEvents& e) { e.OnRTS(false); });
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0xA5, 0xA0}));
  EXPECT_TRUE(bridge->GetDtr());
  EXPECT_FALSE(bridge->GetRts());
}

TEST(BridgeRealCom, ReceivedChunks) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4001, true), Client("127.0.0.1", 4002)}));
  int net_reads = 0;
  // The handler only counts and takes nothing from the queue, so the chunks stay there for the
  // checks below.
  bridge->SetOnNetRead([&](IBridge&) { ++net_reads; });
  const std::string realcom = "TCPCLIENT_COM7_127.0.0.1:4001";
  const std::string plain = "TCPCLIENT_COM7_127.0.0.1:4002";

  // Port closed: dropped after the commands were applied, OnNetRead still raised.
  f.portlink->Receive(realcom, {0x41, 0x7F, 0x23});
  EXPECT_TRUE(bridge->NetReadQueue().Empty());
  EXPECT_TRUE(bridge->GetCTS());
  EXPECT_EQ(net_reads, 1);

  f.Port().OpenClose(true);
  f.portlink->Receive(realcom, {0x7F, 0x22});  // only a command: nothing queued
  EXPECT_TRUE(bridge->NetReadQueue().Empty());
  EXPECT_FALSE(bridge->GetCTS());
  f.portlink->Receive(realcom, {0x41, 0x7F, 0x7F});
  // This client is not a RealCom one, so its 7F 23 is queued whole as data.
  f.portlink->Receive(plain, {0x7F, 0x23});
  TBridgeTransData chunk;
  ASSERT_TRUE(bridge->NetReadQueue().TryPop(chunk));
  EXPECT_EQ(chunk.Data, (TBytes{0x41, 0x7F}));
  ASSERT_TRUE(bridge->NetReadQueue().TryPop(chunk));
  EXPECT_EQ(chunk.Data, (TBytes{0x7F, 0x23}));
  // One for each of the four receives, including the dropped chunk and the one that held only a
  // command.
  EXPECT_EQ(net_reads, 4);
}

TEST(BridgeRealCom, AConnectQueuesQueriesAndLineSettings) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));  // no RealCom client: queued all the same
  f.portlink->SetUp("TCPCLIENT_COM7_127.0.0.1:4002", true);
  // The two queries of GetRealCom come first, then the seven codes of SetRealCom.
  EXPECT_EQ(Codes(Drain(*bridge)), (std::vector<uint8_t>{0x00, 0x01, 0xB5, 0x93, 0x98, 0x99, 0xA0, 0xA4, 0xAC}));
}

}  // namespace
}  // namespace pv::test
