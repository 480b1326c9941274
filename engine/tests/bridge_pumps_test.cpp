// The worker tasks and the two data pumps on fakes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <future>
#include <map>

#include "EngineFakes.h"
#include "Sanitizers.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

struct PumpFixture : BridgeFixture {
  std::unique_ptr<TBridgeAX> bridge;
  const std::string realcom_id = "TCPCLIENT_COM7_127.0.0.1:4001";
  const std::string plain_id = "TCPCLIENT_COM7_127.0.0.1:4002";

  explicit PumpFixture(Json extra = Json::object()) {
    Json config = ClientConfig({Client("127.0.0.1", 4001, true), Client("127.0.0.1", 4002)});
    for (auto& [k, v] : extra.items()) config[k] = v;
    bridge = Make(config);
    bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
    bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
    portlink->SetUp(realcom_id, true);
    portlink->SetUp(plain_id, true);
    WaitUntil([&] { return portlink->Commands(realcom_id).size() >= 9; });  // the connect's queries and settings
    Port().OpenClose(true);
    // The clients are told of the open (the real socket library delivers
    // nothing before), and the direction is idle again.
    WaitUntil([&] { return ToldOpen(plain_id) && ToldOpen(realcom_id); });
  }
  ~PumpFixture() { bridge.reset(); }

  bool ToldOpen(const std::string& id) {
    const auto timeline = portlink->Timeline(id);
    return std::find(timeline.begin(), timeline.end(), "open") != timeline.end();
  }
  // Everything sent as data to the plain client, joined.
  TBytes PlainData() {
    TBytes all;
    for (const auto& chunk : portlink->Data(plain_id)) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }
};

TBytes Bytes(size_t n, uint8_t value) { return TBytes(n, value); }

TEST(BridgePumps, ForwardingOffSendsEveryChunkToEveryConnectedClient) {
  PumpFixture f;
  f.Port().AppWrites({0x41, 0x7F});
  f.Port().AppWrites({0x42});
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(f.plain_id).size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id), (std::vector<TBytes>{{0x41, 0x7F}, {0x42}}));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(f.realcom_id).size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.realcom_id)[0], (TBytes{0x41, 0x7F, 0x7F}));  // escaped for RealCom
}

TEST(BridgePumps, ReadSizeFollowsTheBaudRateAndIsNeverZero) {
  // A read asks for a tenth of the rate, never more than waits.
  struct Case {
    int baud;
    size_t written, wanted;
  };
  for (const Case c : {Case{9600, 2000, 960}, Case{110, 2000, 11}, Case{0, 2000, 1}, Case{5, 2000, 1},
                       Case{115200, 100, 100}}) {
    PumpFixture f;
    f.Port().baudrate = c.baud;
    f.Port().AppWrites(Bytes(c.written, 1));
    EXPECT_EQ(f.Port().largest_read_request, c.wanted) << c.baud;
  }
}

TEST(BridgePumps, PacketForwardingGathersChunksWithinTheIdleTime) {
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 500}, {"IdleTime", 200}}}}}});
  f.Port().AppWrites(Bytes(10, 1));
  f.Port().AppWrites(Bytes(10, 2));
  f.Port().AppWrites(Bytes(10, 3));
  ASSERT_TRUE(WaitUntil([&] { return !f.portlink->Data(f.plain_id).empty(); }));
  ASSERT_EQ(f.portlink->Data(f.plain_id).size(), 1u);
  EXPECT_EQ(f.portlink->Data(f.plain_id)[0].size(), 30u);
}

TEST(BridgePumps, PacketSizeEndsAPacket) {
  // A chunk is appended to a young packet even past the size; the next one starts a new packet.
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 500}, {"IdleTime", 300}}}}}});
  f.Port().AppWrites(Bytes(499, 1));
  f.Port().AppWrites(Bytes(300, 2));
  f.Port().AppWrites(Bytes(600, 3));
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 1399; }));
  const auto chunks = f.portlink->Data(f.plain_id);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 799u);
  EXPECT_EQ(chunks[1].size(), 600u);
}

TEST(BridgePumps, ZeroIdleTimeSendsEveryChunkAlone) {
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 0}, {"IdleTime", 0}}}}}});
  f.Port().AppWrites(Bytes(10, 1));
  f.Port().AppWrites(Bytes(20, 2));
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 30; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id).size(), 2u);
}

TEST(BridgePumps, CommandsGoFirstAndOnlyToRealComClientsAlsoWhileClosed) {
  PumpFixture f;
  f.Port().OpenClose(false);
  f.bridge->SendRealComCommand(0xB5);
  ASSERT_TRUE(WaitUntil([&] {
    auto commands = f.portlink->Commands(f.realcom_id);
    return !commands.empty() && commands.back() == TBytes{0x7F, 0xB5};
  }));
  EXPECT_TRUE(f.portlink->Commands(f.plain_id).empty());
}

TEST(BridgePumps, PortDataWhileClosedIsReportedLostAndTheEventStillFires) {
  PumpFixture f;
  f.bridge->SetMonitoring(true);
  f.Port().opened = false;
  // Bytes read while the port is not opened are dropped; the event still fires.
  // (The close itself may raise one without data, for its mark.)
  std::vector<TBytes> events;
  f.bridge->SetOnRxChar([&](IBridge&, const TBytes& data, int32_t) {
    if (!data.empty()) events.push_back(data);
  });
  f.Port().OpenClose(false);
  f.Port().AppWrites({1, 2});
  EXPECT_EQ(events, (std::vector<TBytes>{{1, 2}}));
  EXPECT_EQ(f.bridge->RxCharQueue().Bytes(), kControlCost) << "only the close's mark is queued";
  bool recorded = false;
  for (const auto& m : f.Monitors())
    recorded = recorded || (m["Data"]["Type"] == "LostData" && m["Data"]["Message"] == "01 02");
  EXPECT_TRUE(recorded);
}

