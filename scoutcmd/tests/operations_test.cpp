// The device operations against a fake network and a fake clock: rounds, polls,
// time-outs, reply matching and send/listener failures, without real waiting.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeNetwork.h"
#include "UDPDataModule.h"

namespace pv::scout {
namespace {

using test::FakeClock;
using test::FakeTransport;
using testing::FakeScoutDevice;
using namespace std::chrono_literals;

std::vector<uint8_t> V(std::initializer_list<uint8_t> bytes) { return bytes; }
// Pads with zero bytes to the 21 that SetDeviceName requires for name and serial number: "Dock 5"
// becomes 6 characters and 15 zeros. Longer text would be cut at 21.
std::vector<uint8_t> Field(const std::string& text) {
  std::vector<uint8_t> f(text.begin(), text.end());
  f.resize(21, 0);
  return f;
}

FakeScoutDevice::Identity Device(uint8_t type, uint8_t lastMacByte, uint8_t lastIPByte) {
  FakeScoutDevice::Identity id;
  id.deviceType = type;
  id.mac = {0x00, 0x90, 0xE8, 0x00, 0x00, lastMacByte};
  id.ip = {10, 0, 0, lastIPByte};
  return id;
}

// Module and transport share one FakeClock, so a wait moves fake time forward and a search of 6100
// ms costs no real time. Tests shape the network through `transport`, run an operation on
// `module`, then check the sent frames, the elapsed time and the state left behind.
class Operations : public ::testing::Test {
 protected:
  // The raw pointer is taken before the transport moves into the module, which owns it from then
  // on; `transport` is valid as long as `module` lives. The two lambdas read the fixture's members
  // when called, so a test can still change autoClose or localIPs after SetUp.
  void SetUp() override {
    auto owned = std::make_unique<FakeTransport>(*clock);
    transport = owned.get();
    module = std::make_unique<TUDPDataModule>(ModuleEnv{
        .transport = std::move(owned),
        .clock = clock,
        .localIPs = [this] { return localIPs; },
        .autoClose = [this] { return autoClose; },
    });
  }
  // The fixture owns the device and the transport gets a plain pointer, which connects it to the
  // fake network. The returned reference survives further calls, because growing the vector moves
  // the unique_ptrs and not the devices.
  FakeScoutDevice& AddDevice(FakeScoutDevice::Identity identity, FakeScoutDevice::Script script = {}) {
    devices.push_back(std::make_unique<FakeScoutDevice>(identity, script));
    transport->devices.push_back(devices.back().get());
    return *devices.back();
  }
  struct SearchOutcome {
    std::vector<TCustomData0x1004> replies;
    int ticks = 0;
    // Empty when the search succeeded, otherwise its error text.
    std::optional<std::string> failure;
    // Fake milliseconds, so tests can compare them exactly.
    int elapsedMs = 0;
  };
  // Runs one search and sorts what its callback gets. With `progress` on, the callback is also
  // called with an all-zero record as a sign of life; those are counted as ticks, and anything
  // else is kept as a reply.
  SearchOutcome Search(std::vector<uint8_t> type, std::vector<uint8_t> ip, bool progress = true) {
    SearchOutcome outcome;
    const auto start = clock->Now();
    outcome.failure = module->SearchDevices(type, ip, progress, [&](const TCustomData0x1004& r) {
      static const TCustomData0x1004 zero{};
      if (std::memcmp(&r, &zero, sizeof r) == 0) ++outcome.ticks;
      else outcome.replies.push_back(r);
    });
    outcome.elapsedMs = clock->ElapsedMs(start);
    return outcome;
  }
  int ElapsedSince(IClock::TimePoint start) { return clock->ElapsedMs(start); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeTransport* transport = nullptr;
  // One address, which the broadcast test expects as the source of its four frames.
  std::vector<std::string> localIPs{"10.0.0.1"};
  bool autoClose = true;
  std::unique_ptr<TUDPDataModule> module;
  std::vector<std::unique_ptr<FakeScoutDevice>> devices;
};

// The search runs for 61 steps of 100 ms, with a tick in each, hence 61 ticks and 6100 ms. Frames
// go out at 0, 800, 1600 and 2400 ms. At this level replies are not merged: two devices answering
// four frames give eight, while the type 0x13 answers are dropped.
TEST_F(Operations, BroadcastSearchReportsWantedTypeFromEveryFrame) {
  AddDevice(Device(0x12, 1, 11));
  AddDevice(Device(0x12, 2, 12));
  AddDevice(Device(0x13, 3, 13));
  const SearchOutcome outcome = Search({0x12}, {0xFF, 0xFF, 0xFF, 0xFF});

  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.ticks, 61);
  EXPECT_EQ(outcome.elapsedMs, 6100);
  ASSERT_EQ(outcome.replies.size(), 8u);  // two devices, four frames each
  for (const auto& r : outcome.replies) EXPECT_EQ(r.DeviceType, 0x12);
  // An ASSERT, because the loop below indexes four entries.
  ASSERT_EQ(transport->sent.size(), 4u);
  const auto first = transport->sent.front().at;
  const Frame frame = BuildSearchFrame(0x12);
  for (size_t i = 0; i < 4; ++i) {
    const auto& s = transport->sent[i];
    EXPECT_EQ(s.dest, "255.255.255.255");
    EXPECT_EQ(s.port, 65533);
    ASSERT_TRUE(s.source);  // the one local address sends it
    EXPECT_EQ(s.source->ip, "10.0.0.1");
    // Measured from the first send, so the pattern holds whatever time the fake clock starts at.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - first).count(), 800 * int(i));
    EXPECT_EQ(s.data, std::vector<uint8_t>(frame.begin(), frame.end()));
  }
  EXPECT_FALSE(module->ListenerOpen());
  // No job may stay registered once the operation is over.
  EXPECT_EQ(module->JobCount(), 0);
}

// With one target, its answer ends the search. The second frame would be due at 800 ms, so a
// single sent frame shows that the end came before that. Unlike the broadcast, this send names no
// source address.
TEST_F(Operations, SearchOfOneAddressEndsWhenItAnswers) {
  AddDevice(Device(0x12, 1, 11));
  AddDevice(Device(0x12, 2, 12));
  const SearchOutcome outcome = Search({0x12}, {10, 0, 0, 12});
  EXPECT_FALSE(outcome.failure);
  ASSERT_EQ(outcome.replies.size(), 1u);
  EXPECT_EQ(outcome.replies[0].IP[3], 12);
  EXPECT_LT(outcome.elapsedMs, 1000);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].dest, "10.0.0.12");
  EXPECT_FALSE(transport->sent[0].source);
}

