// Settings, bindings, request sending, the job list and the reply hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeNetwork.h"
#include "Job.h"
#include "ReplyHub.h"
#include "Settings.h"
#include "UDPDataModule.h"

namespace pv::scout {
namespace {

using test::FakeClock;
using test::FakeTransport;

// Tests TUDPDataModule and the parts it works with, without real sockets or waiting. Make builds
// the module on a FakeTransport and must come before Init; a test then gives settings through
// Init, starts a send or an operation, and reads from the transport what was opened and sent. The
// TJob and ReplyHub tests stand apart and use counters and threads, and the settings test reads
// real files.
class Module : public ::testing::Test {
 protected:
  void Make(std::vector<std::string> ips) {
    localIPs = std::move(ips);
    auto owned = std::make_unique<FakeTransport>(*clock);
    // Taken before ownership moves into the module; the pointer is good for as long as that module
    // lives.
    transport = owned.get();
    module = std::make_unique<TUDPDataModule>(ModuleEnv{
        .transport = std::move(owned),
        .clock = clock,
        .localIPs = [this] { ++localIPReads; return localIPs; },
        .autoClose = [] { return true; },
    });
  }
  // Parses any JSON value, not just objects, so arrays and plain text reach the module's own
  // check. The text must be valid JSON, because the result is dereferenced unchecked.
  std::string Init(const std::string& text) { return module->InitScoutcmd(*TJSONFunc::ParseJSONValue(text)); }

  // Declared before the module, so it is destroyed after it; the transport inside the module
  // refers to this clock.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeTransport* transport = nullptr;
  std::vector<std::string> localIPs;
  int localIPReads = 0;
  std::unique_ptr<TUDPDataModule> module;
};

TEST_F(Module, PortsTakeNonZeroValuesOnly) {
  Make({"10.0.0.1"});
  // Zero counts as not given, and the defaults 65534 and 65533 stay.
  EXPECT_EQ(Init(R"({"DefaultPort": 0, "DevicePort": 0})"), "");
  EXPECT_EQ(module->DefaultPort(), 65534);
  EXPECT_EQ(module->DevicePort(), 65533);
  // A port may be given as text or as a number.
  EXPECT_EQ(Init(R"({"DefaultPort": "40001", "DevicePort": 40002})"), "");
  EXPECT_EQ(module->DefaultPort(), 40001);
  EXPECT_EQ(module->DevicePort(), 40002);
  // A missing key keeps the value from the earlier call and does not bring back the default.
  EXPECT_EQ(Init(R"({})"), "");
  EXPECT_EQ(module->DefaultPort(), 40001);
}

TEST_F(Module, RefusedSettingsChangeNothing) {
  Make({"10.0.0.1", "10.0.1.1"});
  ASSERT_EQ(Init(R"({"DevicePort": 40002, "Bindings": [{"IP": "10.0.0.1", "Port": "40003"}]})"), "");
  // Taken after a good call with values unlike the defaults, so a reset would be noticed as well
  // as a partial change.
  const Json kept = module->Arg();
  // The row with DefaultPort 1 mixes a good port with bad Bindings: it shows that nothing is
  // stored until everything has been checked.
  const char* refused[] = {
      R"([1, 2])",
      R"("text")",
      R"({"DefaultPort": 70000})",
      R"({"DevicePort": -1})",
      R"({"DefaultPort": 1, "Bindings": {"IP": "10.0.0.1"}})",
      R"({"Bindings": [{"IP": "10.0.0.1"}]})",
      R"({"Bindings": [5]})",
      R"({"Bindings": [{"IP": "10.0.0.1", "Port": "0"}]})",
      R"({"Bindings": [{"IP": "10.0.0.1", "Port": 65536}]})",
      R"({"DeviceNameCharset": "NO-SUCH-CHARSET"})",
  };
  for (const char* text : refused) {
    EXPECT_NE(Init(text), "") << text;
    // Checked after each refusal, since a later one could hide a change made by an earlier one.
    EXPECT_EQ(module->DevicePort(), 40002) << text;
    EXPECT_EQ(module->Arg(), kept) << text;
    ASSERT_EQ(module->Bindings().size(), 1u) << text;
  }
}

TEST_F(Module, OneLocalAddressIgnoresBindings) {
  Make({"10.0.0.1"});
  EXPECT_EQ(Init(R"({"DefaultPort": 40001, "Bindings": [{"IP": "10.0.0.1", "Port": "40009"}]})"), "");
  // With a single local address there is nothing to choose between, so even a matching entry is
  // dropped, and its port 40009 with it.
  EXPECT_TRUE(module->Bindings().empty());
  std::string message;
  // No fake device is there to answer and the result is not looked at; the call just makes the
  // module open its listener.
  module->RestoreFactorySettings(std::vector<uint8_t>{0x12}, {}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, message);
  EXPECT_TRUE(transport->openedBindings.empty());
  EXPECT_EQ(transport->openedDefaultPort, 40001);
}

TEST_F(Module, EmptyBindingsAreFilledWithEveryLocalAddress) {
  Make({"10.0.0.1", "10.0.1.1"});
  EXPECT_EQ(Init(R"({"DefaultPort": 40001, "Bindings": []})"), "");
  // Each local address gets the default port of the same call, 40001.
  EXPECT_EQ(module->Bindings(), (std::vector<Binding>{{"10.0.0.1", 40001}, {"10.0.1.1", 40001}}));
  // Ports are written back into the settings as text, although the bindings hold numbers.
  EXPECT_EQ(module->Arg()["Bindings"].dump(),
            R"([{"IP":"10.0.0.1","Port":"40001"},{"IP":"10.0.1.1","Port":"40001"}])");
  // Missing "Bindings" are added and filled the same way.
  EXPECT_EQ(Init(R"({"DefaultPort": 40005})"), "");
  EXPECT_EQ(module->Bindings().size(), 2u);
  // Filled anew with this call's default port, so the 40001 entries from before are not kept.
  EXPECT_EQ(module->Arg()["Bindings"][1]["Port"], "40005");
  EXPECT_EQ(localIPReads, 1);  // read once, on first use
}

TEST_F(Module, BindingsKeepLocalAddressesOnly) {
  Make({"10.0.0.1", "10.0.1.1"});
  EXPECT_EQ(Init(R"({"Bindings": [{"IP": "192.0.2.7", "Port": "40001"},
                                  {"IP": "10.0.1.1", "Port": "not a number"},
                                  {"IP": "10.0.0.1", "Port": 40002}]})"),
            "");
  // The foreign address is skipped and the unreadable port becomes the default 65534, while an
  // out-of-range number such as 65536 refuses the whole call. The order is that of the settings,
  // not of the local addresses.
  EXPECT_EQ(module->Bindings(), (std::vector<Binding>{{"10.0.1.1", 65534}, {"10.0.0.1", 40002}}));
  // Every entry skipped: the listener takes its default port on every address.
  EXPECT_EQ(Init(R"({"Bindings": [{"IP": "192.0.2.7", "Port": "40001"}]})"), "");
  EXPECT_TRUE(module->Bindings().empty());
}