TEST(BridgePumps, BytesWrittenBeforeACloseAreSentBeforeTheClientsHearOfTheClose) {
  PumpFixture f;
  f.bridge->SetMonitoring(true);
  // The task is caught sending the session's first bytes; more follow, then the close.
  f.portlink->HoldNextWrite();
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {'1'}});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->WriteHeld(); }));
  f.Port().AppWrites({'2'});
  f.Port().OpenClose(false);
  EXPECT_FALSE(f.bridge->GetOpened());
  EXPECT_EQ(f.portlink->Timeline(f.plain_id), (std::vector<std::string>{"open"}));
  f.portlink->ReleaseWrite();
  const std::vector<std::string> expected{"open", "1", "2", "close"};
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Timeline(f.plain_id).size() == expected.size(); }));
  EXPECT_EQ(f.portlink->Timeline(f.plain_id), expected);
  for (const auto& m : f.Monitors()) EXPECT_NE(m["Data"]["Type"], "LostData") << m.dump();
}

// Writers that open, write and close at once: every session's bytes go out once,
// in order, between that session's open and close, also while a slow client
// makes the direction queue up.
TEST(BridgePumps, ShortSessionsKeepTheirBytesInTheirOwnSession) {
  PumpFixture f;
  f.Port().OpenClose(false);
  std::vector<std::string> expected{"open", "close"};
  for (int i = 0; i < 200; ++i) {
    // Every tenth session finds the client refusing for a moment: a backlog.
    if (i % 10 == 0) f.portlink->SetRefuses(f.plain_id, true);
    const std::string line = "S" + std::to_string(i) + "\n";
    f.Port().OpenClose(true);
    f.Port().AppWrites(TBytes(line.begin(), line.end()));
    f.Port().OpenClose(false);
    if (i % 10 == 0) f.portlink->SetRefuses(f.plain_id, false);
    expected.insert(expected.end(), {"open", line, "close"});
  }
  for (const auto& id : {f.plain_id, f.realcom_id}) {
    ASSERT_TRUE(WaitUntil([&] { return f.portlink->Timeline(id).size() >= expected.size(); }, 10s)) << id;
    EXPECT_EQ(f.portlink->Timeline(id), expected) << id;
  }
}

TEST(BridgePumps, NetworkDataWaitsForALateReaderAndOnlyACloseDropsIt) {
  std::vector<Json> records;  // before the bridge: its tasks report until it is freed
  std::mutex mutex;
  PumpFixture f;
  TAddMonitoring add = [&](const std::string& data_class, const std::string& event,
                           const std::function<void(Json&)>& fill) {
    Json data = Json::object();
    fill(data);
    std::lock_guard lock(mutex);
    records.push_back({{"DataClass", data_class}, {"Event", event}, {"Data", data}});
  };
  const auto lost = [&] {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& r : records)
      if (r["Data"]["Type"] == "LostData") text += r["Data"]["Message"].get<std::string>() + ";";
    return text;
  };
  f.bridge->SetOnNetRead(MakeBridgeOnNetRead(add));
  f.bridge->SetMonitoring(true);
  f.Port().write_room = 4;
  f.portlink->Receive(f.plain_id, {1, 2, 3});
  f.portlink->Receive(f.plain_id, {4, 5, 6});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().OutputSize() == 4; }));
  // The application reads late, after any patience a timer could have.
  std::this_thread::sleep_for(2500ms);
  f.Port().AppReads(4);
  ASSERT_TRUE(WaitUntil([&] { return f.Port().OutputSize() == 6; }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(lost(), "");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(records[0]["Event"], "OnWriteToBridge");
    EXPECT_EQ(records[0]["Data"]["PortName"], "COM7");
    EXPECT_EQ(records[0]["Data"]["Message"], "01 02 03");
  }
  // The port is full again when the application closes it: what it did not take is reported.
  f.portlink->Receive(f.plain_id, {7, 8, 9, 10, 11});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().OutputSize() == 8; }));
  f.Port().OpenClose(false);
  ASSERT_TRUE(WaitUntil([&] { return lost() == "09 0A 0B;"; }));
}

// A counter pattern: any lost, doubled or reordered range shows.
TBytes Pattern(size_t offset, size_t n) {
  TBytes bytes(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = offset + i;
    bytes[i] = static_cast<uint8_t>((at >> 10) * 31 + at);
  }
  return bytes;
}

// A device floods fresh bridges while the application reads late and slowly:
// the receive thread is held back at the bridge's bound (so TCP would hold the
// device back) and every byte arrives, in order.
TEST(BridgePumps, AFloodIsHeldBackAtTheBoundAndArrivesWhole) {
  constexpr size_t kChunk = 16 << 10, kTotal = 6 << 20;
  for (int round = 0; round < 3; ++round) {
    PumpFixture f;
    f.Port().write_room = 64 << 10;
    size_t most_queued = 0;
    std::thread device([&] {
      for (size_t at = 0; at < kTotal; at += kChunk) {
        f.portlink->Receive(f.plain_id, Pattern(at, kChunk));
        most_queued = std::max(most_queued, f.bridge->NetReadQueue().Bytes());
      }
    });
    // Late: the bridge has to hold its ground for a while first.
    ASSERT_TRUE(WaitUntil([&] { return f.bridge->NetReadQueue().Bytes() >= TBridge::kNetReadLimit; }));
    if (round == 0) std::this_thread::sleep_for(2500ms);
    const auto deadline = SteadyClock::now() + 30s;
    while (f.Port().OutputSize() < kTotal && SteadyClock::now() < deadline) {
      f.Port().AppReads(4096);
      std::this_thread::sleep_for(50us);
    }
    device.join();
    EXPECT_LE(most_queued, TBridge::kNetReadLimit + kChunk);
    ASSERT_EQ(f.Port().OutputSize(), kTotal);
    EXPECT_TRUE(f.Port().Output() == Pattern(0, kTotal)) << "round " << round;
  }
}

// The application writes `all` in writes of `piece` bytes.
void WriteInPieces(FakePort& port, const TBytes& all, size_t piece = 4096) {
  for (size_t at = 0; at < all.size(); at += piece) {
    const size_t n = std::min(piece, all.size() - at);
    port.AppWrites(TBytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)));
  }
}