// Switching progress off silences the callback but must not shorten the wait: both runs take 6100
// ms.
TEST_F(Operations, SearchWithoutAnswerTicksForTheWholeWait) {
  const SearchOutcome outcome = Search({0x12}, {});
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(outcome.replies.empty());
  EXPECT_EQ(outcome.ticks, 61);
  const SearchOutcome quiet = Search({0x12}, {}, false);
  EXPECT_EQ(quiet.ticks, 0);
  EXPECT_EQ(quiet.elapsedMs, 6100);
}

TEST_F(Operations, SearchReplyWithTypeOnlyInHeaderIsReportedWithThatType) {
  FakeScoutDevice::Identity id = Device(0x12, 1, 11);
  id.typeOnlyInHeader = true;
  // One reply instead of one for each frame, so the result can be checked as a single record.
  AddDevice(id, {.searchReplies = 1});
  const SearchOutcome outcome = Search({0x12}, {});
  ASSERT_EQ(outcome.replies.size(), 1u);
  EXPECT_EQ(outcome.replies[0].DeviceType, 0x12);
}

// The type must be exactly one byte. The address is either empty or four bytes long; three and
// five are both refused.
TEST_F(Operations, SearchArgumentLengths) {
  const struct {
    std::vector<uint8_t> type, ip;
    const char* message;
  } cases[] = {
      {{}, {}, "设备类型参数长度出错"},
      {{0x12, 0x12}, {}, "设备类型参数长度出错"},
      {{0x12}, {10, 0, 0}, "IP地址参数长度出错"},
      {{0x12}, {10, 0, 0, 1, 2}, "IP地址参数长度出错"},
  };
  for (const auto& c : cases) {
    const SearchOutcome outcome = Search(c.type, c.ip);
    // value_or turns a missing failure into an empty text, so a case that is wrongly accepted
    // shows up as a mismatch.
    EXPECT_EQ(outcome.failure.value_or(""), c.message);
    EXPECT_EQ(outcome.elapsedMs, 0);
  }
  EXPECT_TRUE(transport->sent.empty());
  // The lengths are checked before the listener is opened, so wrong arguments leave no trace on
  // the network.
  EXPECT_EQ(transport->opens, 0);
}

