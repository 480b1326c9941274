/*
 * Runs the management server over real loopback sockets, with well-behaved clients beside raw
 * peers that stall, flood or send nonsense. A request passes the handshake, the checks on its form
 * and its argument, and then reaches a service, device or service-control double that records its
 * calls; tests of refusals check those records as well as the answer. Most tests use RpcFixture
 * and call Start again to change limits, while the lifecycle and push tests build an RpcServer
 * around a handler of their own. Sessions come and go on other threads, so their counts are
 * awaited, not read once.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "RpcTestSupport.h"

namespace pv::rpctest {
namespace {

using namespace std::chrono_literals;
using protocol::BuildRequest;

// ---------------------------------------------------------------- handshake

TEST_F(RpcFixture, AuthenticatedClientCallsAMethodAndEachConnectionGetsAFreshNonce) {
  auto a = Client();
  auto b = Client();
  // 64 lowercase hex digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_match(a->Nonce(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a->Nonce(), b->Nonce());
  const Json answer = a->Call("TDSBridgeManager.GetAllPortList", Json::array());
  ASSERT_TRUE(answer.is_string());
  EXPECT_EQ(answer.get<std::string>(), R"({"AllPortList":[{"PortName":"COM5"}]})");
  // Awaited, because the server may count a connection slightly later than the client sees its
  // answer.
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 2; }));
}

TEST_F(RpcFixture, AWrongSecretIsRefusedAndTheConnectionClosed) {
  RpcClient client;
  client.Connect("127.0.0.1", port_);
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client.Authenticate("not-the-secret"); }, &message), protocol::kAuthFailed);
  EXPECT_EQ(message, "authentication failed");
  EXPECT_TRUE(ClosedByServer(client));
  // ConnectionCount covers authenticated connections only; SessionCount also includes those still
  // in their handshake.
  EXPECT_EQ(protocol_->ConnectionCount(), 0u);
}

TEST_F(RpcFixture, NothingRunsBeforeAuthentication) {
  struct Case {
    std::string line;
    int code;  // 0: closed without an answer
  };
  // The 5000 characters in one of these lines are too many only before authentication; an
  // authenticated session takes far longer messages. The last line is a notification, having no
  // id, and so it gets no answer at all.
  const std::vector<Case> cases = {
      {BuildRequest(1, "TDSBridgeManager.GetAllPortList", Json::array()), protocol::kAuthRequired},
      {BuildRequest(1, "Session.SetProperties", Json::array({Json{{"AppName", "x"}}})), protocol::kAuthRequired},
      {BuildRequest(1, "Channel.Register", Json::array({"CallBackBase", "Trap", ""})), protocol::kAuthRequired},
      {"this is not json", protocol::kAuthRequired},
      {std::string(5000, 'x'), protocol::kMessageTooLarge},
      {R"({"jsonrpc":"2.0","method":"TDSBridgeManager.StopService","params":["{}"]})", 0},
  };
  // Each case needs its own connection, since the server closes it after the first wrong line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto client = Raw();
    ASSERT_TRUE(client->ReadRawLine(5000).has_value());  // the hello
    client->SendRaw(c.line + "\n");
    if (c.code != 0) {
      const auto answer = client->ReadRawLine(5000);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(Json::parse(*answer)["error"]["code"], c.code);
    }
    EXPECT_TRUE(ClosedByServer(*client));
  }
  // The refusals above prove little by themselves; these records show that neither the service nor
  // the service control was reached.
  EXPECT_TRUE(service_->Calls().empty());
  EXPECT_TRUE(ControlCalls().empty());
  EXPECT_EQ(protocol_->ConnectionCount(), 0u);
}

TEST_F(RpcFixture, AConnectionThatDoesNotAuthenticateInTimeIsClosed) {
  Start([](rpc::ManagementOptions& o) { o.server.auth_timeout = 300ms; });
  // Counted from the connect, which comes before the server's own start of the time.
  const auto start = std::chrono::steady_clock::now();
  auto silent = Raw();
  ASSERT_TRUE(silent->ReadRawLine(5000).has_value());
  EXPECT_TRUE(ClosedByServer(*silent));
  // Guards against a close that comes too early, for instance because of some other fault. The
  // start was taken before connecting, so the measured time can't fall short by accident.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A client that authenticates in time stays.
  auto client = Client();
  std::this_thread::sleep_for(400ms);  // past the authentication time: nothing may close it now
  EXPECT_NO_THROW(client->Call("TDSBridgeManager.GetAllPortList", Json::array()));
}

// A peer that connects from `source` (a loopback address) and never says a word.
class Stranger {
 public:
  Stranger(const char* source, uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    // The port stays 0 from the value initialisation, which lets the kernel choose a free one.
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The connect is tried only if the bind worked. A failure of either leaves connected_ false
    // for the test to assert on, as a constructor can't use ASSERT.
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Stranger() { close(fd_); }
  bool Connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(RpcFixture, StrangersHoldingHandshakesCannotKeepAuthenticatedClientsOut) {
  // With the real limits and from the same address as the clients.
  std::vector<std::unique_ptr<Stranger>> strangers;
  // More idle peers than the cap on connections: if handshakes took places under that cap, no
  // client could get in below.
  for (int i = 0; i < protocol::kMaxConnections + 10; ++i) {
    strangers.push_back(std::make_unique<Stranger>("127.0.0.1", port_));
    ASSERT_TRUE(strangers.back()->Connected());
  }
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_THROW(clients.push_back(Client()));
  }
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 25; }));
  for (auto& client : clients) EXPECT_NO_THROW(client->Call("TDSBridgeManager.GetAllPortList", Json::array()));
  // Every stranger is still there, so the clients were let in beside them and not by throwing them
  // out.
  EXPECT_EQ(protocol_->SessionCount(), 25u + strangers.size()) << "the strangers' handshakes wait for their time";
}

TEST_F(RpcFixture, AFloodFromOneAddressClosesOnlyItsOwnHandshakes) {
  // A small budget lets a handful of peers fill it.
  Start([](rpc::ManagementOptions& o) { o.server.max_handshakes = 4; });
  auto pending = Raw();  // a client still in its handshake
  // Makes sure this handshake is in place before the flood begins, so that it is the oldest one
  // and the likeliest victim of a rule that looks at age alone.
  EXPECT_TRUE(WaitUntil([&] { return protocol_->SessionCount() == 1; }));
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int i = 0; i < 10; ++i) {
    strangers.push_back(std::make_unique<Stranger>("127.0.0.2", port_));
    ASSERT_TRUE(strangers.back()->Connected());
  }
  // One place belongs to the pending client and three are left to the ten strangers, whose surplus
  // handshakes are closed.
  EXPECT_TRUE(WaitUntil([&] { return protocol_->SessionCount() == 4; })) << "the flood keeps the rest of the budget";
  // Authentication also moves this session out of the handshake budget, which leaves four places
  // for strangers.
  EXPECT_NO_THROW(pending->Authenticate(kSecret)) << "the other address's handshake was left alone";
  // Newcomers from other addresses take their places from the flood.
  auto third = std::make_unique<Stranger>("127.0.0.3", port_);
  auto fourth = std::make_unique<Stranger>("127.0.0.4", port_);
  auto fifth = std::make_unique<Stranger>("127.0.0.5", port_);
  EXPECT_TRUE(WaitUntil([&] { return protocol_->SessionCount() == 1u + 4u; }));
  EXPECT_NO_THROW(Client()) << "a new client still gets in";
}

TEST_F(RpcFixture, AuthenticatedConnectionsAboveTheCapAreRefusedAtTheirProofAndTheRestKeepsWorking) {
  Start([](rpc::ManagementOptions& o) { o.server.max_connections = 2; });
  auto first = Client();
  auto second = Client();
  auto pending = Raw();
  const auto hello = pending->ReadRawLine(5000);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(Json::parse(*hello).value("method", ""), "Session.Hello") << "a handshake goes on while every place is taken";
  RpcClient third;
  third.Connect("127.0.0.1", port_);
  std::string message;
  // The cap is applied only here, once the client has proved that it knows the secret, so this
  // answer is given to genuine clients.
  EXPECT_EQ(ErrorOf([&] { third.Authenticate(kSecret); }, &message), protocol::kTooManyConnections);
  EXPECT_EQ(message, "too many connections");
  EXPECT_TRUE(ClosedByServer(third));
  EXPECT_NO_THROW(first->Call("TDSBridgeManager.GetAllPortList", Json::array()));
  second->Close();
  second.reset();
  // The server must have noticed the departure before the next client tries, or that one would be
  // refused as well.
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 1; }));
  EXPECT_NO_THROW(Client());
}

// ---------------------------------------------------------------- start and stop

// Takes every session and its properties: a test's handler says only what its
// server method does.
class MethodHandler : public rpc::IRpcHandler {
 public:
  void OnAuthenticated(const std::shared_ptr<rpc::RpcSession>&) override {}
  void OnClosed(rpc::RpcSession&) override {}
  bool OnSetProperties(rpc::RpcSession&, const Json&) override { return true; }
};

// A server method that, once the stop has begun, tries to start the server
// again (as a property change would).
class RestartingHandler final : public MethodHandler {
 public:
  // Set after construction, because the server takes the handler in its constructor and so neither
  // can be given the other first. It has to be set before the server starts.
  rpc::RpcServer* server = nullptr;
  std::atomic<bool> in_method{false};
  // Written on the session's thread without a lock. The test reads it only after Stop, which waits
  // for the method, and after joining its caller.
  std::string failure;

  protocol::MethodAnswer OnServerMethod(rpc::RpcSession&, const protocol::ServerMethodInfo&, const Json&) override {
    in_method = true;
    // Holds the method until Stop has marked the server as not started, so that the Start below
    // falls into the middle of the stop.
    WaitUntil([&] { return !server->Started(); });
    try {
      server->Start(0);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return true;
  }
};

// A text that takes long to make its first piece (a search of a large log that
// finds little): it goes on only while it is still wanted.
class SlowText final : public protocol::TextSource {
 public:
  void Write(const Sink&, const StillWanted& still_wanted) override {
    // The limit only keeps a broken still_wanted from hanging the test for good; it lies far
    // beyond the time the test allows for ending the answer.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (still_wanted() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nothing was ever given to the sink, so the answer ends by an exception rather than as an
    // empty text.
    throw std::runtime_error("no longer wanted");
  }
};

class SlowTextHandler final : public MethodHandler {
 public:
  std::atomic<bool> asked{false};
  protocol::MethodAnswer OnServerMethod(rpc::RpcSession&, const protocol::ServerMethodInfo&, const Json&) override {
    asked = true;
    // The method returns at once and hands over the source; the text is made afterwards, when the
    // session calls Write.
    return std::unique_ptr<protocol::TextSource>(std::make_unique<SlowText>());
  }
};

TEST(RpcServerLifecycle, AClientThatHangsUpEndsAnAnswerStillBeingMade) {
  SlowTextHandler handler;
  rpc::RpcServer server(LoopbackServerOptions(), handler);
  server.Start(0);
  {
    // The inner scope ends the client's life, and with it the connection, while the server and its
    // handler live on.
    RpcClient client;
    client.Open("127.0.0.1", server.Port(), kSecret, Json());
    client.SendRaw(protocol::Frame(protocol::BuildRequest(1, "TDSBridgeManager.GetLogs", Json::array({"{}"}))));
    // The hang-up must meet an answer that was asked for; closing earlier might end the session
    // before the method is even called.
    ASSERT_TRUE(WaitUntil([&] { return handler.asked.load(); }));
  }  // hangs up without waiting for the answer
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return server.SessionCount() == 0; }, std::chrono::seconds(30)));
  // An answer that went on regardless would hold the session for its whole minute.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(20));
}

TEST(RpcServerLifecycle, AStartFromASessionWhileTheServerStopsFailsAndStartsNothing) {
  RestartingHandler handler;
  rpc::RpcServer server(LoopbackServerOptions(), handler);
  handler.server = &server;
  server.Start(0);
  // The call blocks until the stop ends its session, so it needs a thread of its own while the
  // test calls Stop.
  std::thread caller([&] {
    RpcClient client;
    client.Open("127.0.0.1", server.Port(), kSecret, Json());
    try {
      client.Call("TDSBridgeManager.GetAllPortList", Json::array());
    } catch (const std::exception&) {
      // The stop ends the session.
    }
  });
  // Stopping any earlier could end the session before the method runs, and no start would be
  // tried.
  ASSERT_TRUE(WaitUntil([&] { return handler.in_method.load(); }));
  server.Stop();  // waits for the method
  caller.join();
  EXPECT_EQ(handler.failure, "the management server is stopping");
  EXPECT_FALSE(server.Started());
  EXPECT_EQ(server.SessionCount(), 0u);
}

// ---------------------------------------------------------------- bad input

TEST_F(RpcFixture, BadInputGetsAClearErrorAndTheSessionAndOthersGoOn) {
  // Lowered so that the 70 KiB line at the end of the table is over the limit without sending a
  // huge one.
  Start([](rpc::ManagementOptions& o) { o.server.max_message = 64 * 1024; });
  auto bystander = Client();
  auto client = Client();
  struct Case {
    std::string line;
    int code;
  };
  // All lines go over the same connection, so each case also shows that the one before left the
  // session usable. Note the split: a wrong number or type of parameters gives kInvalidParams,
  // while a text that is passed on but holds no JSON object gives kServerMethodFailed.
  const std::vector<Case> cases = {
      {"not json at all", protocol::kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,", protocol::kParseError},
      {R"([{"jsonrpc":"2.0","id":1,"method":"TDSBridgeManager.GetAllPortList"}])", protocol::kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"TDSBridgeManager.GetAllPortList"})", protocol::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":42})", protocol::kInvalidRequest},
      {BuildRequest(1, "TDSBridgeManager.NoSuchMethod", Json::array({"{}"})), protocol::kMethodNotFound},
      {BuildRequest(1, "tdsbridgemanager.GetLogs", Json::array({"{}"})), protocol::kMethodNotFound},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json::array({Json{{"PortName", "COM5"}}})), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json::array()), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json::array({"{}", "{}"})), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json{{"AJsonStr", "{}"}}), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.GetAllPortList", Json::array({"{}"})), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.SearchDevices", Json::array({"{}"})), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.SearchDevices", Json::array({"{}", ""})), protocol::kInvalidParams},
      {BuildRequest(1, "Session.SetProperties", Json::array({"AppName"})), protocol::kInvalidParams},
      {BuildRequest(1, "Session.Authenticate", Json::array({"00"})), protocol::kInvalidRequest},
      {BuildRequest(1, "Channel.Register", Json::array({"OtherChannel", "Trap", ""})), protocol::kInvalidParams},
      {BuildRequest(1, "Channel.Register", Json::array({"CallBackBase", std::string(300, 'x'), ""})), protocol::kInvalidParams},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json::array({"[1,2]"})), protocol::kServerMethodFailed},
      {BuildRequest(1, "TDSBridgeManager.DeleteBridge", Json::array({"\"COM5\""})), protocol::kServerMethodFailed},
      {std::string(70 * 1024, 'x'), protocol::kMessageTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    client->SendRaw(c.line + "\n");
    // Exactly one answer is read per line. A second answer to one case would show up as a mismatch
    // in the next.
    const auto answer = client->ReadRawLine(5000);
    ASSERT_TRUE(answer.has_value());
    const Json reply = Json::parse(*answer);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
  }
  // A JSON value that is not an object never reaches the service.
  EXPECT_EQ(service_->CountOf("DeleteBridge"), 0);
  EXPECT_NO_THROW(client->Call("TDSBridgeManager.GetAllPortList", Json::array()));
  // The bystander's session was open all along, so trouble caused by one client's input would show
  // here.
  EXPECT_NO_THROW(bystander->Call("TDSBridgeManager.GetAllPortList", Json::array()));
}

TEST_F(RpcFixture, TooManyValuesInARequestOrItsArgumentAreRefusedBeforeAnythingRuns) {
  auto client = Client();
  std::string zeros = "0";
  // One zero to begin with and one more per permitted value: the array alone is over the limit by
  // one.
  for (size_t i = 0; i < protocol::kMaxMessageValues; ++i) zeros += ",0";
  // In the message itself: too large, like an over-long line; the session goes on.
  client->SendRaw(R"({"jsonrpc":"2.0","id":5,"method":"TDSBridgeManager.CreateBridge","params":[)" + zeros + "]}\n");
  const auto answer = client->ReadRawLine(10000);
  ASSERT_TRUE(answer.has_value());
  const Json reply = Json::parse(*answer);
  EXPECT_EQ(reply["error"]["code"], protocol::kMessageTooLarge);
  // The request carried id 5, but a message refused for its size is answered with a null id, so a
  // client can't match this error to its call.
  EXPECT_EQ(reply["id"], nullptr);
  // In the argument text: the method fails before the service sees it.
  const std::string argument = R"({"PortName":"COM5","PortEnable":true,"Tiny":[)" + zeros + "]}";
  std::string message;
  // Within the message this argument is a single string, however many zeros it holds. They count
  // as values only when the text itself is parsed, which needs the same limit again.
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("CreateBridge", argument); }, &message),
            protocol::kServerMethodFailed);
  EXPECT_NE(message.find(std::to_string(protocol::kMaxMessageValues)), std::string::npos) << message;
  EXPECT_EQ(service_->CountOf("CreateBridge"), 0);
  EXPECT_NO_THROW(client->Call("TDSBridgeManager.GetAllPortList", Json::array()));
}

// ---------------------------------------------------------------- server methods

TEST_F(RpcFixture, ARequestWithManyNamesIsServedInLinearTime) {
  // 60,000 names (within the values a message may hold) in the message itself
  // and in a method's argument text: a scan of the names per name costs seconds
  // of the service's time for each.
  Json names = Json::object();
  // The pairs are appended to the underlying container directly. Setting them by name would search
  // all earlier names each time and make the test's own preparation quadratic.
  auto& pairs = names.get_ref<Json::object_t&>();
  for (int i = 0; i < 60000; ++i) pairs.emplace_back("k" + std::to_string(i), i);
  auto client = Client();
  const auto started = std::chrono::steady_clock::now();
  // The object stands in the place of the parameter array and is refused for that, but only after
  // the whole message has been parsed, which is the time being measured.
  EXPECT_EQ(ErrorOf([&] { client->Call("TDSBridgeManager.GetLogs", names); }), protocol::kInvalidParams);
  // ErrorOf gives 0 when the call succeeds: here the names arrive as argument text and the method
  // accepts them.
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("GetLogs", names.dump()); }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSlowdown * std::chrono::seconds(5));
}

// Eight sessions ask for the whole of a large log and read nothing of it: their
// answers are under way while the log writer stores a record, and a stop, or
// the clients closing their connections, ends every answer at once.
TEST_F(RpcFixture, LargeAnswersUnderWayHoldNeitherTheWriterNorAStop) {
  constexpr int kRows = 64000;
  constexpr int kReaders = 8;
  FillLog(*log_db_, kRows);
  const auto Within = [](std::chrono::milliseconds bound, const std::function<void()>& act) {
    const auto started = std::chrono::steady_clock::now();
    act();
    return std::chrono::steady_clock::now() - started < bound;
  };
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "the service stops" : "the clients close");
    Start({});
    // The service's record outlives the restart, so the second round has to count from what the
    // first one left.
    const int asked_before = service_->CountOf("GetLogs");
    std::vector<std::unique_ptr<RpcClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(Client());
      // Sent raw, so that nothing ever reads the answer; it fills the socket's buffers and stays
      // under way.
      readers.back()->SendRaw(protocol::Frame(protocol::BuildRequest(1, "TDSBridgeManager.GetLogs", Json::array({"{}"}))));
    }
    // From here on all eight requests have reached the service, so the write below really competes
    // with them.
    ASSERT_TRUE(WaitUntil([&] { return service_->CountOf("GetLogs") == asked_before + kReaders; }));
    EXPECT_TRUE(Within(kSlowdown * std::chrono::milliseconds(3000), [&] {
      // The bool is written as a number, giving the ids "W1" and "W0", so the two rounds store
      // distinct rows.
      storage::AppendLog(*log_db_, "W" + std::to_string(stop), "2026-12-16 10:00:00.000", "Information", "{}");
    })) << "the log writer waited for the readers";
    if (stop) {
      // A session stuck in sending must be broken off by the stop; waiting for its send time-out
      // or its reader would break the bound.
      EXPECT_TRUE(Within(kSlowdown * std::chrono::milliseconds(5000), [&] { protocol_->StopServer(); }));
    } else {
      readers.clear();  // closed with the answers' bytes unread
      // Measures until the last session is gone, as closing the clients returns before the server
      // has ended their answers.
      EXPECT_TRUE(Within(kSlowdown * std::chrono::milliseconds(5000), [&] {
        WaitUntil([&] { return protocol_->SessionCount() == 0; }, std::chrono::seconds(30));
      }));
    }
  }
}

TEST_F(RpcFixture, EveryServerMethodAnswersWithItsKindOfResult) {
  auto client = Client();
  const std::string port = R"({"PortName":"COM5"})";
  struct Case {
    const char* name;
    std::string arg;
    const char* result;  // "bool", "text", "null"
    const char* forwarded;  // the service method called, "" for none
  };
  // The methods with no forwarded name don't go through the service. GetHostIPs gets a text that
  // isn't JSON on purpose, since it doesn't look at its argument.
  const std::vector<Case> cases = {
      {"CreateBridge", R"({"PortName":"COM5","PortEnable":true})", "bool", "CreateBridge"},
      {"DeleteBridge", port, "bool", "DeleteBridge"},
      {"GetDeviceList", "{}", "text", "GetDeviceList"},
      {"GetRealPortList", "{}", "text", "GetRealPortList"},
      {"GetVirtualPortList", "{}", "text", "GetVirtualPortList"},
      {"CreateDevice",
       R"({"DeviceName":"d","IP":"10.0.0.9","SubnetMask":"255.0.0.0","Gateway":"10.0.0.1","PhysicalAddress":"00-11-22-33-44-55","DeviceSerialNumber":"s","Tag01":""})",
       "bool", "CreateDevice"},
      {"DeleteDevice", R"({"IP":"10.0.0.9"})", "bool", "DeleteDevice"},
      {"StartBridgeMonitoring", port, "bool", "StartBridgeMonitoring"},
      {"StopBridgeMonitoring", port, "bool", "StopBridgeMonitoring"},
      {"GetBridgeServiceProperties", "{}", "text", "GetBridgeServiceProperties"},
      {"SetBridgeServiceProperties", port, "bool", "SetBridgeServiceProperties"},
      {"StartService", "{}", "null", ""},
      {"StopService", "{}", "null", ""},
      {"RestartService", "{}", "null", ""},
      {"GetHostIPs", "not json", "text", ""},
      {"GetLogs", R"({"SQLConditions":[]})", "text", "GetLogs"},
      {"DeleteLogs", R"({"SQLConditions":[]})", "bool", "DeleteLogs"},
      {"RestoreFactorySettings", R"({"IP":"","PhysicalAddress":"00-11-22-33-44-55"})", "bool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the count before the call, so that a case depends only on its own call and not
    // on the order of the table.
    const int before = *c.forwarded ? service_->CountOf(c.forwarded) : 0;
    const Json answer = client->CallServerMethod(c.name, c.arg);
    if (std::string(c.result) == "bool") {
      EXPECT_EQ(answer, true);
    }
    if (std::string(c.result) == "null") {
      EXPECT_TRUE(answer.is_null());
    }
    if (std::string(c.result) == "text") {
      ASSERT_TRUE(answer.is_string());
      // A text answer is a JSON string whose content is JSON again, so it takes a second parse to
      // check it.
      EXPECT_TRUE(TJSONFunc::ParseJSONValue(answer.get<std::string>()).has_value());
    }
    if (*c.forwarded) {
      EXPECT_EQ(service_->CountOf(c.forwarded), before + 1);
    }
  }
  EXPECT_EQ(client->CallServerMethod("GetHostIPs", "").get<std::string>(), R"({"HostIPs":["10.0.0.5","192.168.1.7"]})");
  // An absent or empty "IP" restores by broadcast.
  EXPECT_EQ(commands_.Snapshot().last_ip, (DeviceBytes{255, 255, 255, 255}));
}

TEST_F(RpcFixture, AFailureReachesTheClientWithItsMessage) {
  auto client = Client();
  // Makes the service double fail with this text, which must reach the client unchanged, as it
  // tells the user what to do about it.
  service_->failures["DeleteBridge"] = "PortName:COM7 is held open by /usr/bin/minicom";
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("DeleteBridge", R"({"PortName":"COM7"})"); }, &message),
            protocol::kServerMethodFailed);
  EXPECT_EQ(message, "PortName:COM7 is held open by /usr/bin/minicom");
  // An empty argument is no object, which is the callee's to refuse.
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("StartBridgeMonitoring", ""); }, &message),
            protocol::kServerMethodFailed);
  EXPECT_EQ(message, "StartBridgeMonitoring: \"PortName\" is missing");

  commands_.restore_result = false;
  EXPECT_EQ(ErrorOf([&] {
              client->CallServerMethod("RestoreFactorySettings", R"({"IP":"10.0.0.9","PhysicalAddress":"00-11-22-33-44-55"})");
            }, &message),
            protocol::kServerMethodFailed);
  EXPECT_EQ(message, "no answer from the device");
  // A physical address that can't be read fails the call too; the device double's own result plays
  // no part in this case.
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("RestoreFactorySettings", R"({"PhysicalAddress":"zz"})"); }),
            protocol::kServerMethodFailed);
}

// A text that is not JSON is no request the client meant: every method that
// reads its argument refuses it with the parser's reason, before the service,
// the devices or the service control are reached.
TEST_F(RpcFixture, AnArgumentThatDoesNotParseIsRefusedByEveryMethodBeforeAnythingIsDone) {
  auto client = Client(Json{{"AppName", ""}});
  // Each text is unusable for a different reason. The nested one has 64 arrays within the outer
  // object, which makes 65 levels; 1e400 is beyond a double, whose largest value is about 1.8e308.
  const struct {
    const char* what;
    std::string text;
    const char* reason_part;
  } arguments[] = {
      {"a truncated object", R"({"PortName":"COM5","IP":"10.0.0.9")", "unexpected end of input"},
      {"valid JSON nested 65 deep",
       R"({"PortName":"COM5","IP":"10.0.0.9","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
       "nested deeper than 64 levels"},
      {"a number beyond a double", R"({"PortName":"COM5","IP":"10.0.0.9","n":1e400})", "number overflow"},
  };
  // GetHostIPs is left out because it ignores its argument, and GetAllPortList because it takes
  // none.
  const char* methods[] = {"CreateBridge", "DeleteBridge", "GetDeviceList", "SearchDevices",
                           "RestoreFactorySettings", "GetRealPortList", "GetVirtualPortList", "CreateDevice",
                           "DeleteDevice", "StartBridgeMonitoring", "StopBridgeMonitoring",
                           "GetBridgeServiceProperties", "SetBridgeServiceProperties", "StartService", "StopService",
                           "RestartService", "GetLogs", "DeleteLogs"};
  for (const auto& argument : arguments) {
    for (const char* method : methods) {
      SCOPED_TRACE(std::string(method) + " with " + argument.what);
      std::string message;
      EXPECT_EQ(ErrorOf([&] {
                  // SearchDevices needs a callback besides its argument, so one is passed for
                  // every method to keep the loop uniform.
                  client->CallServerMethod(method, argument.text, [](auto&, auto&) { return Json(nullptr); });
                }, &message),
                protocol::kServerMethodFailed);
      // A search with rfind from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(message.rfind("the argument is not valid JSON: ", 0), 0u) << message;
      EXPECT_NE(message.find(argument.reason_part), std::string::npos) << message;
    }
  }
  EXPECT_TRUE(service_->Calls().empty());
  const auto devices = commands_.Snapshot();
  EXPECT_EQ(devices.search + devices.restore + devices.set_name + devices.set_ip, 0);
  EXPECT_TRUE(ControlCalls().empty());
}

TEST_F(RpcFixture, ServiceControlAlwaysActsOnTheRunningService) {
  auto client = Client();
  client->CallServerMethod("StopService", R"({"ServiceName":"sshd","Extra":1})");
  client->CallServerMethod("RestartService", "");
  const auto calls = ControlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "StopService");
  // The client's "sshd" is gone while its other field is passed on. The service name now comes
  // last although it was sent first, so it is not simply overwritten in its place.
  EXPECT_EQ(calls[0].arg.dump(), R"({"Extra":1,"ServiceName":"BridgeService"})");
  EXPECT_EQ(calls[1].action, "RestartService");
  EXPECT_EQ(calls[1].arg.dump(), R"({"ServiceName":"BridgeService"})");
}

// ---------------------------------------------------------------- device search

const char* kDeviceA =
    R"({"DeviceType":"18","PhysicalAddress":"00-90-E8-00-00-01","IP":"10.0.0.21","SubnetMask":"255.255.255.0","Gateway":"10.0.0.1","DeviceName":"A","DeviceSerialNumber":"S1","Tag01":"Search"})";
const char* kDeviceB =
    R"({"DeviceType":"18","PhysicalAddress":"00-90-E8-00-00-02","IP":"10.0.0.22","SubnetMask":"255.255.255.0","Gateway":"10.0.0.1","DeviceName":"B","DeviceSerialNumber":"S2","Tag01":"Search"})";
// The same physical address as the first device, with "e8" in lower case, and another IP. For the
// client this is a separate find, while the device table must recognise the address and keep one
// row.
const char* kDeviceASecondIP =
    R"({"DeviceType":"18","PhysicalAddress":"00-90-e8-00-00-01","IP":"10.0.0.99","SubnetMask":"255.255.255.0","Gateway":"10.0.0.1","DeviceName":"A","DeviceSerialNumber":"S1","Tag01":"Search"})";

TEST_F(RpcFixture, SearchSendsProgressThenEachDistinctDeviceOnceAndStoresThem) {
  // Ticks stand between finds and one reply is repeated, so progress, filtering of repeats and
  // storing are all tested in one run.
  commands_.search_texts = {"{}", kDeviceA, "{}", kDeviceB, kDeviceA, kDeviceASecondIP, "{}"};
  auto client = Client(Json{{"AppName", ""}});
  std::vector<std::string> seen;
  const Json answer = client->CallServerMethod("SearchDevices", R"({"IP":""})",
                                               [&](const std::string& name, const std::string& text) {
                                                 EXPECT_EQ(name, "SearchDevices");
                                                 seen.push_back(text);
                                                 // The search waits for an answer to each callback,
                                                 // so the handler has to return something even when
                                                 // it has nothing to say.
                                                 return Json(nullptr);
                                               });
  EXPECT_TRUE(answer.is_null());
  EXPECT_TRUE(commands_.Snapshot().last_ip.empty());  // "" searches by broadcast
  // 6 progress objects (3 ticks, 3 devices seen for the first time; a repeated
  // reply costs the client nothing), then the 3 distinct devices.
  ASSERT_EQ(seen.size(), 9u);
  // All progress comes before the first record, although the finds were mixed with the ticks as
  // they came in.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], "{}");
  std::vector<std::string> macs_ips;
  for (size_t i = 6; i < 9; ++i) {
    const Json record = Json::parse(seen[i]);
    macs_ips.push_back(record["IP"].get<std::string>());
    EXPECT_FALSE(record["DeviceID"].get<std::string>().empty());
  }
  EXPECT_EQ(macs_ips, (std::vector<std::string>{"10.0.0.21", "10.0.0.22", "10.0.0.99"}));
  const Json list = Json::parse(client->CallServerMethod("GetDeviceList", "{}").get<std::string>());
  // The first device and its second address share a row, which leaves that one and the second
  // device.
  EXPECT_EQ(list["DeviceList"].size(), 2u);  // one row per MAC address
  EXPECT_EQ(commands_.Snapshot().set_name + commands_.Snapshot().set_ip, 0);
}

TEST_F(RpcFixture, SearchNeverReconfiguresAFoundDevice) {
  // The stored row says the device had another name and address: a search
  // stores what it found and sends the device nothing.
  Json stored = Json::parse(kDeviceA);
  stored["DeviceName"] = "Old";
  stored["IP"] = "10.0.0.50";
  // Storing the row also gives it a "DeviceID", which this object then holds and the last check
  // compares with.
  devices_->StoreFoundDevice(stored);
  commands_.search_texts = {kDeviceA};
  auto client = Client(Json{{"AppName", ""}});
  client->CallServerMethod("SearchDevices", "{}", [](auto&, auto&) { return Json(nullptr); });
  EXPECT_EQ(commands_.Snapshot().set_name, 0);
  EXPECT_EQ(commands_.Snapshot().set_ip, 0);
  const Json list = devices_->GetDeviceList({});
  ASSERT_EQ(list["DeviceList"].size(), 1u);
  EXPECT_EQ(list["DeviceList"][0]["DeviceName"], "A");
  // The old id under the new name shows that the search updated the existing row, found by its
  // physical address, instead of adding another.
  EXPECT_EQ(list["DeviceList"][0]["DeviceID"], stored["DeviceID"]);
}

TEST_F(RpcFixture, SearchWithoutArgumentSearchesTheBroadcastAddressAndReportsTheLibraryMessageLast) {
  commands_.search_texts = {"{}", kDeviceA};
  // The spaces around the message must be gone by the time it reaches the client.
  commands_.search_message = "  the listener cannot be opened  ";
  auto client = Client();
  std::vector<std::string> seen;
  std::string message;
  EXPECT_EQ(ErrorOf([&] {
              client->CallServerMethod("SearchDevices", "", [&](auto&, const std::string& text) {
                seen.push_back(text);
                return Json(nullptr);
              });
            }, &message),
            protocol::kServerMethodFailed);
  EXPECT_EQ(message, "the listener cannot be opened");
  // Two progress objects, for the tick and for the device's first reply, and then the device's
  // record.
  EXPECT_EQ(seen.size(), 3u);  // delivered before the failure
  EXPECT_EQ(commands_.Snapshot().last_ip, (DeviceBytes{255, 255, 255, 255}));
}

TEST_F(RpcFixture, ACallbackThatIsNotAnsweredEndsTheCallButLosesNoDevice) {
  // Short, so that the test needn't wait long for the server to give up on the unanswered
  // callback.
  Start([](rpc::ManagementOptions& o) { o.server.callback_timeout = 300ms; });
  commands_.search_texts = {"{}", kDeviceA, "{}", kDeviceB};
  auto client = Client();
  // Sent raw because the client's own call would answer the callbacks itself. The id 7 marks the
  // answer to look for later.
  client->SendRaw(BuildRequest(7, "TDSBridgeManager.SearchDevices", Json::array({"{}", "cb"})) + "\n");
  // The first callback request arrives; the client does not answer it but
  // sends another request meanwhile, which is refused as busy.
  auto first = client->ReadRawLine(5000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Json::parse(*first)["method"], "Callback.Invoke");
  client->SendRaw(BuildRequest(8, "TDSBridgeManager.GetAllPortList", Json::array()) + "\n");
  auto busy = client->ReadRawLine(5000);
  ASSERT_TRUE(busy.has_value());
  // The refusal overtakes the search's answer, so clients must match answers by id and not by
  // order.
  EXPECT_EQ(Json::parse(*busy)["id"], 8);
  EXPECT_EQ(Json::parse(*busy)["error"]["code"], protocol::kBusy);
  // After the time-out no further callback waits: the call ends with the failure.
  std::optional<std::string> line;
  Json answer;
  // Skips whatever else the server still sends before the answer to request 7. The loop also ends
  // when nothing comes within five seconds, which the assertion below then reports.
  while ((line = client->ReadRawLine(5000))) {
    answer = Json::parse(*line);
    if (answer.contains("id") && answer["id"] == 7) break;
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(answer["error"]["code"], protocol::kServerMethodFailed);
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("did not answer"), std::string::npos);
  // Both devices are stored although the client was told of a failure: the search itself ran to
  // its end and only the callbacks were given up.
  EXPECT_EQ(devices_->GetDeviceList({})["DeviceList"].size(), 2u);
  // The session still serves.
  EXPECT_NO_THROW(client->Call("TDSBridgeManager.GetAllPortList", Json::array()));
}

// ---------------------------------------------------------------- callback channel

TEST_F(RpcFixture, RegistrationsPerSessionAreCappedAndAFreedPlaceIsReused) {
  auto client = Client(nullptr);
  for (size_t i = 0; i < protocol::kMaxRegistrations; ++i)
    ASSERT_TRUE(client->Register("CallBackBase", "id" + std::to_string(i), "")) << i;
  std::string message;
  // A refusal by error, unlike the plain false for an id that is held already, so a client can
  // tell a full session from a repeated registration.
  EXPECT_EQ(ErrorOf([&] { client->Register("CallBackBase", "one-too-many", ""); }, &message), protocol::kInvalidParams);
  EXPECT_NE(message.find(std::to_string(protocol::kMaxRegistrations)), std::string::npos) << message;
  EXPECT_FALSE(client->Register("CallBackBase", "id0", ""));  // held already: still the plain answer
  EXPECT_TRUE(client->Unregister("CallBackBase", "id0"));
  // Works only because the line above gave a place back; the session was full until then.
  EXPECT_TRUE(client->Register("CallBackBase", "Trap", ""));
  // Another session has places of its own.
  EXPECT_TRUE(Client(nullptr)->Register("CallBackBase", "Trap", ""));
}

TEST_F(RpcFixture, PushesReachTheSessionsRegisteredUnderTheirCallbackId) {
  auto main = Client();
  auto trap = Client(nullptr);
  auto monitoring = Client(nullptr);
  EXPECT_TRUE(trap->Register("CallBackBase", "Trap", "m1"));
  EXPECT_FALSE(trap->Register("CallBackBase", "Trap", "m1"));  // once per session
  EXPECT_TRUE(monitoring->Register("CallBackBase", "Monitoring", "m2"));
  std::vector<protocol::Push> trap_got, monitoring_got, main_got;
  trap->SetPushHandler([&](const protocol::Push& p) { trap_got.push_back(p); });
  monitoring->SetPushHandler([&](const protocol::Push& p) { monitoring_got.push_back(p); });
  main->SetPushHandler([&](const protocol::Push& p) { main_got.push_back(p); });

  const Json record = Json::parse(
      R"({"CallbackId":"Log","DataClass":"Socket","Event":"OnConnected","Data":{"Type":"Trap","Host":"10.0.0.21","Port":"4001","State":"Connected"}})");
  // The record carries the id "Log" but is sent under "Trap". Sessions are chosen by the id given
  // to Broadcast, and the record's own content has no say in it.
  protocol_->Broadcast("CallBackBase", "Trap", record.dump());
  protocol_->Broadcast("CallBackBase", "Trap", R"({"CallbackId":"Trap","N":2})");
  protocol_->Broadcast("CallBackBase", "Monitoring", R"({"CallbackId":"Monitoring"})");
  EXPECT_TRUE(WaitUntil([&] {
    // The wait has to read as it goes, because ReadPushes is what hands arrived pushes to the
    // handler.
    trap->ReadPushes(20);
    return trap_got.size() == 2;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    monitoring->ReadPushes(20);
    return monitoring_got.size() == 1;
  }));
  EXPECT_EQ(trap_got[0].callback_id, "Trap");
  EXPECT_EQ(trap_got[0].record, record.dump());  // pairs and order unchanged
  EXPECT_EQ(trap_got[1].record, R"({"CallbackId":"Trap","N":2})");
  EXPECT_EQ(monitoring_got[0].callback_id, "Monitoring");
  // This client never registered, so it is given some time in which a misdirected push could turn
  // up.
  main->ReadPushes(100);
  EXPECT_TRUE(main_got.empty());

  EXPECT_TRUE(trap->Unregister("CallBackBase", "Trap"));
  EXPECT_FALSE(trap->Unregister("CallBackBase", "Trap"));
  protocol_->Broadcast("CallBackBase", "Trap", record.dump());
  // The push could only come now, after the registration is gone; the count of two must not
  // change.
  trap->ReadPushes(100);
  EXPECT_EQ(trap_got.size(), 2u);
}

TEST_F(RpcFixture, APushReaderSurvivesAFailingHandlerAndEndsQuietlyWithItsConnection) {
  auto channel = Client(nullptr);
  ASSERT_TRUE(channel->Register("CallBackBase", "Trap", ""));
  std::vector<std::string> got;
  channel->SetPushHandler([&](const protocol::Push& p) {
    got.push_back(p.record);
    // Thrown for the first push only. The second one must still be delivered, so a failing handler
    // costs neither the reader nor the connection.
    if (got.size() == 1) throw std::runtime_error("front end failed");
  });
  protocol_->Broadcast("CallBackBase", "Trap", R"({"N":1})");
  protocol_->Broadcast("CallBackBase", "Trap", R"({"N":2})");
  EXPECT_TRUE(WaitUntil([&] {
    channel->ReadPushes(20);
    return got.size() == 2;
  }));
  // A negative time waits without limit, so only the end of the connection can bring this call
  // back, and it must do so with false and not with an exception.
  std::thread reader([&] { EXPECT_FALSE(channel->ReadPushes(-1)); });
  protocol_.reset();  // the service goes away under the reader
  reader.join();
  EXPECT_FALSE(channel->IsOpen());
}

TEST_F(RpcFixture, AClientThatReadsNothingLosesPushesBeyondItsQueueNotTheService) {
  Start([](rpc::ManagementOptions& o) {
    // About four of the 64 KiB pushes below fit into this queue, so it overflows as soon as the
    // socket takes no more.
    o.server.max_push_bytes = 256 * 1024;
    o.server.send_timeout = 500ms;
  });
  auto slow = Client(nullptr);
  ASSERT_TRUE(slow->Register("CallBackBase", "Trap", ""));
  auto other = Client();
  const std::string big = Json{{"CallbackId", "Trap"}, {"Data", std::string(64 * 1024, 'x')}}.dump();
  // 400 pushes of 64 KiB are about 25 MiB. The loop runs on the test's thread, so a Broadcast that
  // waited for the slow client would hold it up here.
  for (int i = 0; i < 400; ++i) protocol_->Broadcast("CallBackBase", "Trap", big);  // never blocks
  EXPECT_NO_THROW(other->Call("TDSBridgeManager.GetAllPortList", Json::array()));
  // Once the peer's buffers are full and it acknowledges nothing more, the
  // writer gives up on it and ends its session; until then pushes go on coming.
  EXPECT_TRUE(WaitUntil([&] {
    protocol_->Broadcast("CallBackBase", "Trap", big);
    // Only the other client is left; the slow one was ended by its send time-out.
    return protocol_->ConnectionCount() == 1;
  }));
}

// Keeps the authenticated sessions, so that a test can look at their pushes.
class KeepingHandler final : public MethodHandler {
 public:
  void OnAuthenticated(const std::shared_ptr<rpc::RpcSession>& session) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
  }
  protocol::MethodAnswer OnServerMethod(rpc::RpcSession&, const protocol::ServerMethodInfo&, const Json&) override {
    return true;
  }
  // Turns the weak references into strong ones for the caller and leaves out sessions that have
  // ended. A caller keeps those sessions alive for as long as it holds the result.
  std::vector<std::shared_ptr<rpc::RpcSession>> Sessions() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<rpc::RpcSession>> alive;
    for (const auto& weak : sessions_)
      if (auto session = weak.lock()) alive.push_back(session);
    return alive;
  }

 private:
  std::mutex mutex_;
  // Weak, so that the handler doesn't prolong a session's life. Guarded by mutex_, as sessions are
  // added on the server's threads.
  std::vector<std::weak_ptr<rpc::RpcSession>> sessions_;
};

TEST(RpcServerPushes, StuckReadersShareOnePushEachWithinItsBoundAndLoseOnlyTheOldestOnRecord) {
  KeepingHandler handler;
  auto options = LoopbackServerOptions();
  // Room for about sixteen of the records below, so nearly all of the 600 must either go into the
  // socket or be dropped.
  options.max_push_bytes = 1024 * 1024;
  options.send_timeout = std::chrono::minutes(5);  // the stuck readers stay for the test
  rpc::RpcServer server(options, handler);
  server.Start(0);
  constexpr size_t kSessions = 4;
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (size_t i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<RpcClient>());
    clients.back()->Open("127.0.0.1", server.Port(), kSecret, Json());
    ASSERT_TRUE(clients.back()->Register("CallBackBase", "Monitoring", ""));
  }
  // Only the first client also takes traps, and it is the one that catches up later.
  ASSERT_TRUE(clients.front()->Register("CallBackBase", "Trap", ""));
  ASSERT_TRUE(WaitUntil([&] { return handler.Sessions().size() == kSessions; }));

  // Far more than a socket takes in while nobody reads: the rest waits in the
  // sessions' queues, or is dropped.
  constexpr int kRecords = 600;
  const std::string pad(64 * 1024, 'x');
  const auto record = [&](int n) { return Json{{"CallbackId", "Monitoring"}, {"N", n}, {"Pad", pad}}.dump(); };
  for (int n = 0; n < kRecords; ++n) server.Broadcast("CallBackBase", "Monitoring", record(n));
  for (const auto& session : handler.Sessions()) {
    // The writer may still be moving pushes into the socket, so the check waits for a queue that
    // is clearly backed up before it looks at the bound and the drops.
    ASSERT_TRUE(WaitUntil([&] { return session->PendingPushBytes() >= options.max_push_bytes / 2; }));
    EXPECT_LE(session->PendingPushBytes(), options.max_push_bytes);
    EXPECT_GT(session->DroppedPushes(), 0u);
  }
  const RecordText last = server.Broadcast("CallBackBase", "Monitoring", record(kRecords));
  ASSERT_NE(last, nullptr);
  // One reference is held here and one by each of the four queues. A copy per session would leave
  // the count at 1 and cost 64 KiB for every stuck reader.
  EXPECT_EQ(last.use_count(), static_cast<long>(1 + kSessions)) << "one push, shared by every session";
  // A flood under one callback id pushes out none of another's.
  server.Broadcast("CallBackBase", "Trap", R"({"CallbackId":"Trap","N":-1000})");

  // A reader that catches up gets every record or its count, and the newest.
  std::vector<int64_t> monitoring;  // "N", or -d for a record that reports d dropped
  std::vector<std::string> traps;
  RpcClient& reader = *clients.front();
  reader.SetPushHandler([&](const protocol::Push& push) {
    // Kept apart from the numbered records, since this record's own "N" of -1000 would otherwise
    // look like a loss report.
    if (push.callback_id == "Trap") return traps.push_back(push.record);
    const Json pushed = Json::parse(push.record);
    if (TJSONFunc::GetString(pushed, "DataClass") == "RecordLoss") {
      EXPECT_EQ(pushed["CallbackId"], "Monitoring");
      monitoring.push_back(-pushed["Data"]["Dropped"].get<int64_t>());
    } else {
      monitoring.push_back(pushed["N"].get<int64_t>());
    }
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        reader.ReadPushes(20);
        // Waits for the newest record and for the trap, because the two ids need not arrive in the
        // order in which they were pushed.
        return !monitoring.empty() && monitoring.back() == kRecords && !traps.empty();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(traps, std::vector<std::string>{R"({"CallbackId":"Trap","N":-1000})"});
  // Starts below the first number, so that record 0 passes the check on the order.
  int64_t delivered = 0, counted = 0, previous = -1;
  for (const int64_t n : monitoring) {
    if (n < 0) {
      // Subtracting a negative entry adds its count: -500 raises the sum by 500.
      counted -= n;
      continue;
    }
    EXPECT_GT(n, previous) << "in the order they were pushed";
    previous = n;
    ++delivered;
  }
  EXPECT_GT(counted, 0);
  // Numbers 0 to 600 make 601 records. If 0 and 1 arrive, then a report of 500, then 502 to 600,
  // that is 101 delivered and 500 counted.
  EXPECT_EQ(delivered + counted, kRecords + 1);
}

// ---------------------------------------------------------------- client applications

class ClientAppFixture : public RpcFixture {
 protected:
  void SetUp() override {
    // A short delay lets the tests sleep past the close that follows the last client application's
    // departure.
    Start([](rpc::ManagementOptions& o) { o.close_delay = 300ms; });
  }
};

TEST_F(ClientAppFixture, OnlyAuthenticatedConnectionsCountAndPropertiesAreSetOnce) {
  auto raw = Raw();
  ASSERT_TRUE(raw->ReadRawLine(5000).has_value());
  auto client = Client(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 1; }));
  // Authenticated but without properties: such a connection is counted, yet it doesn't keep the
  // others open as a client application would.
  EXPECT_FALSE(protocol_->Connections().HasClientApp());  // no properties yet
  client->SetProperties(Json{{"AppName", "BridgeManager"}});
  EXPECT_TRUE(protocol_->Connections().HasClientApp());
  // The second attempt is refused and, as the next check shows, leaves the first properties in
  // force.
  EXPECT_EQ(ErrorOf([&] { client->SetProperties(Json{{"AppName", ""}}); }), protocol::kInvalidParams);
  EXPECT_TRUE(protocol_->Connections().HasClientApp());
}

TEST_F(ClientAppFixture, ClosingASearchConnectionChangesNothing) {
  auto main = Client();
  auto channel = Client(nullptr);
  auto search = Client(Json{{"AppName", ""}});
  search->Close();
  search.reset();
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 2; }));
  // Longer than the 300 ms delay, so a close wrongly scheduled by the departure would have
  // happened by now.
  std::this_thread::sleep_for(500ms);  // past the close delay: nothing may have been closed
  EXPECT_EQ(service_->CountOf("StopAllBridgeMonitoring"), 0);
  // Any call would do here; it only proves that the connection still works.
  EXPECT_NO_THROW(channel->Call("Channel.Register", Json::array({"CallBackBase", "Trap", ""})));
}

TEST_F(ClientAppFixture, TheLastClientAppLeavingStopsMonitoringAndClosesTheRestOnceWithoutCascade) {
  auto main = Client();
  auto trap = Client(nullptr);
  auto monitoring = Client(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 3; }));
  main->Close();
  // Monitoring stops as soon as the departure is noticed, while the closing of the other
  // connections waits for the delay. Seeing the count tells the test that the departure has been
  // handled.
  EXPECT_TRUE(WaitUntil([&] { return service_->CountOf("StopAllBridgeMonitoring") == 1; }));
  // A connection that arrives after the close was scheduled is not closed by it.
  auto late = Client(nullptr);
  EXPECT_TRUE(ClosedByServer(*trap));
  EXPECT_TRUE(ClosedByServer(*monitoring));
  // The one left is the late connection, so the close applies to those that were there when it was
  // scheduled.
  EXPECT_TRUE(WaitUntil([&] { return protocol_->ConnectionCount() == 1; }));
  std::this_thread::sleep_for(700ms);  // two more close delays: no second round
  EXPECT_NO_THROW(late->Call("TDSBridgeManager.GetAllPortList", Json::array()));
  // Closing the two remaining connections must not count as another departure of a client
  // application, which would stop monitoring again and schedule a further close.
  EXPECT_EQ(service_->CountOf("StopAllBridgeMonitoring"), 1);
}

TEST_F(ClientAppFixture, AClientAppReturningWithinTheDelayKeepsTheConnections) {
  // Starts the server again with a longer delay than SetUp gave it, so that the returning client
  // is sure to connect in time.
  Start([](rpc::ManagementOptions& o) { o.close_delay = 1500ms; });  // room for a loaded machine
  auto main = Client();
  auto trap = Client(nullptr);
  main->Close();
  EXPECT_TRUE(WaitUntil([&] { return service_->CountOf("StopAllBridgeMonitoring") == 1; }));
  auto again = Client();  // within the delay
  // Past the 1500 ms delay, so the close that was scheduled has had its chance to run.
  std::this_thread::sleep_for(1800ms);
  // The return saves connections that don't belong to a client application, not just the new one.
  EXPECT_NO_THROW(trap->Call("Channel.Register", Json::array({"CallBackBase", "Trap", ""})));
  EXPECT_NO_THROW(again->Call("TDSBridgeManager.GetAllPortList", Json::array()));
}

TEST_F(ClientAppFixture, StoppingTheServerCancelsAPendingClose) {
  auto main = Client();
  auto trap = Client(nullptr);
  main->Close();
  EXPECT_TRUE(WaitUntil([&] { return service_->CountOf("StopAllBridgeMonitoring") == 1; }));
  // Stops only the part that tracks connections and closes them later. The server itself goes on,
  // so the trap connection can still show that it was spared.
  protocol_->Connections().Stop();
  // Twice the delay set in SetUp, so a close that was not cancelled would have taken place.
  std::this_thread::sleep_for(600ms);
  EXPECT_NO_THROW(trap->Call("Channel.Register", Json::array({"CallBackBase", "Trap", ""})));
}

}  // namespace
}  // namespace pv::rpctest