TBridgeTCPClient& ClientAt(TBridge& bridge, size_t index) {
  return *static_cast<TBridgeTCPClient*>(bridge.GetTCPClients()[index]);
}

// Two clients that both stop taking data: the port is no longer read (the
// application's writes would block) and memory stays bounded; once they take
// again, everything arrives at both, in order.
TEST(BridgePumps, AnApplicationIsHeldBackWhileEveryClientIsFull) {
  PumpFixture f;
  f.portlink->SetRefuses(f.plain_id, true);
  f.portlink->SetRefuses(f.realcom_id, true);
  const TBytes all = Pattern(0, 2 << 20);
  WriteInPieces(f.Port(), all);
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Paused(); }));
  EXPECT_GT(f.Port().InputWaiting(), 0u);
  EXPECT_LE(f.bridge->RxCharQueue().Bytes(), TBridge::kRxCharLimit + TBridgeAX::kMaxReadSize);
  for (size_t i = 0; i < f.bridge->GetTCPClients().size(); ++i)
    EXPECT_LE(ClientAt(*f.bridge, i).BacklogSize(), TBridge::kClientBacklogLimit + 2 * 4096);
  f.portlink->SetRefuses(f.plain_id, false);
  f.portlink->SetRefuses(f.realcom_id, false);
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(f.plain_id) == all.size(); }, 30s));
  EXPECT_TRUE(f.portlink->Joined(f.plain_id) == all);
  EXPECT_GT(f.Port().resumes.load(), 0);
  EXPECT_EQ(f.Port().InputWaiting(), 0u);
  // The RealCom client's framing fills its bound first: it may lose what the
  // plain one still had room for. The plain one loses nothing.
  for (const auto& l : f.Logs())
    EXPECT_EQ(l["Data"]["Message"].get<std::string>().find("4002"), std::string::npos) << l.dump();
}

// Opens, closes and settings go into the queue the bytes go into: while it is
// full, the port is told to hold them back too, and to go on once there is room.
TEST(BridgePumps, MarksWaitForRoomInTheQueueLikeBytes) {
  PumpFixture f;
  const auto has_room = [&] {
    bool room = true;
    f.Port().Raise([&](VirtualPortEvents& e) { room = e.HasRoom(); });
    return room;
  };
  EXPECT_TRUE(has_room());
  f.bridge->RxCharQueue().Push({SteadyClock::now(), TBytes(TBridge::kRxCharLimit, 'x')});
  EXPECT_FALSE(has_room());
  TBridgeTransData taken;
  ASSERT_TRUE(f.bridge->RxCharQueue().TryPop(taken));
  f.bridge->RxCharTaken();
  EXPECT_TRUE(WaitUntil([&] { return f.Port().resumes.load() > 0; }));
  EXPECT_TRUE(has_room());
}

// A client that takes nothing beside a healthy one: the healthy one gets every
// byte without delay; the stalled one loses what its bound cannot keep, on record
// (a log record also without monitoring), and the application is never held back.
TEST(BridgePumps, AStalledClientLosesDataAloneAndOnRecord) {
  PumpFixture f;
  f.portlink->SetRefuses(f.realcom_id, true);
  const TBytes all = Pattern(0, 2 << 20);
  WriteInPieces(f.Port(), all);
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(f.plain_id) == all.size(); }));
  EXPECT_TRUE(f.portlink->Joined(f.plain_id) == all);
  EXPECT_FALSE(f.Port().Paused());
  EXPECT_LE(ClientAt(*f.bridge, 0).BacklogSize(), TBridge::kClientBacklogLimit + 2 * 4096);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : f.Logs())
      if (l["Event"] == "OnRxChar" && l["Data"]["Type"] == "LostData" &&
          l["Data"]["Message"].get<std::string>().find("127.0.0.1:4001: its send queue is full") != std::string::npos)
        return true;
    return false;
  }));
}

// Letters only: no byte that RealCom framing would double, so that a command
// stands out in a client's stream.
TBytes Letters(size_t offset, size_t n) {
  TBytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>('a' + (offset + i) % 26);
  return bytes;
}

// A backlog's bound: data below the reserve, marks and settings within the
// limit; after a loss nothing newer until it has emptied; in order.
TEST(ClientBacklog, KeepsDataBelowTheReserveAndMarksWithinTheLimit) {
  using Kind = TStreamItem::Kind;
  TClientBacklog backlog;
  const size_t room = TClientBacklog::kLimit - TClientBacklog::kControlReserve;
  EXPECT_TRUE(backlog.Keep({Kind::Data, TBytes(room - 10, 'a')}));
  TStreamItem too_big{Kind::Data, TBytes(11, 'b')};
  EXPECT_FALSE(backlog.Keep(std::move(too_big)));
  EXPECT_EQ(too_big.bytes.size(), 11u);  // left to the caller, who accounts for it
  EXPECT_FALSE(backlog.Keep({Kind::Data, TBytes(1, 'c')}));  // would fit, but follows a loss
  size_t marks = 0;
  while (backlog.Keep({Kind::Mark, {}, marks % 2 == 0})) ++marks;
  EXPECT_EQ(marks, (TClientBacklog::kControlReserve + 10) / TClientBacklog::kControlCost);
  EXPECT_LE(backlog.Bytes(), TClientBacklog::kLimit);
  std::vector<Kind> taken;
  EXPECT_FALSE(backlog.Offer([&](const TStreamItem& item) {
    if (taken.size() == 2) return false;
    taken.push_back(item.kind);
    return true;
  }));
  EXPECT_EQ(taken, (std::vector<Kind>{Kind::Data, Kind::Mark}));
  EXPECT_TRUE(backlog.Offer([](const TStreamItem&) { return true; }));
  EXPECT_EQ(backlog.Bytes(), 0u);
  EXPECT_TRUE(backlog.Keep({Kind::Data, TBytes(1, 'd')}));  // emptied: a fresh start
}