// The transport's text must come through unchanged, and no operation may start its wait: the fake
// clock stands still, there are no ticks and nothing is sent.
TEST_F(Operations, ListenerThatCannotOpenFailsEveryOperationAtOnce) {
  transport->openError = "Cannot open the UDP listener on port 65534: Address already in use";
  const SearchOutcome search = Search({0x12}, {});
  EXPECT_EQ(search.failure.value_or(""), transport->openError);
  EXPECT_EQ(search.elapsedMs, 0);
  EXPECT_EQ(search.ticks, 0);

  const auto start = clock->Now();
  std::string message;
  EXPECT_FALSE(module->SetDeviceName(V({0x12}), {}, V({1, 2, 3, 4, 5, 6}), Field("a"), Field("b"), message));
  EXPECT_EQ(message, transport->openError);
  // Cleared so that the text of the previous operation cannot satisfy the next check.
  message.clear();
  EXPECT_FALSE(module->RestoreFactorySettings(V({0x12}), {}, V({1, 2, 3, 4, 5, 6}), message));
  EXPECT_EQ(message, transport->openError);
  EXPECT_EQ(ElapsedSince(start), 0);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(module->JobCount(), 0);
}

// The error is kept until the full 6100 ms are over instead of ending the search at once. `sent`
// also records attempts that failed, so its size of one shows that the rounds at 800 ms and later
// were dropped.
TEST_F(Operations, SearchSendFailureIsReportedAfterTheWait) {
  AddDevice(Device(0x12, 1, 11));
  transport->sendError = [](const FakeTransport::Sent&) { return std::string("Network is unreachable"); };
  const SearchOutcome outcome = Search({0x12}, {});
  EXPECT_EQ(outcome.failure.value_or(""), "Network is unreachable");
  EXPECT_EQ(outcome.elapsedMs, 6100);
  EXPECT_EQ(transport->sent.size(), 1u);  // no further frame after a failed send
}

TEST_F(Operations, ReplyThatCameBeforeTheSearchIsNotReported) {
  autoClose = false;  // the listener stays open between operations
  std::string message;
  // Run just to get the listener open; no device exists, so it times out and its result is
  // ignored.
  module->RestoreFactorySettings(V({0x12}), {}, V({1, 2, 3, 4, 5, 6}), message);
  ASSERT_TRUE(module->ListenerOpen());
  // Not added to the transport, so it cannot answer the search itself. Its one reply is injected
  // while no operation runs, and a search that started with old datagrams would report it.
  FakeScoutDevice stale(Device(0x12, 9, 19));
  transport->Inject(FakeScoutDevice::SearchReplyFrame(stale.CurrentIdentity()));
  const SearchOutcome outcome = Search({0x12}, {});
  EXPECT_TRUE(outcome.replies.empty());
}

