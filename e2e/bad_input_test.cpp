// Bad input of every kind gets a clear error on its own session while the
// service goes on serving the front end: management messages that are not JSON,
// of wrong types, for unknown methods, too large or unauthenticated; hostile port
// names; injection attempts in log conditions; malformed and foreign discovery
// datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "E2eSystem.h"
#include "FakeDeviceServer.h"
#include "RawClient.h"
#include "SerialApp.h"

namespace pv::e2e {
namespace {

// A missing answer, one that is no object and one without "error" all give 0, so a comparison with
// an expected code also fails when nothing came back.
int ErrorCode(const std::optional<json>& answer) {
  if (!answer || !answer->is_object() || !answer->contains("error")) return 0;
  return (*answer)["error"].value("code", 0);
}

std::string ErrorMessage(const std::optional<json>& answer) {
  if (!answer || !answer->is_object() || !answer->contains("error")) return "";
  return (*answer)["error"].value("message", "");
}

// The braces at the call decide the shape of `params`: {"{}"} becomes the array ["{}"] with one
// text argument, while a bare "{}" makes params itself a text, which one of the cases below needs.
json Request(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The front end is still served.
void ExpectFrontendServed(Frontend& frontend, const std::string& after) {
  // This goes through the front end's own session, not the raw one, so it shows that trouble on
  // one session leaves another usable.
  const auto ips = frontend.CallText("GetHostIPs", json::object());
  EXPECT_TRUE(ips && ips->find("HostIPs") != std::string::npos) << "after " << after << ": " << frontend.LastError();
}

TEST(EndToEnd, BadManagementMessagesGetClearErrorsWhileOthersAreServed) {
  InOwnNetwork([] {
    System system;
    // An ASSERT inside Start only returns from Start. The wrapper ends the scenario as well, so
    // nothing below runs against a service that is not up.
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;
    const std::string secret = system.service.Secret();

    RawClient raw(kManagementPort);
    ASSERT_TRUE(raw.Connected());
    // An empty nonce would mean that no greeting came, and the proof below is computed from it.
    ASSERT_EQ(raw.Nonce().size(), 64u);
    ASSERT_TRUE(raw.Authenticate(secret));
    // This first set of properties has to succeed, because the last case in the table expects a
    // second one to be refused.
    const auto set = raw.Call(Request(1, "Session.SetProperties", {json{{"AppName", "RawTool"}}}));
    ASSERT_TRUE(set && set->value("result", false)) << (set ? set->dump() : "no answer");

    const std::string bridge = "TDSBridgeManager.CreateBridge";
    struct Case {
      const char* what;
      std::string line;  // sent as it stands, LF added
      int code;
      const char* message_part;  // "" when any message will do
    };
    // The codes tell the layers apart. By JSON-RPC 2.0, -32700 is unparsable text, -32600 an
    // invalid request, -32601 an unknown method and -32602 wrong parameters. -32000 lies in the
    // range left to servers and is expected where the argument is a text, as it should be, but its
    // content does not describe a usable bridge.
    const Case cases[] = {
        {"not JSON", "this is not JSON {", -32700, ""},
        {"a batch", "[" + Request(2, "TDSBridgeManager.GetHostIPs", {"{}"}).dump() + "]", -32600, ""},
        {"no jsonrpc member", json{{"id", 3}, {"method", "TDSBridgeManager.GetHostIPs"}, {"params", {"{}"}}}.dump(),
         -32600, ""},
        {"a number for the method", json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", 17}}.dump(), -32600, ""},
        {"a number for the argument text", Request(5, bridge, {42}).dump(), -32602, ""},
        {"an object for the argument text", Request(6, bridge, {json{{"PortName", "COM1"}}}).dump(), -32602, ""},
        {"too many parameters", Request(7, bridge, {"{}", "{}"}).dump(), -32602, ""},
        {"params a text", Request(8, bridge, "{}").dump(), -32600, ""},
        {"an unknown method", Request(9, "TDSBridgeManager.FormatDisk", {"{}"}).dump(), -32601, ""},
        {"an unknown namespace", Request(10, "System.Exec", {"rm"}).dump(), -32601, ""},
        {"an argument that is no JSON", Request(11, bridge, {"not json"}).dump(), -32000, ""},
        {"an argument that is an array", Request(12, bridge, {"[1,2]"}).dump(), -32000, ""},
        {"a bridge without a port name", Request(13, bridge, {R"({"PortEnable":true})"}).dump(), -32000, ""},
        {"a second set of properties", Request(14, "Session.SetProperties", {json{{"AppName", "x"}}}).dump(), -32602,
         ""},
    };
    // All cases share one session, so each answer also shows that the session outlived the case
    // before.
    for (const Case& c : cases) {
      ASSERT_TRUE(raw.SendRaw(c.line + "\n")) << c.what;
      // Call would not do here, since it waits for a matching id and some of these lines have
      // none. One line is read per case, so a second answer to a case would be taken for the
      // answer to the next.
      const auto answer = raw.ReadMessage();
      ASSERT_TRUE(answer) << c.what << ": no answer, the session ended";
      if (c.code != 0) {
        EXPECT_EQ(ErrorCode(answer), c.code) << c.what << ": " << answer->dump();
        EXPECT_FALSE(ErrorMessage(answer).empty()) << c.what << ": an error without a message";
      }
      ExpectFrontendServed(frontend, c.what);
    }
    // The session itself still works after all of that.
    const auto ips = raw.Call(Request(20, "TDSBridgeManager.GetHostIPs", {"{}"}));
    ASSERT_TRUE(ips);
    EXPECT_TRUE(ips->contains("result")) << ips->dump();

    // An oversized message (above 16 MiB) is refused and skipped; the session goes on.
    std::string huge = Request(21, "TDSBridgeManager.GetHostIPs", {std::string(17 * 1024 * 1024, 'x')}).dump();
    // The argument alone has 17 * 1024 * 1024 = 17,825,792 bytes, more than the 16,777,216 of 16
    // MiB.
    ASSERT_TRUE(raw.SendRaw(huge + "\n"));
    const auto too_large = raw.ReadMessage(30s);
    EXPECT_EQ(ErrorCode(too_large), -32003) << (too_large ? too_large->dump() : "no answer");
    // An answer here shows that the rest of the long line was skipped up to its LF; otherwise the
    // remainder would be read as a message of its own.
    const auto still = raw.Call(Request(22, "TDSBridgeManager.GetHostIPs", {"{}"}));
    EXPECT_TRUE(still && still->contains("result")) << "the session did not survive an oversized message";
    ExpectFrontendServed(frontend, "an oversized message");

    // Unauthenticated sessions: refused and closed, whatever they try.
    {
      // Each attempt needs a new connection, as the service is expected to close the session after
      // refusing it.
      RawClient stranger(kManagementPort);
      // Call returns only a message with id 1, so the refusal has to name the request it belongs
      // to.
      const auto answer = stranger.Call(Request(1, "TDSBridgeManager.GetLogs", {R"({"SQLConditions":[]})"}));
      EXPECT_EQ(ErrorCode(answer), -32001) << (answer ? answer->dump() : "no answer");
      EXPECT_TRUE(stranger.WaitClosed());
    }
    {
      RawClient stranger(kManagementPort);
      const auto answer = stranger.Call(Request(1, "Channel.Register", {"CallBackBase", "Trap", ""}));
      EXPECT_EQ(ErrorCode(answer), -32001) << (answer ? answer->dump() : "no answer");
      EXPECT_TRUE(stranger.WaitClosed());
    }
    {
      RawClient stranger(kManagementPort);
      // The proof has the right form and uses the session's real nonce, so only the secret is
      // wrong. The request is built by hand because Authenticate gives just a Boolean and the test
      // needs the code.
      const auto answer = stranger.Call(
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "Session.Authenticate"},
               {"params", {RawClient::Proof("a guessed secret", stranger.Nonce())}}});
      EXPECT_EQ(ErrorCode(answer), -32002) << (answer ? answer->dump() : "no answer");
      EXPECT_TRUE(stranger.WaitClosed());
    }
    {
      RawClient stranger(kManagementPort);
      // 8192 bytes are far below 16 MiB, yet the same "too large" code is expected: before
      // authentication a much lower limit applies.
      ASSERT_TRUE(stranger.SendRaw(std::string(8192, 'A') + "\n"));
      const auto answer = stranger.ReadMessage();
      EXPECT_EQ(ErrorCode(answer), -32003) << (answer ? answer->dump() : "no answer");
      EXPECT_TRUE(stranger.WaitClosed());
    }
    ExpectFrontendServed(frontend, "the unauthenticated sessions");
    EXPECT_TRUE(system.service.Running());
  });
}

TEST(EndToEnd, HostilePortNamesAndLogConditionsAreRefusedWithoutHarm) {
  InOwnNetwork([] {
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    ASSERT_NO_FATAL_FAILURE(system.Connect());
    Frontend& frontend = *system.frontend;
    const auto folder = system.dir.Path();

    const std::string names[] = {"../x",  "COM1;rm -rf x", "a/b", "",     std::string(300, 'A'),
                                 "COM 1", "COM\n1",        "..",  "$(id)", "/tmp/x"};
    for (const std::string& name : names) {
      // Apart from the name this is the same kind of configuration that is accepted for COM8
      // below, so the name is the reason for the refusal. Nothing has to listen on port 9.
      json bridge = BridgeConfig(name, 9, false);
      EXPECT_FALSE(frontend.Call("CreateBridge", bridge)) << "\"" << name << "\" was taken";
      EXPECT_FALSE(frontend.LastError().empty()) << "\"" << name << "\" refused without a message";
    }
    EXPECT_TRUE(std::filesystem::is_empty(system.service.PortDir())) << "a refused name left a file in the port folder";
    // The port folder is "ports" inside this folder, so a link made for "../x" would land here,
    // outside the port folder, where the check above cannot see it.
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
    // A plain file or folder at /tmp/x may belong to something else and does not fail the test.
    EXPECT_FALSE(std::filesystem::exists("/tmp/x") && std::filesystem::is_symlink("/tmp/x"));
    // The service's own list is checked too, since a refused bridge could have been recorded
    // without leaving a file.
    const auto ports = frontend.CallText("GetVirtualPortList", json::object());
    ASSERT_TRUE(ports) << frontend.LastError();
    EXPECT_TRUE(VirtualPortNames(*ports).empty()) << *ports;

    // A bridge in use writes log records to look through.
    pv::testing::FakeDeviceServer device;
    ASSERT_TRUE(frontend.Call("CreateBridge", BridgeConfig("COM8", device.Port(), false))) << frontend.LastError();
    ASSERT_TRUE(device.WaitForAccepts(1, 20s));
    {
      SerialApp app(system.Port("COM8"));
      ASSERT_TRUE(app.Ok()) << app.Error();
      // "log me" is 6 bytes. Each turn that does not see them arrive within 200 ms writes them
      // again, so the device may get the text more than once.
      ASSERT_TRUE(WaitUntil([&] {
        app.WriteAll("log me", 1s);
        return device.WaitForReceivedSize(6, 200ms);
      }));
    }

    // Log conditions: whatever tries to leave the condition grammar is refused
    // before anything is read or deleted.
    std::size_t stored = 0;
    // A record may be stored some time after the bytes have passed, hence the polling. The count
    // is kept as the baseline for the check at the end that nothing was deleted.
    ASSERT_TRUE(WaitUntil([&] {
      const auto logs = frontend.CallText("GetLogs", json{{"SQLConditions", json::array()}});
      stored = logs ? json::parse(*logs).size() : 0;
      return stored > 0;
    })) << "no log record stored: " << frontend.LastError();
    // Several of these are valid SQL, such as "1=1", "sqlite_version() = '3'" and "LogContents =
    // LogID". A syntax check by the database would let them through, so the refusal has to come
    // from the service's own narrower grammar.
    const char* hostile[] = {
        "1=1",
        "LogID = '1'; DROP TABLE Log",
        "LogContents like '%' --",
        "LogContents like '%' /* comment */",
        "LogContents like '%' or 1=1",
        "LogContents = 'x' union select name from sqlite_master",
        "sqlite_version() = '3'",
        "LogContents like '%'); DROP TABLE Log; --",
        "LogContents = 'unclosed",
        "LogContents = LogID",
    };
    for (const char* condition : hostile) {
      EXPECT_FALSE(frontend.CallText("GetLogs", json{{"SQLConditions", {condition}}})) << condition;
      // The message must name the entry by its index, which shows that the condition itself was
      // refused and that the call did not fail for some other reason.
      EXPECT_NE(frontend.LastError().find("SQLConditions[0]"), std::string::npos) << condition << ": "
                                                                                  << frontend.LastError();
      // The same text goes to the deleting method, where a condition that got through could remove
      // records; the final count would show that.
      EXPECT_FALSE(frontend.Call("DeleteLogs", json{{"SQLConditions", {condition}}})) << condition;
    }
    EXPECT_FALSE(frontend.CallText("GetLogs", json{{"SQLConditions", {42}}})) << "a condition that is no text";
    // Hostile text inside a literal is only a value to compare with.
    const auto none = frontend.CallText(
        "GetLogs", json{{"SQLConditions", {"LogContents like '%''; DROP TABLE Log; --%' or LogID = '1'' OR ''1''=''1'"}}});
    ASSERT_TRUE(none) << frontend.LastError();
    // A doubled quote stands for one quote inside an SQL literal, so the last comparison is with
    // the single text 1' OR '1'='1. If the quotes ended the literal instead, the OR would hold for
    // every record and the list would not be empty.
    EXPECT_EQ(json::parse(*none), json::array());
    const auto all = frontend.CallText("GetLogs", json{{"SQLConditions", json::array()}});
    ASSERT_TRUE(all) << frontend.LastError();
    // At least as many, not exactly as many, because the service may have logged more in the
    // meantime.
    EXPECT_GE(json::parse(*all).size(), stored) << "records went missing";
    EXPECT_TRUE(system.service.Running());
  });
}

// A UDP socket of the test on the reply port.
class UdpProbe {
 public:
  UdpProbe() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40807);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The result is kept for the test to check, since gtest's ASSERT macros cannot be used in a
    // constructor.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~UdpProbe() { ::close(fd_); }
  bool Bound() const { return bound_; }
  void Send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40806);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    // With a time-out of 0 poll does not wait, so only a datagram that is already queued is
    // returned.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so no datagram is cut short.
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A length of 0 is a valid empty datagram and gives an empty string, unlike on a TCP socket,
    // where it means the end.
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(EndToEnd, MalformedAndForeignDiscoveryDatagramsGetNoAnswerAndDiscoveryGoesOn) {
  InOwnNetwork([] {
    System system;
    ASSERT_NO_FATAL_FAILURE(system.Start());
    // This wait binds the reply port itself, so it has to be over before the probe binds the same
    // port. For the same reason the scenario does not connect the front end first.
    ASSERT_TRUE(system.service.WaitDiscoverable()) << system.service.Output();
    {
      // The block closes the probe's socket at its end, which frees the reply port before the
      // front end is loaded below.
      UdpProbe probe;
      ASSERT_TRUE(probe.Bound());
      const json request{{"APP", "BridgeClient"}, {"CMDType", "HostBrowser"}, {"Client", "192.0.2.1"},
                         {"Host", ""}, {"ServiceName", ""}};
      // Each variant starts as a copy of the good request and spoils only the members named next,
      // so nothing else can be why it gets no answer.
      json foreign_app = request;
      foreign_app["APP"] = "SomethingElse";
      json foreign_command = request;
      foreign_command["CMDType"] = "Reboot";
      json other_service = request;
      // The good request leaves this name empty and is answered; a name that is not the service's
      // own has to be met with silence.
      other_service["ServiceName"] = "OtherService";
      json wrong_types = request;
      wrong_types["APP"] = json::array({"BridgeClient"});
      wrong_types["CMDType"] = json{{"x", 1}};
      // Shaped like the service's own answer, which must not be taken for a request.
      const json a_reply{{"APP", "BridgeService"}, {"CMDType", "HostBrowser"},
                         {"DataSnap", {{"ServiceName", "BridgeService"}, {"IP", "10.0.0.9"}, {"Port", "1"}}}};
      // The fixed seed gives the same bytes on every run, so a failure can be repeated.
      const Bytes binary = RandomBytes(1400, 4);
      // The list runs from an empty datagram and broken JSON to well-formed objects with wrong
      // members. The 60,000 opening braces fit in one datagram and make a parser go very deep.
      const std::string datagrams[] = {
          "",
          "not json",
          "[1,2,3]",
          "{}",
          "{\"APP\":\"BridgeClient\"",
          std::string(60000, '{'),
          std::string(binary.begin(), binary.end()),
          foreign_app.dump(),
          foreign_command.dump(),
          other_service.dump(),
          wrong_types.dump(),
          a_reply.dump(),
      };
      for (const std::string& d : datagrams) probe.Send(d);
      // The service handles its datagrams in order: once the good request is
      // answered, every bad one before it has been handled too.
      probe.Send(request.dump());
      const auto answer = probe.Receive(10s);
      ASSERT_TRUE(answer) << "the good request got no answer";
      const json reply = json::parse(*answer, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << *answer;
      EXPECT_EQ(reply.value("APP", ""), "BridgeService");
      EXPECT_EQ(reply["DataSnap"].value("Port", ""), std::to_string(kManagementPort));
      EXPECT_EQ(reply["DataSnap"].value("Active", ""), "-1");
      // No waiting is needed: an answer to a bad datagram would have been sent before the one to
      // the good request. It would have been received first, leaving the good answer in the queue
      // to be found here.
      EXPECT_FALSE(probe.Receive(0ms)) << "a bad datagram was answered";
    }

    // The front end's broadcast search still finds the service. The namespace
    // needs a route for the limited broadcast address.
    ASSERT_EQ(std::system("ip route add default dev pv0 >/dev/null 2>&1"), 0);
    Frontend frontend(PORTDECK_LIBRARY);
    RecordSink replies;
    ASSERT_TRUE(frontend.SearchHost(json{{"Host", ""}}, replies)) << frontend.LastError();
    EXPECT_TRUE(replies.WaitFor([](const json& r) {
      // The type check comes first because a record that could not be parsed is stored as a
      // discarded value, on which value() would throw.
      return r.is_object() && r.value("APP", "") == "BridgeService" && r.contains("DataSnap") &&
             r["DataSnap"].value("Port", "") == std::to_string(kManagementPort);
    }, 1s)) << "the broadcast search found no service";
    EXPECT_TRUE(system.service.Running());
  });
}

}  // namespace
}  // namespace pv::e2e