TEST(ClientBacklog, ALossIsLoggedAtMostOnceASecondAndWithinOne) {
  TClientBacklog backlog;
  const auto t0 = SteadyClock::now();
  backlog.NoteLost(10, "not connected");
  const auto first = backlog.TakeLost(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, 10u);
  EXPECT_STREQ(first->reason, "not connected");
  backlog.NoteLost(5, "its send queue is full");
  backlog.NoteLost(7, "its send queue is full");
  EXPECT_TRUE(backlog.LostPending());
  EXPECT_FALSE(backlog.TakeLost(t0 + 999ms));
  EXPECT_EQ(backlog.LostDue(), t0 + 1s);
  const auto second = backlog.TakeLost(t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, 12u);
  EXPECT_FALSE(backlog.LostPending());
  EXPECT_FALSE(backlog.LostDue());
  backlog.NoteLost(1, "not connected");
  EXPECT_TRUE(backlog.TakeLost(t0 + 1500ms, /*force=*/true));  // the run ends: logged at once
}

// Bytes of a client's data before and after the first close in its timeline,
// and whether an open follows the close at once.
struct AroundTheClose {
  size_t before = 0, after = 0;
  bool reopened = false;
};
AroundTheClose SplitAtTheClose(const std::vector<std::string>& timeline) {
  AroundTheClose split;
  bool closed = false;
  for (size_t i = 1; i < timeline.size(); ++i) {  // the first entry is the session's open
    if (timeline[i] == "close" && !closed) {
      closed = true;
      split.reopened = i + 1 < timeline.size() && timeline[i + 1] == "open";
      ++i;
      continue;
    }
    (closed ? split.after : split.before) += timeline[i].size();
  }
  return split;
}

// Client B takes nothing while client A reads; the application closes the port,
// opens it again at once and writes more than the way to the network holds.
// A hears of both at once and gets every byte of both sessions, and the
// application is never held back; B keeps the marks behind what it kept and
// gets them in that order once it takes again.
TEST(BridgePumps, AFullClientTakesTheSessionMarksInItsOwnOrder) {
  PumpFixture f;
  f.portlink->SetRefuses(f.realcom_id, true);
  const TBytes first = Letters(0, 100 << 10), second = Letters(7, 300 << 10);
  WriteInPieces(f.Port(), first);
  f.Port().OpenClose(false);
  f.Port().OpenClose(true);
  WriteInPieces(f.Port(), second);
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(f.plain_id) == first.size() + second.size(); }, 10s))
      << f.portlink->JoinedSize(f.plain_id);
  EXPECT_FALSE(f.Port().Paused());
  TBytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(f.portlink->Joined(f.plain_id) == both);
  const AroundTheClose a = SplitAtTheClose(f.portlink->Timeline(f.plain_id));
  EXPECT_EQ(a.before, first.size());
  EXPECT_TRUE(a.reopened);
  // B takes again: all it kept of the first session, the marks, what it kept of the second.
  f.portlink->SetRefuses(f.realcom_id, false);
  ASSERT_TRUE(WaitUntil([&] { return f.bridge->GetTCPClients().size() == 2 && ClientAt(*f.bridge, 0).BacklogSize() == 0; }));
  const AroundTheClose b = SplitAtTheClose(f.portlink->Timeline(f.realcom_id));
  EXPECT_EQ(b.before, first.size());
  EXPECT_TRUE(b.reopened);
  EXPECT_GT(b.after, 0u);
  const TBytes joined = f.portlink->Joined(f.realcom_id);
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), both.begin()));
}

// A stalled RealCom client fed bytes that its framing doubles: what it keeps
// never passes its bound, not even by one chunk; once it takes again everything
// kept goes out and nothing stays behind.
TEST(BridgePumps, AClientBacklogStaysWithinItsBound) {
  PumpFixture f;
  f.portlink->SetRefuses(f.realcom_id, true);
  TBridgeTCPClient& stalled = ClientAt(*f.bridge, 0);
  size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    f.Port().AppWrites(TBytes(3000, 0x7F));
    ASSERT_TRUE(WaitUntil([&] { return f.bridge->RxCharQueue().Empty(); }));
    most = std::max(most, stalled.BacklogSize());
  }
  EXPECT_GT(most, TBridge::kClientBacklogLimit - 6000);
  EXPECT_LE(most, TBridge::kClientBacklogLimit);
  f.portlink->SetRefuses(f.realcom_id, false);
  ASSERT_TRUE(WaitUntil([&] { return stalled.BacklogSize() == 0; }));
  EXPECT_EQ(f.portlink->JoinedSize(f.realcom_id) % 6000, 0u);  // whole framed chunks only
}

// The application opens and closes the port again and again while client B is
// stalled: B's backlog keeps to its bound also with the marks (when they use up
// its reserve, B loses what it kept, on record), and B is told of every open and
// close that reaches it in turn, ending in the port's state. A hears of all.
TEST(BridgePumps, MarksForAStalledClientStayWithinItsBound) {
  PumpFixture f;
  f.portlink->SetRefuses(f.realcom_id, true);
  WriteInPieces(f.Port(), Letters(0, 300 << 10));
  TBridgeTCPClient& stalled = ClientAt(*f.bridge, 0);
  size_t most = 0;
  constexpr int kSessions = 300;
  for (int i = 0; i < kSessions; ++i) {
    f.Port().OpenClose(false);
    f.Port().OpenClose(true);
    f.Port().AppWrites({'x'});
    most = std::max(most, stalled.BacklogSize());
  }
  EXPECT_LE(most, TBridge::kClientBacklogLimit);
  const auto marks = [&](const std::string& id) {
    std::string marks;
    for (const auto& entry : f.portlink->Timeline(id))
      if (entry == "open" || entry == "close") marks += entry[0];
    return marks;
  };
  std::string all = "o";
  for (int i = 0; i < kSessions; ++i) all += "co";
  ASSERT_TRUE(WaitUntil([&] { return marks(f.plain_id) == all; }, 20s));
  f.portlink->SetRefuses(f.realcom_id, false);
  ASSERT_TRUE(WaitUntil([&] { return stalled.BacklogSize() == 0; }, 20s));
  const std::string b = marks(f.realcom_id);
  EXPECT_EQ(b.back(), 'o');
  EXPECT_EQ(b.find("oo"), std::string::npos) << b;
  EXPECT_EQ(b.find("cc"), std::string::npos) << b;
  bool logged = false;
  for (const auto& l : f.Logs())
    logged = logged || (l["Data"]["Type"] == "LostData" &&
                        l["Data"]["Message"].get<std::string>().find("4001") != std::string::npos);
  EXPECT_TRUE(logged);
}