TEST_F(Operations, FloodOfDatagramsNeitherHidesRepliesNorGrowsWithoutBound) {
  // The search is for this device's address, 10.0.0.11. The foreign one has the same type, so its
  // replies are collected too, but its address ends in 17 and cannot end the search.
  FakeScoutDevice& own = AddDevice(Device(0x12, 1, 11));
  FakeScoutDevice other(Device(0x12, 7, 17));
  const auto foreign = FakeScoutDevice::SearchReplyFrame(other.CurrentIdentity());
  const auto foreignSetName = FakeScoutDevice::SetReplyFrame(0x1008, other.CurrentIdentity().mac, 0);
  // Before the own reply comes (at 20 ms): far more foreign search replies than
  // a mailbox holds, plus set-name replies and datagrams that are no reply.
  clock->After(10ms, [&] {
    // Three times the capacity makes sure that the mailbox is full before the own reply comes at
    // 20 ms, as it is not emptied until the next poll.
    for (size_t i = 0; i < 3 * ReplyHub::kMailboxCapacity; ++i) {
      transport->Inject(foreign);
      transport->Inject(foreignSetName);
      transport->Inject(std::vector<uint8_t>(300, 0x10));
    }
  });
  const SearchOutcome outcome = Search({0x12}, {10, 0, 0, 11});
  // Storage is capped, so the own reply of the first frame is lost in the flood;
  // the next frame's reply still ends the search long before its time.
  EXPECT_EQ(outcome.replies.size(), ReplyHub::kMailboxCapacity + 1);
  // The own reply comes last because it is the one that ended the search.
  EXPECT_EQ(outcome.replies.back().IP[3], 11);
  // The second frame goes out at 800 ms, its reply comes 20 ms later, and the poll at 900 ms finds
  // it.
  EXPECT_EQ(outcome.elapsedMs, 900);

  // A set-name operation takes only its device's replies: the same flood does
  // not reach its mailbox at all.
  clock->After(10ms, [&] {
    // Falls again before the own reply at 20 ms. If these replies shared the operation's mailbox,
    // they would fill it and the confirmation would be lost.
    for (size_t i = 0; i < 3 * ReplyHub::kMailboxCapacity; ++i) transport->Inject(foreignSetName);
  });
  std::string message;
  const auto mac = own.CurrentIdentity().mac;
  EXPECT_TRUE(module->SetDeviceName(V({0x12}), V({10, 0, 0, 11}), std::vector<uint8_t>(mac.begin(), mac.end()),
                                    Field("n"), Field("s"), message))
      << message;
}

// The MAC address of Device(0x12, 1, ...), the device that the configuration tests add.
const std::vector<uint8_t> kMac1{0x00, 0x90, 0xE8, 0x00, 0x00, 0x01};
// No device added for the configuration operations has this address; InjectForeignReplies uses the
// same bytes for its foreign sender.
const std::vector<uint8_t> kMac2{0x00, 0x90, 0xE8, 0x00, 0x00, 0x02};

enum class Op { Name, IP, Restore };

// What differs between the three operations when no answer comes; everything else in the ConfigOps
// tests is common to them.
struct OpCase {
  Op op;
  const char* timeoutText;
  int timeoutMs;
};

// Also forms the last part of the generated test names, so the texts may hold only characters that
// gtest accepts there.
const char* OpName(Op op) {
  return op == Op::Name ? "SetDeviceName" : op == Op::IP ? "SetDeviceIP" : "RestoreFactorySettings";
}
// gtest finds this by argument-dependent lookup and prints the operation's name for a parameter
// instead of its raw bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << OpName(c.op); }

// Every TEST_P below runs once for each operation, so the three must agree on sending, matching
// replies and timing out.
class ConfigOps : public Operations, public ::testing::WithParamInterface<OpCase> {
 protected:
  // Calls the operation under test with fixed new values, so that a test varies just the target
  // address and the MAC address. Tests that look at the device afterwards expect these values:
  // "Dock 5", "SN-77" and 10.0.0.50.
  bool Run(std::vector<uint8_t> ip, std::vector<uint8_t> mac, std::string& message) {
    switch (GetParam().op) {
      case Op::Name:
        return module->SetDeviceName(V({0x12}), ip, mac, Field("Dock 5"), Field("SN-77"), message);
      case Op::IP:
        return module->SetDeviceIP(V({0x12}), ip, mac, V({10, 0, 0, 50}), V({255, 255, 0, 0}), V({10, 0, 0, 254}),
                                   message);
      case Op::Restore:
        return module->RestoreFactorySettings(V({0x12}), ip, mac, message);
    }
    // Not reached for the three enumerators; it gives the function a value after the switch.
    return false;
  }
};