TEST_F(Module, SendBufferUnicastOrOneBroadcastPerBinding) {
  Make({"10.0.0.1", "10.0.1.1"});
  ASSERT_EQ(Init(R"({"DevicePort": 40002, "Bindings": []})"), "");
  std::string message;
  // Open the listener through a running job, as every operation does.
  const std::vector<uint8_t> data{1, 2, 3};
  // Done directly on the transport because SendBuffer is called here outside an operation. No sink
  // is needed, as no replies are expected.
  transport->Open(module->Bindings(), 65534, nullptr);

  EXPECT_EQ(module->SendBuffer(std::vector<uint8_t>{10, 0, 0, 9}, data), "");
  EXPECT_EQ(module->SendBuffer({}, data), "");
  EXPECT_EQ(module->SendBuffer(std::vector<uint8_t>{255, 255, 255, 255}, data), "");
  ASSERT_EQ(transport->sent.size(), 5u);
  EXPECT_EQ(transport->sent[0].dest, "10.0.0.9");
  EXPECT_EQ(transport->sent[0].port, 40002);
  // A unicast names no source binding.
  EXPECT_FALSE(transport->sent[0].source);
  // Entries 1 and 3 start the two broadcasts, and the entry after each is the second binding's.
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(transport->sent[i].dest, "255.255.255.255");
    EXPECT_EQ(transport->sent[i].source->ip, "10.0.0.1");
    EXPECT_EQ(transport->sent[i + 1].source->ip, "10.0.1.1");
  }
}

TEST_F(Module, BroadcastFailsOnlyWhenEveryBindingFails) {
  Make({"10.0.0.1", "10.0.1.1"});
  ASSERT_EQ(Init(R"({"Bindings": []})"), "");
  transport->Open(module->Bindings(), 65534, nullptr);
  // Fails the first binding alone, so going on to the second can be told from stopping at the
  // first error.
  transport->sendError = [](const FakeTransport::Sent& s) {
    return s.source && s.source->ip == "10.0.0.1" ? std::string("link down") : std::string();
  };
  EXPECT_EQ(module->SendBuffer({}, std::vector<uint8_t>{1}), "");
  EXPECT_EQ(transport->sent.size(), 2u);  // the second binding still sent
  transport->sendError = [](const FakeTransport::Sent& s) { return "down " + s.source->ip; };
  // When no binding gets through, the reasons are joined in binding order.
  EXPECT_EQ(module->SendBuffer({}, std::vector<uint8_t>{1}), "down 10.0.0.1; down 10.0.1.1");
}