// Once stalled clients take again, what their backlogs held is given back.
TEST(BridgePumps, ABacklogGivesItsStorageBackAfterAStall) {
  if (pv::testing::kSanitized) GTEST_SKIP() << "the sanitizers keep a heap of their own";
  BridgeFixture f;
  std::vector<Json> config;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    config.push_back(Client("127.0.0.1", 5000 + i, true));
    ids.push_back("TCPCLIENT_COM7_127.0.0.1:" + std::to_string(5000 + i));
  }
  auto bridge = f.Make(ClientConfig(config));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  f.portlink->keep_data = false;
  for (const auto& id : ids) {
    f.portlink->SetUp(id, true);
    f.portlink->SetRefuses(id, true);
  }
  f.Port().OpenClose(true);
  const auto all_kept = [&](bool full) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t kept = ClientAt(*bridge, i).BacklogSize();
      if (full ? kept < (200u << 10) : kept > 0) return false;
    }
    return true;
  };
  const size_t before = mallinfo2().uordblks;
  WriteInPieces(f.Port(), Letters(0, 300 << 10));
  ASSERT_TRUE(WaitUntil([&] { return all_kept(true); }));
  const size_t during = mallinfo2().uordblks;
  for (const auto& id : ids) f.portlink->SetRefuses(id, false);
  ASSERT_TRUE(WaitUntil([&] { return all_kept(false); }));
  const size_t after = mallinfo2().uordblks;
  EXPECT_GT(during, before + 8 * (200u << 10));
  EXPECT_LT(after, before + (256u << 10)) << (after - before) / 1024 << " KiB stay";
}

// A rate change reaches the device after the bytes the application wrote before
// it: behind what a stalled client keeps, and behind what waits while the
// application is held back because every client is full.
TEST(BridgePumps, LineSettingsKeepTheirPlaceAmongTheData) {
  struct Case {
    const char* name;
    bool both_refuse;
    size_t bytes;
  };
  for (const Case c : {Case{"one client keeps a backlog", false, 8 << 10},
                       Case{"every client is full and the data waits", true, 300 << 10}}) {
    PumpFixture f;
    f.portlink->SetRefuses(f.realcom_id, true);
    if (c.both_refuse) f.portlink->SetRefuses(f.plain_id, true);
    const size_t before = f.portlink->Stream(f.realcom_id).size();
    const TBytes data = Letters(0, c.bytes);
    WriteInPieces(f.Port(), data);
    // All read (as after tcdrain()); with every client full, much of it still waits.
    ASSERT_TRUE(WaitUntil([&] { return f.Port().InputWaiting() == 0; })) << c.name;
    if (c.both_refuse) {
      ASSERT_TRUE(WaitUntil([&] { return f.bridge->RxCharQueue().Bytes() > (16u << 10); })) << c.name;
    }
    f.Port().Raise([](VirtualPortEvents& e) { e.OnBaudRate(19200); });
    f.portlink->SetRefuses(f.realcom_id, false);
    f.portlink->SetRefuses(f.plain_id, false);
    const TBytes setting{0x7F, 0xB6};
    ASSERT_TRUE(WaitUntil([&] {
      const TBytes stream = f.portlink->Stream(f.realcom_id);
      return std::search(stream.begin(), stream.end(), setting.begin(), setting.end()) != stream.end() &&
             f.portlink->JoinedSize(f.plain_id) == data.size();
    })) << c.name;
    const TBytes stream = f.portlink->Stream(f.realcom_id);
    const TBytes after_open(stream.begin() + static_cast<long>(before), stream.end());
    TBytes expected = data;
    expected.insert(expected.end(), setting.begin(), setting.end());
    EXPECT_TRUE(after_open == expected) << c.name << ": " << after_open.size() << " bytes";
    EXPECT_TRUE(f.portlink->Joined(f.plain_id) == data) << c.name;  // no RealCom: no setting
  }
}

// A RealCom client that goes down while it keeps data loses it on record,
// counted as the port data it was, not as its framing.
TEST(BridgePumps, AClientThatGoesDownLosesWhatItKeptOnRecord) {
  PumpFixture f;
  f.portlink->SetRefuses(f.realcom_id, true);
  for (int i = 0; i < 10; ++i) f.Port().AppWrites(TBytes(3000, 0x7F));
  ASSERT_TRUE(WaitUntil([&] { return ClientAt(*f.bridge, 0).BacklogSize() == 60000; }));
  f.portlink->SetUp(f.realcom_id, false);
  f.Port().AppWrites(Letters(0, 100));
  EXPECT_TRUE(WaitUntil([&] { return LostBytesLogged(f.Logs(), "OnRxChar", "4001") == 30100; }, 3s)) << LostBytesLogged(f.Logs(), "OnRxChar", "4001");
  EXPECT_EQ(ClientAt(*f.bridge, 0).BacklogSize(), 0u);
}