// The direct send goes out at 0 ms and the broadcast at 1 ms. The first poll follows at once and
// finds nothing, since the device answers after 20 ms; the second, at 101 ms, finds the
// confirmation.
TEST_P(ConfigOps, ConfirmedAtTheSecondPollAfterDirectAndBroadcastSend) {
  FakeScoutDevice& device = AddDevice(Device(0x12, 1, 11));
  std::string message = "untouched";
  const auto start = clock->Now();
  EXPECT_TRUE(Run(V({10, 0, 0, 11}), kMac1, message));
  // Success leaves the caller's text alone; `message` is written on failure.
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(ElapsedSince(start), 1 + 100);  // 1 ms between the two sends, then one poll interval
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[0].dest, "10.0.0.11");
  EXPECT_EQ(transport->sent[1].dest, "255.255.255.255");
  // Both sends carry the same bytes, so it makes no difference to the device which of them
  // arrives.
  EXPECT_EQ(transport->sent[0].data, transport->sent[1].data);
  EXPECT_EQ(device.ReceivedDatagrams().size(), 2u);
  if (GetParam().op == Op::Name) {
    // The device keeps the whole 21-byte field, so the padding is part of the comparison: 6
    // characters and 15 zeros here, 5 and 16 for the serial number.
    EXPECT_EQ(device.CurrentIdentity().name, std::string("Dock 5") + std::string(15, '\0'));
    EXPECT_EQ(device.CurrentIdentity().serialNumber, std::string("SN-77") + std::string(16, '\0'));
  }
  if (GetParam().op == Op::IP) {
    EXPECT_EQ(FakeScoutDevice::DottedText(device.CurrentIdentity().ip), "10.0.0.50");
  }
  EXPECT_FALSE(module->ListenerOpen());
}

// The device is there but stays silent. The wait starts after the second send, so a limit of 5000
// ms ends at 5001 and the restore's 8000 at 8001.
TEST_P(ConfigOps, NoAnswerTimesOut) {
  AddDevice(Device(0x12, 1, 11), {.answerSetName = false, .answerSetIP = false, .answerRestore = false});
  std::string message;
  const auto start = clock->Now();
  EXPECT_FALSE(Run({}, kMac1, message));
  EXPECT_EQ(message, GetParam().timeoutText);
  EXPECT_EQ(ElapsedSince(start), GetParam().timeoutMs + 1);  // +1 ms between the two sends
  EXPECT_EQ(module->JobCount(), 0);
}

// Replies of another device (a refusal, a confirmation) reach the listener
// before the own device answers.
void InjectForeignReplies(FakeClock& clock, FakeTransport& transport) {
  // The address in kMac2, which differs from the own device's in its last byte alone.
  const std::array<uint8_t, 6> other{0x00, 0x90, 0xE8, 0x00, 0x00, 0x02};
  // Runs later, when the operation moves the clock past 10 ms, so `other` is copied into the
  // lambda; the reference to the function's local would be gone by then. All kinds of reply are
  // injected, so the helper suits each operation.
  clock.After(10ms, [&transport, other] {
    transport.Inject(FakeScoutDevice::SetReplyFrame(0x1006, other, 1));
    transport.Inject(FakeScoutDevice::SetReplyFrame(0x1008, other, 1));
    transport.Inject(FakeScoutDevice::RestoreReply(other, false));
  });
}

// The foreign replies come at 10 ms and the own at 20 ms, so both are there at the same poll. An
// operation that took the first reply without comparing the MAC address would end with the other
// device's refusal.
TEST_P(ConfigOps, ForeignRepliesFirstThenOwn) {
  AddDevice(Device(0x12, 1, 11));  // answers after 20 ms
  InjectForeignReplies(*clock, *transport);
  std::string message;
  EXPECT_TRUE(Run({}, kMac1, message)) << message;
}

// The counterpart of the test above: with the own device silent, a foreign refusal must not become
// a failure text, nor a foreign confirmation a success. The full time-out has to run.
TEST_P(ConfigOps, ForeignRepliesAloneAreNoAnswer) {
  AddDevice(Device(0x12, 1, 11), {.answerSetName = false, .answerSetIP = false, .answerRestore = false});
  InjectForeignReplies(*clock, *transport);
  std::string message;
  EXPECT_FALSE(Run({}, kMac1, message));
  EXPECT_EQ(message, GetParam().timeoutText);
}

// A late answer must not confirm the next request. With a limit of 5000 ms the latency is 5500 ms,
// so the first run gives up at 5001 ms and the replies fall into the one-second sleep after it.
// The listener is still open then, so they do arrive.
TEST_P(ConfigOps, LateConfirmationOfAnEarlierOperationIsNoSuccess) {
  autoClose = false;  // the listener stays open, so the late reply does arrive
  FakeScoutDevice& device = AddDevice(Device(0x12, 1, 11));
  transport->latency = std::chrono::milliseconds(GetParam().timeoutMs + 500);
  std::string message;
  EXPECT_FALSE(Run({}, kMac1, message));
  // The late replies arrive while nothing runs; then the device goes silent.
  clock->SleepUntil(clock->Now() + 1s);
  // Silenced before the second run, so a success there could come from nothing but the old
  // replies.
  device.SetScript({.answerSetName = false, .answerSetIP = false, .answerRestore = false});
  message.clear();
  EXPECT_FALSE(Run({}, kMac1, message));
  EXPECT_EQ(message, GetParam().timeoutText);
}

