// The library against the real service, both inside a network namespace of the
// test's own: found by host search, connected with the secret of its data
// folder, its server methods, a pushed trap record and a device search.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FakeManagementServer.h"
#include "NetNamespace.h"
#include "PortvaneProcess.h"
#include "TestSupport.h"
#include "portdeck.h"
#include "pv/JSONFunc.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;

// Ends the enclosing function with a failure text, so it fits only functions that return
// std::string. `text` is evaluated only after `condition` has failed, which lets callers pass
// last_error() or service.Output() and get the state at that moment. The do/while makes it one
// statement, usable as the body of a loop without braces.
#define REQUIRE(condition, text)                                                                             \
  do {                                                                                                       \
    if (!(condition)) return std::string(text) + " (" #condition ", line " + std::to_string(__LINE__) + ")"; \
  } while (0)

// Looks up one function of the loaded library.
template <typename F>
F Symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

// Reads to the end of the stream rather than asking for a size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty text.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when some socket of this namespace is bound to UDP `port`.
bool UdpPortBound(int port) {
  // The table prints ports as four upper-case hex digits between a colon and a space: 40806
  // becomes ":9F66 ". That is six characters and the NUL, so eight bytes hold any port up to
  // 65535.
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  return ReadFile("/proc/net/udp").find(hex) != std::string::npos;
}