// Data lost for a client is logged within a second of the loss, also when
// nothing happens afterwards: on the main loop's path (no client connected) and
// on the task's (a stalled client beside a reading one).
TEST(BridgePumps, LostDataIsLoggedWithinASecond) {
  struct Case {
    const char* name;
    bool stalled;  // else: no client connected
  };
  for (const Case c : {Case{"no client connected", false}, Case{"a stalled client", true}}) {
    PumpFixture f;
    if (c.stalled) {
      f.portlink->SetRefuses(f.realcom_id, true);
    } else {
      f.portlink->SetUp(f.plain_id, false);
      f.portlink->SetUp(f.realcom_id, false);
    }
    const TBytes data = Letters(0, c.stalled ? 300 << 10 : 4096);
    WriteInPieces(f.Port(), data);  // the first loss is logged at once
    f.Port().AppWrites(Letters(0, 1000));  // this one within a second
    const size_t written = data.size() + 1000;
    const auto logged = [&](const std::string& client) { return LostBytesLogged(f.Logs(), "OnRxChar", client); };
    const auto kept = [&] { return ClientAt(*f.bridge, 0).BacklogSize(); };
    // The reading client loses nothing; one that is down loses everything.
    const size_t lost_by_the_other = c.stalled ? 0 : written;
    // Due a second after the first record at the latest; the deadline leaves room for a slow machine.
    EXPECT_TRUE(WaitUntil([&] { return logged("4001") == written - kept() && logged("4002") == lost_by_the_other; }, 3s))
        << c.name << ": " << logged("4001") << ", " << logged("4002");
  }
}

// At 9600 baud a read takes at most 960 bytes; a 1024-byte write is read in one
// turn of the port's loop all the same, as two chunks.
TEST(BridgePumps, AReadSplitAtTheRateCostsNoExtraTurn) {
  PumpFixture f;
  f.Port().AppWrites(Letters(0, 1024));
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 1024; }));
  EXPECT_EQ(f.Port().rx_events.load(), 1);
  EXPECT_EQ(f.Port().largest_read_request, 960u);
  std::vector<size_t> sizes;
  for (const auto& chunk : f.portlink->Data(f.plain_id)) sizes.push_back(chunk.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{960, 64}));
}

TEST(BridgePumps, DataWhileNoClientIsConnectedIsOnRecord) {
  PumpFixture f;
  f.portlink->SetUp(f.plain_id, false);
  f.portlink->SetUp(f.realcom_id, false);
  f.Port().AppWrites(TBytes(10, 'x'));
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    for (const auto& l : f.Logs())
      n += l["Event"] == "OnRxChar" && l["Data"]["Type"] == "LostData" &&
           l["Data"]["Message"].get<std::string>().starts_with("10 bytes");
    return n == 2;
  }));
  EXPECT_TRUE(f.portlink->Data(f.plain_id).empty());
}

// With "DisconnectWhenSerialPortClosed" the application's open starts the
// connection: what it writes before the connection is up waits for it in the
// socket library, for as long as the session lasts (the library keeps trying,
// and says "disconnected" also as an attempt begins). Once the connection has
// been up and is down again, data is dropped on record.
TEST(BridgePumps, BytesWrittenBeforeTheConnectionAnOpenStartsIsUpWaitForIt) {
  BridgeFixture f;
  Json client = Client("127.0.0.1", 4002);
  client["DisconnectWhenSerialPortClosed"] = "True";
  auto bridge = f.Make(ClientConfig({client}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4002";
  const auto connects = [&] {
    size_t n = 0;
    for (const auto& call : f.portlink->Calls())
      n += call.starts_with("OpenExt") && call.find("\"SerialPortOpened\":\"True\"") != std::string::npos;
    return n;
  };
  f.Port().OpenClose(true);
  ASSERT_TRUE(WaitUntil([&] { return connects() == 1; }));
  const TBytes first(4096, 'f');
  f.Port().AppWrites(first);
  EXPECT_TRUE(WaitUntil([&] { return f.portlink->Joined(id) == first; })) << f.portlink->JoinedSize(id);
  f.portlink->SetUp(id, false);  // an attempt begins
  f.Port().AppWrites(TBytes(10, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(id) == first.size() + 10; }));
  f.portlink->SetUp(id, true);
  f.Port().AppWrites(TBytes(10, 'u'));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(id) == first.size() + 20; }));
  EXPECT_EQ(LostBytesLogged(f.Logs(), "OnRxChar"), 0u);

  f.portlink->SetUp(id, false);  // down after it was up
  f.Port().AppWrites(TBytes(7, 'x'));
  EXPECT_TRUE(WaitUntil([&] { return LostBytesLogged(f.Logs(), "OnRxChar", "not connected") == 7; }))
      << LostBytesLogged(f.Logs(), "OnRxChar");
  EXPECT_EQ(f.portlink->JoinedSize(id), first.size() + 20);

  // The next session's open starts a connection again.
  f.Port().OpenClose(false);
  f.Port().OpenClose(true);
  ASSERT_TRUE(WaitUntil([&] { return connects() == 2; }));
  f.Port().AppWrites(TBytes(20, 's'));
  EXPECT_TRUE(WaitUntil([&] { return f.portlink->JoinedSize(id) == first.size() + 40; }))
      << f.portlink->JoinedSize(id);
  EXPECT_EQ(LostBytesLogged(f.Logs(), "OnRxChar"), 7u);
}

TEST(BridgePumps, AChunkThatArrivesWhileTheTaskSendsGoesBehindIt) {
  // The task is caught in the middle of sending a backlog chunk; the next chunk
  // from the port must not be sent directly ahead of it.
  PumpFixture f;
  f.portlink->HoldNextWrite();
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {1}});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->WriteHeld(); }));
  f.Port().AppWrites({2});
  EXPECT_TRUE(f.PlainData().empty());
  f.portlink->ReleaseWrite();
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id), (std::vector<TBytes>{{1}, {2}}));
  EXPECT_EQ(f.portlink->Data(f.realcom_id), (std::vector<TBytes>{{1}, {2}}));
}