// A failed direct send is not final, because the broadcast alone can reach the device; the error
// is then not reported as a failure. If both sends fail, the operation fails too.
TEST_P(ConfigOps, DirectSendFailureFallsBackToBroadcast) {
  AddDevice(Device(0x12, 1, 11));
  transport->sendError = [](const FakeTransport::Sent& s) {
    return s.dest == "10.0.0.99" ? std::string("No route to host") : std::string();
  };
  std::string message;
  EXPECT_TRUE(Run(V({10, 0, 0, 99}), kMac1, message)) << message;

  transport->sendError = [](const FakeTransport::Sent& s) { return "down: " + s.dest; };
  message.clear();
  EXPECT_FALSE(Run(V({10, 0, 0, 99}), kMac1, message));
  // Both errors, joined in the order of the sends.
  EXPECT_EQ(message, "down: 10.0.0.99; down: 255.255.255.255");
  EXPECT_EQ(module->JobCount(), 0);
}

// A restore is given 8 seconds, the other two operations 5. The name generator makes tests such as
// All/ConfigOps.NoAnswerTimesOut/SetDeviceIP.
INSTANTIATE_TEST_SUITE_P(All, ConfigOps,
                         ::testing::Values(OpCase{Op::Name, "超时", 5000}, OpCase{Op::IP, "超时", 5000},
                                           OpCase{Op::Restore, "超时", 8000}),
                         [](const auto& info) { return std::string(OpName(info.param.op)); });

// A state other than zero in the device's reply is a refusal, with the same text for 1 and 2. The
// text differs from that of a time-out, so a caller can tell a device that said no from one that
// did not answer.
TEST_F(Operations, DeviceRefusalGivesFailed) {
  AddDevice(Device(0x12, 1, 11), {.setNameState = 1, .setIPState = 2});
  std::string message;
  EXPECT_FALSE(module->SetDeviceName(V({0x12}), {}, kMac1, Field("x"), Field("y"), message));
  EXPECT_EQ(message, "失败");
  message.clear();
  EXPECT_FALSE(module->SetDeviceIP(V({0x12}), {}, kMac1, V({1, 2, 3, 4}), V({255, 0, 0, 0}), V({1, 1, 1, 1}), message));
  EXPECT_EQ(message, "失败");
}

TEST_F(Operations, SetDeviceIPReachesDeviceByBroadcastWhenAddressedAtItsNewAddress) {
  FakeScoutDevice& device = AddDevice(Device(0x12, 1, 11));
  std::string message;
  EXPECT_TRUE(module->SetDeviceIP(V({0x12}), V({10, 0, 0, 50}), kMac1, V({10, 0, 0, 50}), V({255, 255, 255, 0}),
                                  V({10, 0, 0, 254}), message))
      << message;
  const auto received = device.ReceivedDatagrams();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].destination, "10.0.0.50");  // ignored: not its address yet
  EXPECT_EQ(received[1].destination, "255.255.255.255");
}

// Without an address there is no direct target, yet the number of sends stays at two: the
// broadcast takes the place of the direct one.
TEST_F(Operations, EmptyAddressSendsTwoBroadcasts) {
  AddDevice(Device(0x12, 1, 11));
  std::string message;
  EXPECT_TRUE(module->SetDeviceIP(V({0x12}), {}, kMac1, V({10, 0, 0, 50}), V({255, 255, 255, 0}), V({10, 0, 0, 254}),
                                  message));
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[0].dest, "255.255.255.255");
  EXPECT_EQ(transport->sent[1].dest, "255.255.255.255");
}