TEST(Job, ListenerOpensWithTheFirstJobAndClosesAfterTheLast) {
  int opens = 0, closes = 0;
  bool open = false;
  TJob job({.open =
                [&] {
                  // Counts real openings, so the test holds whether TJob calls open for the first
                  // job or for each one.
                  if (!open) ++opens;
                  open = true;
                  return std::string();
                },
            .last_finished =
                [&] {
                  ++closes;
                  open = false;
                }});
  EXPECT_EQ(job.JobReady("a"), "");
  EXPECT_EQ(job.JobReady("b"), "");
  EXPECT_EQ(job.Count(), 2);
  job.JobFinished("a");
  EXPECT_TRUE(open);
  job.JobFinished("a");  // unknown id: nothing happens
  // The repeated "a" must not be counted against "b": one job is still running, so the listener
  // has to stay open.
  EXPECT_EQ(closes, 0);
  job.JobFinished("b");
  EXPECT_FALSE(open);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
}

TEST(Job, FailedOpenAddsNoJob) {
  // FAIL in last_finished makes the test fail if finishing an id that was never added closes a
  // listener that never opened.
  TJob job({.open = [] { return std::string("port taken"); }, .last_finished = [] { FAIL(); }});
  EXPECT_EQ(job.JobReady("a"), "port taken");
  EXPECT_EQ(job.Count(), 0);
  job.JobFinished("a");
}

// Four threads deliver at once while three subscriptions exist, so both the locking and the
// separate mailboxes are put to use.
TEST(ReplyHub, ConcurrentWaitersEachSeeEveryReplyOfTheirKind) {
  ReplyHub hub;
  ReplyHub::Subscription searchA(hub, [](const Reply& r) { return std::holds_alternative<TCustomData0x1004>(r); });
  ReplyHub::Subscription searchB(hub, [](const Reply& r) { return std::holds_alternative<TCustomData0x1004>(r); });
  ReplyHub::Subscription restores(hub, [](const Reply& r) { return std::holds_alternative<TCMDRestResponse>(r); });
  constexpr int kPerThread = 200;
  std::vector<std::thread> listeners;
  for (int t = 0; t < 4; ++t)
    listeners.emplace_back([&] {
      Frame frame = BuildSearchFrame(0x12);
      // Turns the request into a search reply. The CRC is left stale, which the receiver accepts.
      frame[2] = 0x04;
      for (int i = 0; i < kPerThread; ++i) hub.Deliver(frame);
    });
  for (auto& t : listeners) t.join();
  // 4 threads times 200 deliveries: each search subscription gets all 800, so one waiter does not
  // use up replies meant for another.
  EXPECT_EQ(searchA.Take().size(), 4u * kPerThread);
  EXPECT_EQ(searchB.Take().size(), 4u * kPerThread);
  EXPECT_TRUE(restores.Take().empty());
  EXPECT_TRUE(searchA.Take().empty());  // taken once
}

TEST(ReplyHub, NothingIsStoredWithoutWaitersAndMailboxesAreCapped) {
  ReplyHub hub;
  const std::vector<uint8_t> restore{'R', 'S', 'W', 'D', 'O', 'K', 1, 2, 3, 4, 5, 6};
  // Delivered before anyone subscribes, so a later subscription must not find it.
  hub.Deliver(restore);
  // An empty filter takes replies of any kind.
  ReplyHub::Subscription late(hub, nullptr);
  EXPECT_TRUE(late.Take().empty());
  for (size_t i = 0; i < ReplyHub::kMailboxCapacity + 10; ++i) hub.Deliver(restore);
  // Ten more than fit are sent and ten are counted as dropped, so a full mailbox does not grow and
  // the loss can be seen.
  EXPECT_EQ(late.Dropped(), 10u);
  EXPECT_EQ(late.Take().size(), ReplyHub::kMailboxCapacity);
}

TEST(Settings, AutoCloseFromIni) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("scoutcmd-ini-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "libscoutcmd.ini").string();
  // Section and key match in any letter case and blanks around them are ignored. A value that is
  // neither true nor false, such as "maybe", gives the default, as does a key in another section.
  const struct {
    const char* content;
    bool expected;
  } cases[] = {
      {"[UDP]\nAutoClose=0\n", false},      {"[UDP]\nAutoClose=False\n", false},
      {"[udp]\n autoclose = false \n", false}, {"[UDP]\nAutoClose=1\n", true},
      {"[Other]\nAutoClose=0\n", true},     {"[UDP]\nAutoClose=maybe\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of the statement, so the text is on file before it
    // is read; opening it also empties what the previous row left.
    std::ofstream(path) << c.content;
    EXPECT_EQ(ReadIniBool(path, "UDP", "AutoClose", true), c.expected) << c.content;
  }
  // A missing file gives the default and is no error.
  EXPECT_TRUE(ReadIniBool((dir / "missing.ini").string(), "UDP", "AutoClose", true));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pv::scout