TEST(BridgePumps, ALoneChunkIsHandledOnTheCallersThreadWithTheSameRecords) {
  std::mutex mutex;  // before the bridge: its tasks report until it is freed
  std::vector<std::string> seen;
  TAddMonitoring add = [&](const std::string&, const std::string& event, const std::function<void(Json&)>& fill) {
    Json data = Json::object();
    fill(data);
    if (data["Type"] == "Thread") return;
    std::lock_guard lock(mutex);
    seen.push_back(event + " " + data["Type"].get<std::string>() + " " + data["Message"].get<std::string>());
  };
  const auto records = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  BridgeFixture f;
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4002";
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(add));
  bridge->SetOnNetRead(MakeBridgeOnNetRead(add));
  f.portlink->SetUp(id, true);
  f.Port().OpenClose(true);
  ASSERT_TRUE(WaitUntil([&] {  // the clients know of the open
    const auto timeline = f.portlink->Timeline(id);
    return std::find(timeline.begin(), timeline.end(), "open") != timeline.end();
  }));
  bridge->SetMonitoring(true);
  // No network task has run: the chunk is on the port, recorded, when the call returns.
  f.portlink->Receive(id, {0x42});
  EXPECT_EQ(f.Port().Output(), TBytes{0x42});
  EXPECT_EQ(records(), (std::vector<std::string>{"OnWriteToBridge Data 42"}));
  // Port data, directly or behind the connect's commands: the same records.
  f.Port().AppWrites({0x41});
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(id).size() == 1 && records().size() == 2; }));
  EXPECT_EQ(f.portlink->Data(id), (std::vector<TBytes>{{0x41}}));
  EXPECT_EQ(records(), (std::vector<std::string>{"OnWriteToBridge Data 42", "OnRxChar Data 41"}));
}

TEST(BridgePumps, NetworkChunksKeepTheirOrderWhenThePortIsFullOrTheTaskWrites) {
  PumpFixture f;
  f.bridge->SetMonitoring(true);
  // The port takes nothing at once: the chunk goes back to the head of the queue
  // and the task writes it, waiting for room (caught there).
  f.Port().full_at_once = true;
  f.Port().hold_next_write.Arm();
  f.portlink->Receive(f.plain_id, {1, 2});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().hold_next_write.Held(); }));
  // The port has room again, but the task is mid-write: the next chunk queues.
  f.Port().full_at_once = false;
  f.portlink->Receive(f.plain_id, {3});
  EXPECT_TRUE(f.Port().Output().empty());
  f.Port().hold_next_write.Release();
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Output().size() == 3; }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([&] {
    std::string data;
    for (const auto& m : f.Monitors())
      if (m["Event"] == "OnWriteToBridge" && m["Data"]["Type"] == "Data")
        data += m["Data"]["Message"].get<std::string>() + ";";
    return data == "01 02;03;";
  }));
}

TEST(BridgePumps, ABacklogInTheQueueKeepsTheNextChunksBehindIt) {
  // Items the task has not taken yet: every new one goes behind them, by the task.
  PumpFixture f;
  f.Port().hold_next_write.Arm();
  const auto chunk = [&](uint8_t b) {
    TBridgeTransData c;
    c.Data = {b};
    c.Session = f.Port().Session();
    return c;
  };
  f.bridge->NetReadQueue().Push(chunk(1));
  f.bridge->ExecNetReceiveTask(NetReadWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return f.Port().hold_next_write.Held(); }));
  f.bridge->NetReadQueue().Push(chunk(2));
  for (uint8_t b = 3; b <= 5; ++b) f.portlink->Receive(f.plain_id, {b});
  EXPECT_TRUE(f.Port().Output().empty());
  f.Port().hold_next_write.Release();
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Output().size() == 5; }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3, 4, 5}));
}

TEST(BridgePumps, ClientWaitHappensOncePerOutage) {
  // A wait long enough that a second wait stands far above a loaded machine's delays.
  constexpr auto kWait = 3000ms;
  PumpFixture f(Json{{"RxCharMaxWait", kWait.count()}});
  f.portlink->SetUp(f.realcom_id, false);
  const auto start = SteadyClock::now();
  f.Port().AppWrites({1});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 1; }));
  EXPECT_GE(SteadyClock::now() - start, kWait);
  const auto second = SteadyClock::now();
  f.Port().AppWrites({2});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 2; }));
  EXPECT_LT(SteadyClock::now() - second, kWait / 2);
  // A client that comes back ends the wait at once.
  f.portlink->SetUp(f.realcom_id, true);
  f.Port().AppWrites({3});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 3; }));
  f.portlink->SetUp(f.realcom_id, false);
  const auto third = SteadyClock::now();
  f.Port().AppWrites({4});
  std::this_thread::sleep_for(50ms);
  f.portlink->SetUp(f.realcom_id, true);
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 4; }));
  EXPECT_LT(SteadyClock::now() - third, kWait / 2);
}

TEST(BridgePumps, OneTaskForConcurrentDemandsAndRecordsOfItsLife) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  bridge->SetMonitoring(true);
  std::atomic<int> runs{0};
  TBridgeWorker counting = [&](IBridge& b, uint64_t id) {
    ++runs;
    return RxCharWorker(nullptr)(b, id);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) bridge->ExecRxCharTask(counting);
    });
  for (auto& t : threads) t.join();
  // The task's record comes before its body runs: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return !f.Monitors().empty() && runs > 0; }));
  EXPECT_EQ(runs, 1);
  const auto monitors = f.Monitors();
  EXPECT_EQ(monitors[0]["Event"], "OnRxChar");
  EXPECT_EQ(monitors[0]["Data"]["Type"], "Thread");
  EXPECT_EQ(monitors[0]["Data"]["Message"], "新任务 ...");
}

TEST(BridgePumps, ATaskEndsAfterTheIdleLimitAndTheNextDemandStartsAnother) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  f.portlink->SetUp("TCPCLIENT_COM7_127.0.0.1:4002", true);
  f.Port().OpenClose(true);
  bridge->SetMonitoring(true);
  // A chunk the handler finds alone goes out without a task: the demand here
  // comes with its chunk queued, as when the task is behind.
  const auto demand = [&](uint8_t byte) {
    bridge->RxCharQueue().Push({SteadyClock::now(), {byte}});
    bridge->ExecRxCharTask(RxCharWorker(nullptr));
  };
  demand(1);
  auto count = [&](const std::string& message) {
    int n = 0;
    for (const auto& m : f.Monitors()) n += m["Event"] == "OnRxChar" && m["Data"]["Message"] == message;
    return n;
  };
  auto find_task_end = [&](const char* suffix) {
    for (const auto& m : f.Monitors()) {
      const std::string message = m["Data"]["Message"];
      if (m["Event"] == "OnRxChar" && message.size() > 7 && message.substr(message.size() - 6) == suffix) return true;
    }
    return false;
  };
  // After about 3 s idle: "任务 n 退出" of the pump, then "任务 n 终止" of the task.
  ASSERT_TRUE(WaitUntil([&] { return find_task_end("退出") && find_task_end("终止"); }, 10s));
  const int started = count("新任务 ...");
  demand(2);
  EXPECT_TRUE(WaitUntil([&] { return count("新任务 ...") == started + 1; }));
  EXPECT_TRUE(WaitUntil([&] { return f.portlink->Data("TCPCLIENT_COM7_127.0.0.1:4002").size() == 2; }));
}