// Nearly every row has a single wrong length, so its message names the argument that was refused.
// The row with all arguments empty shows the order: the type is checked first.
TEST_F(Operations, ArgumentLengthsAreCheckedBeforeAnythingIsSent) {
  const auto ok1 = V({0x12}), ok4 = V({10, 0, 0, 1}), ok6 = kMac1;
  const auto ok21 = Field("x");
  const std::vector<uint8_t> none, three{1, 2, 3}, five{1, 2, 3, 4, 5}, seven{1, 2, 3, 4, 5, 6, 7};
  // One byte short of the 21 that name and serial number need.
  const std::vector<uint8_t> twenty(20, 'a'), two{1, 2};
  struct NameCase {
    std::vector<uint8_t> type, ip, mac, name, serial;
    const char* message;
  };
  const NameCase names[] = {
      {two, ok4, ok6, ok21, ok21, "设备类型参数长度出错"},  {ok1, three, ok6, ok21, ok21, "IP地址参数长度出错"},
      {ok1, ok4, five, ok21, ok21, "MAC地址参数长度出错"},   {ok1, ok4, ok6, twenty, ok21, "设备名参数长度出错"},
      {ok1, ok4, ok6, ok21, twenty, "设备编号参数长度出错"}, {none, none, none, none, none, "设备类型参数长度出错"},
  };
  for (const auto& c : names) {
    std::string message;
    EXPECT_FALSE(module->SetDeviceName(c.type, c.ip, c.mac, c.name, c.serial, message));
    EXPECT_EQ(message, c.message);
  }
  struct IPCase {
    std::vector<uint8_t> type, ip, mac, newIP, mask, gateway;
    const char* message;
  };
  // The target address and the new address share one message. An empty target is accepted
  // elsewhere, but an empty mask is refused.
  const IPCase ips[] = {
      {two, ok4, ok6, ok4, ok4, ok4, "设备类型参数长度出错"}, {ok1, five, ok6, ok4, ok4, ok4, "IP地址参数长度出错"},
      {ok1, ok4, seven, ok4, ok4, ok4, "MAC地址参数长度出错"}, {ok1, ok4, ok6, three, ok4, ok4, "IP地址参数长度出错"},
      {ok1, ok4, ok6, ok4, none, ok4, "子网掩码参数长度出错"}, {ok1, ok4, ok6, ok4, ok4, five, "网关地址参数长度出错"},
  };
  for (const auto& c : ips) {
    std::string message;
    EXPECT_FALSE(module->SetDeviceIP(c.type, c.ip, c.mac, c.newIP, c.mask, c.gateway, message));
    EXPECT_EQ(message, c.message);
  }
  // A restore never goes out without a complete MAC address.
  const struct {
    std::vector<uint8_t> type, ip, mac;
    const char* message;
  } restores[] = {
      {ok1, ok4, none, "MAC地址参数长度出错"}, {ok1, ok4, five, "MAC地址参数长度出错"},
      {ok1, ok4, seven, "MAC地址参数长度出错"}, {ok1, three, ok6, "IP地址参数长度出错"},
      {none, ok4, ok6, "设备类型参数长度出错"},
  };
  for (const auto& c : restores) {
    std::string message;
    EXPECT_FALSE(module->RestoreFactorySettings(c.type, c.ip, c.mac, message));
    EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(transport->opens, 0);
}

// The request is the three letters SWD and the six MAC bytes, nine in all; the device type is not
// part of it. The device answers with its tag in lower case, which must count as a confirmation
// too.
TEST_F(Operations, RestoreRequestAndLowerCaseReply) {
  FakeScoutDevice& device = AddDevice(Device(0x12, 1, 11), {.lowerCaseRestoreTag = true});
  std::string message;
  EXPECT_TRUE(module->RestoreFactorySettings(V({0x12}), {}, kMac1, message)) << message;
  const auto received = device.ReceivedDatagrams();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].data, (std::vector<uint8_t>{'S', 'W', 'D', 0x00, 0x90, 0xE8, 0x00, 0x00, 0x01}));
}

// No device exists, so both runs time out, and just the listener is of interest. The first run
// opens and closes it; the second has to open it again and leaves it open, which makes two opens.
TEST_F(Operations, AutoCloseDecidesWhetherTheListenerStaysOpen) {
  for (bool close : {true, false}) {
    autoClose = close;
    std::string message;
    module->RestoreFactorySettings(V({0x12}), {}, kMac2, message);
    EXPECT_EQ(module->ListenerOpen(), !close);
  }
  EXPECT_EQ(transport->opens, 2);  // opened once per closed state, not per operation
}

}  // namespace
}  // namespace pv::scout
