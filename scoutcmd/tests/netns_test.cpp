// Real broadcasts between the library and fake devices, each test inside a
// network namespace of its own (veth pair pv0 <-> pv1) that is verified before
// anything is sent. The library is first used inside the namespace, so it sees
// only the namespace's addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeScoutDevice.h"
#include "NetNamespace.h"
#include "pv/JSONFunc.h"
#include "scoutcmd.h"

namespace {

using pv::testing::FakeScoutDevice;
using pv::testing::NetNamespace;

// The fake devices listen here, one port below the 65534 that the library binds for itself, so
// requests and the library's own listener never share a port.
constexpr uint16_t kDevicePort = 65533;
// Ties the library to the namespace end at 10.77.0.1. The search test expects this address and
// port as the sender of the frames, and PortFree(65534) probes the same port, so a change here has
// to be made there too.
constexpr const char* kInit = R"({"Bindings": [{"IP": "10.77.0.1", "Port": "65534"}]})";

FakeScoutDevice::Identity Device(uint8_t type, uint8_t last) {
  FakeScoutDevice::Identity id;
  id.deviceType = type;
  id.mac = {0x00, 0x90, 0xE8, 0x00, 0x00, last};
  id.ip = {10, 77, 0, last};
  id.gateway = {10, 77, 0, 254};
  id.name = "Dev" + std::to_string(last);
  return id;
}

// Collects failures inside the child, where gtest assertions cannot report.
struct Checks {
  // Stays empty as long as the checks hold. The bodies return it as their result, so an empty
  // string stands for a pass.
  std::string failures;
  // A failed check does not end the body; later checks still run and add their own line. `what` is
  // built even when `ok` is true, which is why callers replace a null message before they append
  // it.
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

// GTEST_SKIP returns from this helper, not from the TEST that called it. The tests therefore make
// this call their last statement; code placed after it would run even without a namespace.
void RunIsolated(const NetNamespace::Options& options, const std::function<std::string()>& body) {
  const NetNamespace::Result result = NetNamespace::Run(options, body);
  if (!result.ran) GTEST_SKIP() << "no network namespace available: " << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

// Probes the port by binding it for a moment. The address stays zero, which is INADDR_ANY, and no
// reuse option is set, so a socket that holds the port on one address is enough to make the bind
// fail. A failed socket() also ends as false, because bind then gets -1.
bool PortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// Two devices have the wanted type and one has another. All of them get four frames, yet the
// result must be one callback with two records: repeated replies are merged and type 13 is left
// out.
TEST(Namespace, BroadcastSearchFindsEachDeviceOfTheTypeOnce) {
  NetNamespace::Options options;
  // One address for each device below; the last numbers must match the second values of the pairs.
  options.peerAddresses = {"10.77.0.2/24", "10.77.0.3/24", "10.77.0.4/24"};
  RunIsolated(options, [] {
    Checks checks;
    std::vector<std::unique_ptr<FakeScoutDevice>> devices;
    // The first element names the pair type, which the two bare brace lists then take over.
    for (auto [type, last] : {std::pair{0x12, 2}, {0x12, 3}, {0x13, 4}}) {
      devices.push_back(std::make_unique<FakeScoutDevice>(Device(type, last)));
      // Devices are started before the search, so that they can hear its first frame. A start
      // error leaves the body at once and becomes the failure text.
      if (std::string e = devices.back()->Start(kDevicePort, true); !e.empty()) return "device: " + e;
    }
    InitScoutcmd(kInit);
    // An empty last error means that the initialisation worked. The literal is wrapped because two
    // char pointers cannot be added and the lambda's returns must all be std::string.
    if (*ScoutcmdLastError()) return std::string("init: ") + ScoutcmdLastError();

    std::vector<std::string> arrays;
    char* message = nullptr;
    const uint8_t type = 0x12, broadcast[] = {255, 255, 255, 255};
    // The vector travels through the void* context, since a lambda that becomes a plain function
    // pointer cannot capture it. push_back copies the text into a std::string, so the check below
    // does not depend on how long the callback's pointer lives.
    SearchDevicesExtForCPP(&type, 1, broadcast, 4,
                           [](void* c, const char* t) { static_cast<std::vector<std::string>*>(c)->push_back(t); },
                           &arrays, &message);
    checks.Expect(message == nullptr, std::string("message: ") + (message ? message : ""));
    checks.Expect(arrays.size() == 1, "one callback with the array");
    // Without this guard, arrays[0] would be read from an empty vector when no callback came.
    if (arrays.size() == 1) {
      const pv::Json list = pv::Json::parse(arrays[0]);
      checks.Expect(list.size() == 2, "two devices of type 12: " + arrays[0]);
      for (const auto& record : list) {
        // The type is reported as hexadecimal text without a prefix: 0x12 becomes "12".
        checks.Expect(record["DeviceType"] == "12", "type 12 only");
        checks.Expect(record["IP"] == "10.77.0.2" || record["IP"] == "10.77.0.3", "addresses");
      }
    }
    // Four search frames reached every device, type 13 included; each came from
    // the binding's address and the listener's port.
    for (const auto& device : devices) {
      const auto received = device->ReceivedDatagrams();
      checks.Expect(received.size() >= 4, "four frames reached each device");
      for (const auto& r : received)
        checks.Expect(r.from == "10.77.0.1:65534" && r.destination == "255.255.255.255",
                      "broadcast from the binding: " + r.from + " to " + r.destination);
    }
    checks.Expect(PortFree(65534), "listener closed after the search");
    return checks.failures;
  });
}

TEST(Namespace, SetDeviceIPAtAnAddressTheDeviceDoesNotHaveYet) {
  RunIsolated({}, [] {
    Checks checks;
    FakeScoutDevice device(Device(0x12, 2));
    if (std::string e = device.Start(kDevicePort, true); !e.empty()) return "device: " + e;
    InitScoutcmd(kInit);
    const uint8_t type = 0x12, newIP[] = {10, 77, 0, 50}, mask[] = {255, 255, 255, 0}, gateway[] = {10, 77, 0, 1};
    const auto mac = device.CurrentIdentity().mac;
    char* message = nullptr;
    // newIP is passed twice: first as the address to send to, then as the address to set.
    const bool ok = SetDeviceIP(&type, 1, newIP, 4, mac.data(), 6, newIP, 4, mask, 4, gateway, 4, &message);
    checks.Expect(ok, std::string("confirmed: ") + (message ? message : ""));
    // Looks at the device's own state as well, so a confirmation without a change would not pass.
    checks.Expect(FakeScoutDevice::DottedText(device.CurrentIdentity().ip) == "10.77.0.50", "device took the address");
    checks.Expect(PortFree(65534), "listener closed after the operation");
    ScoutcmdFree(message);
    return checks.failures;
  });
}

TEST(Namespace, TwoRestoresAtOnceEachEndWithTheirOwnDevice) {
  NetNamespace::Options options;
  options.peerAddresses = {"10.77.0.2/24", "10.77.0.3/24"};
  RunIsolated(options, [] {
    Checks checks;
    FakeScoutDevice first(Device(0x12, 2)), second(Device(0x12, 3));
    // The second device answers late: the first device's reply must not end it.
    second.SetScript({.replyDelay = std::chrono::milliseconds(300)});
    for (auto* d : {&first, &second})
      if (std::string e = d->Start(kDevicePort, true); !e.empty()) return "device: " + e;
    InitScoutcmd(kInit);
    bool results[2] = {false, false};
    std::string messages[2];
    std::chrono::steady_clock::duration took[2];
    std::vector<std::thread> threads;
    int index = 0;
    for (auto* d : {&first, &second}) {
      // `d` and `i` are captured by value because both differ per thread; index++ runs in the
      // creating thread, so the first device gets 0 and the second 1. The result arrays are shared
      // by reference without a lock, as a thread writes just its own element and they are read
      // after the joins.
      threads.emplace_back([d, i = index++, &results, &messages, &took] {
        const auto start = std::chrono::steady_clock::now();
        const uint8_t type = 0x12;
        const auto mac = d->CurrentIdentity().mac;
        const auto ip = d->CurrentIdentity().ip;
        char* message = nullptr;
        results[i] = RestoreFactorySettings(&type, 1, ip.data(), 4, mac.data(), 6, &message);
        messages[i] = message ? message : "";
        ScoutcmdFree(message);
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    for (auto& t : threads) t.join();
    checks.Expect(results[0], "first restore: " + messages[0]);
    checks.Expect(results[1], "second restore: " + messages[1]);
    // Had the first device's reply ended both operations, the second would have returned before
    // its own device's 300 ms delay was over.
    checks.Expect(took[1] >= std::chrono::milliseconds(300), "the second restore waited for its own device");
    return checks.failures;
  });
}

TEST(Namespace, BodyRunsInANamespaceOfItsOwn) {
  // The fixture itself: the body sees a namespace other than the test's.
  const std::string outside = NetNamespace::CurrentNamespace();
  // `outside` is read before the body starts and captured by value; read inside, it would give the
  // new namespace and the comparison would mean nothing.
  RunIsolated({}, [outside] {
    return NetNamespace::CurrentNamespace() != outside ? std::string() : std::string("same namespace");
  });
}

}  // namespace