// The body runs inside the namespace and reports through its returned text: the first REQUIRE that
// fails ends it with a message, and reaching the end returns an empty one.
TEST(RealService, FoundConnectedManagedAndSearched) {
  pv::testing::NetNamespace::Options options;
  // Has to exceed the waits inside the body together, which alone may take 30 s for the responder
  // and 20 s for the trap.
  options.timeout = std::chrono::milliseconds(90000);
  const auto result = pv::testing::NetNamespace::Run(options, []() -> std::string {
    SecretFolder folder;  // names the data folder for the library; the service makes its secret there
    // SecretFolder's constructor has already created a secret. From here on folder.Secret() still
    // returns that earlier value, so it must not be used for this service.
    std::filesystem::remove(folder.Folder() / "Portvane.secret");
    void* lib = dlopen(PORTDECK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    REQUIRE(lib, dlerror());
    auto search_ext = Symbol<decltype(&::SearchHostExt)>(lib, "SearchHostExt");
    auto connect = Symbol<decltype(&::ConnectHost)>(lib, "ConnectHost");
    auto disconnect = Symbol<decltype(&::DisconnectHost)>(lib, "DisconnectHost");
    auto all_ports = Symbol<decltype(&::GetAllPortList)>(lib, "GetAllPortList");
    auto host_ips = Symbol<decltype(&::GetHostIPs)>(lib, "GetHostIPs");
    auto properties = Symbol<decltype(&::GetBridgeServiceProperties)>(lib, "GetBridgeServiceProperties");
    auto create_bridge = Symbol<decltype(&::CreateBridge)>(lib, "CreateBridge");
    auto delete_bridge = Symbol<decltype(&::DeleteBridge)>(lib, "DeleteBridge");
    auto virtual_ports = Symbol<decltype(&::GetVirtualPortList)>(lib, "GetVirtualPortList");
    auto get_logs = Symbol<decltype(&::GetLogs)>(lib, "GetLogs");
    auto reg_trap = Symbol<decltype(&::RegTrapEvent)>(lib, "RegTrapEvent");
    auto search_devices = Symbol<decltype(&::SearchBridgeDevices)>(lib, "SearchBridgeDevices");
    auto last_error = Symbol<decltype(&::PortdeckLastError)>(lib, "PortdeckLastError");
    auto free_text = Symbol<decltype(&::PortdeckFree)>(lib, "PortdeckFree");
    // Copies a text the library returned and gives the original back to the library's own free
    // function. A null result becomes an empty string.
    auto take = [&](char* text) {
      std::string copy = text ? text : "";
      free_text(text);
      return copy;
    };

    // Declared after `folder`, so it is destroyed first and the data folder still exists until
    // then.
    pv::testing::PortvaneProcess service(PORTVANE_BINARY, folder.Folder(), folder.Folder() / "ports");
    service.Start();
    // A search datagram sent before the port is bound would simply be lost, so the search waits
    // for the socket to appear.
    REQUIRE(FakeManagementServer::WaitFor([] { return UdpPortBound(40806); }, 30s),
            "no discovery responder\n" + service.Output());

    // Found by host search; its reply names the port of its method server.
    const auto found = TJSONFunc::ParseJSONObject(take(search_ext("{\"Host\":\"127.0.0.1\"}")));
    REQUIRE(found && (*found)["SearchHost"].size() >= 1, "the service was not found\n" + service.Output());
    const Json& reply = (*found)["SearchHost"][0];
    const std::string port = TJSONFunc::GetString(reply["DataSnap"], "Port");
    REQUIRE(TJSONFunc::GetString(reply["DataSnap"], "IP") == "127.0.0.1", reply.dump());

    Collector traps;
    // Registered before connecting, so that no early record is missed. The library keeps a raw
    // pointer to `traps`, which stays in scope until after dlclose.
    reg_trap(Collector::RecordFn, &traps);
    const std::string arg = "{\"HostName\":\"\",\"Port\":\"" + port + "\",\"ServiceName\":\"\"}";
    REQUIRE(connect(arg.c_str()), std::string("connect: ") + last_error());

    const auto all = TJSONFunc::ParseJSONObject(take(all_ports()));
    REQUIRE(all && all->contains("AllPortList"), "GetAllPortList");
    // The argument is not JSON, and the call is still expected to answer with "HostIPs".
    const auto ips = TJSONFunc::ParseJSONObject(take(host_ips("not json")));
    REQUIRE(ips && ips->contains("HostIPs"), "GetHostIPs");
    const auto props = TJSONFunc::ParseJSONObject(take(properties("{}")));
    REQUIRE(props && TJSONFunc::GetString(*props, "ServiceName") == "BridgeService", "GetBridgeServiceProperties");

    // A bridge to a device server that listens here: its connection state is pushed as a trap.
    const int device = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind pick a free one; getsockname then writes the chosen port back
    // into `sa` for the bridge settings.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(device, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Nothing ever calls accept: the kernel completes the handshake for a listening socket by
    // itself, so the bridge's connection still comes up.
    listen(device, 4);
    socklen_t length = sizeof sa;
    getsockname(device, reinterpret_cast<sockaddr*>(&sa), &length);
    const Json bridge{{"PortName", "COM7"},
                      {"PortEnable", "True"},
                      {"WorkMode", "TCPClient"},
                      {"StrictBaudrate", "False"},
                      {"TCPClients", Json::array({Json{{"Host", "127.0.0.1"},
                                                       {"Port", std::to_string(ntohs(sa.sin_port))},
                                                       {"BoundIP", ""},
                                                       {"RealCom", "False"}}})}};
    REQUIRE(create_bridge(bridge.dump().c_str()), std::string("CreateBridge: ") + last_error());
    // The record arrives through the callback some time after CreateBridge returns. Waiting for
    // one also guarantees that front() below has an element.
    REQUIRE(traps.WaitForCount(1, 20s), "no trap record\n" + service.Output());
    const auto trap = TJSONFunc::ParseJSONObject(traps.Texts().front());
    REQUIRE(trap && TJSONFunc::GetString(*trap, "CallbackId") == "Trap", traps.Texts().front());
    REQUIRE(take(virtual_ports("{}")).find("COM7") != std::string::npos, "GetVirtualPortList");
    // The bridge goes before its listener: closing the listener first would break the connection
    // while the bridge still exists.
    REQUIRE(delete_bridge("{\"PortName\":\"COM7\"}"), std::string("DeleteBridge: ") + last_error());
    close(device);

    // The logs are a top-level array, hence the parser for any value instead of the one for
    // objects.
    const auto logs = TJSONFunc::ParseJSONValue(take(get_logs("{}")));
    REQUIRE(logs && logs->is_array(), "GetLogs");
    // The expected result is null, so there is no text to pass through `take`. The error read next
    // must name the refused entry by its index, here 0.
    REQUIRE(get_logs("{\"SQLConditions\":[\"LogID = 1; DROP TABLE Log\"]}") == nullptr, "a bad condition is refused");
    REQUIRE(std::string(last_error()).find("SQLConditions[0]") != std::string::npos, last_error());

    // No device answers in here: only progress texts, and the call returns normally.
    Collector progress;
    REQUIRE(search_devices("{\"IP\":\"\"}", Collector::TextFn, &progress),
            std::string("SearchBridgeDevices: ") + last_error());
    for (const std::string& text : progress.Texts()) REQUIRE(text == "{}", text);

    // The order matters: the client disconnects while the service still runs, the library is
    // unloaded next, and the service is stopped last.
    REQUIRE(disconnect(""), "disconnect");
    REQUIRE(dlclose(lib) == 0, dlerror());
    REQUIRE(service.Stop(SIGTERM) == 0, "the service did not stop in order\n" + service.Output());
    return "";
  });
  // GTEST_SKIP returns from the test, so a body that never ran counts as skipped and does not
  // reach the check below.
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

}  // namespace
}  // namespace pv::portdeck::testing