TEST(BridgePumps, AFailingWorkerIsLoggedAndTheNextDemandStillWorks) {
  PumpFixture f;
  TBridgeWorker failing = [](IBridge&, uint64_t) -> std::unique_ptr<TBridgeWorkerRun> {
    struct Run : TBridgeWorkerRun {
      bool failed = false;
      WorkerStep Step() override {
        if (!failed) {
          failed = true;
          throw std::runtime_error("boom");
        }
        return {};
      }
    };
    return std::make_unique<Run>();
  };
  f.bridge->ExecNetReceiveTask(failing);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : f.Logs())
      if (l["Event"] == "TBridge.ExecNetReceiveTask" && l["Data"]["Message"] == "boom") return true;
    return false;
  }));
  f.portlink->Receive(f.plain_id, {9});
  EXPECT_TRUE(WaitUntil([&] { return f.Port().Output() == TBytes{9}; }));
}

// The end of a bridge (the service's stop, a delete, a replacing edit): the
// port is read no more, and what the bridge took goes to the clients, a held
// packet too; what a client cannot take is on record for the end's reason. The
// clients' connections are then freed with the bound of the library's delivery.
TEST(BridgePumps, TheEndOfABridgeSendsOrRecordsEverythingItTook) {
  struct Case {
    const char* name;
    bool forwarding;     // the chunk is held as a packet whose idle time is far off
    bool plain_refuses;  // the plain client's send queue is full: its part waits in its backlog
    std::function<void(TBridgeAX&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"stop with a held packet", true, false, [](TBridgeAX& b) { b.Terminate(); }, "the service stopped"},
      {"stop with a backlog", false, true, [](TBridgeAX& b) { b.Terminate(); }, "the service stopped"},
      {"replacing edit", false, true, [](TBridgeAX& b) { b.Delete(true); }, "the bridge was replaced"},
      {"delete with a held packet", true, true, [](TBridgeAX& b) { b.Delete(false); }, "the bridge was deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f(c.forwarding ? Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                                            {"PacketDefinitior",
                                                             {{"PacketSize", 100000}, {"IdleTime", 600000}}}}}}
                               : Json::object());
    if (c.plain_refuses) f.portlink->SetRefuses(f.plain_id, true);
    f.Port().AppWrites(Bytes(300, 0x31));
    ASSERT_TRUE(WaitUntil([&] {
      return f.Port().InputWaiting() == 0 &&
             (c.forwarding || (f.portlink->JoinedSize(f.realcom_id) == 300 &&
                               (!c.plain_refuses || f.bridge->Clients()[1]->BacklogSize() == 300)));
    }));
    c.end(*f.bridge);
    EXPECT_EQ(f.portlink->JoinedSize(f.realcom_id), 300u);
    EXPECT_EQ(f.PlainData().size(), c.plain_refuses ? 0u : 300u);
    EXPECT_EQ(LostBytesLogged(f.Logs(), "OnRxChar", c.reason), c.plain_refuses ? 300u : 0u);
    // Not read any more: the port keeps what the application writes now (a
    // deleted bridge has left the port, which no application may hold then).
    if (std::string_view(c.reason) == "the service stopped") {
      f.Port().AppWrites(Bytes(50, 0x32));
      EXPECT_EQ(f.Port().InputWaiting(), 50u);
    }
    f.bridge.reset();
    // Each session ended with the bound of its delivery, each connection freed within it.
    std::map<std::string, int> bounded;
    for (const auto& call : f.portlink->Calls()) {
      if (!call.starts_with("Close ")) continue;
      const Json close = Json::parse(call.substr(6));
      if (close.contains("DrainTimeout") && std::stoi(close["DrainTimeout"].get<std::string>()) <= 2000)
        ++bounded[close["CloseType"]];
    }
    EXPECT_EQ(bounded, (std::map<std::string, int>{{"Disconnect", 2}, {"Free", 2}}));
  }
}

TEST(BridgePumps, NoTaskStartsAfterTerminate) {
  PumpFixture f;
  f.bridge->Terminate();
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {1}});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  EXPECT_TRUE(f.bridge->CanFree());
  EXPECT_FALSE(f.bridge->RxCharQueue().Empty());
}

TEST(BridgePumps, FreeingWhileTrafficFlowsIsSafe) {
  // Chunks keep arriving on a "receive thread" and the port keeps delivering
  // while the bridge is freed: nothing may touch it afterwards (ASan checks).
  for (int round = 0; round < 20; ++round) {
    auto f = std::make_unique<PumpFixture>();
    std::atomic<bool> stop{false};
    std::thread network([&] {
      while (!stop) f->portlink->Receive(f->plain_id, {1, 2, 3});
    });
    for (int i = 0; i < 20; ++i) f->Port().AppWrites({4, 5});
    f->bridge.reset();  // the fake library stops calling once Close returned
    stop = true;
    network.join();
  }
}

TEST(BridgePumps, AReplacingBridgeKeepsItsPortEvents) {
  BridgeFixture f;
  auto first = f.Make(ClientConfig());
  auto second = f.Make(ClientConfig());  // same port name: takes the port over
  first.reset();
  EXPECT_TRUE(f.Port().HasSubscriber());
  f.Port().OpenClose(true);
  EXPECT_TRUE(second->GetOpened());
}

}  // namespace
}  // namespace pv::test
