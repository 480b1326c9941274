// The exported C interface: messages, last error, argument checks, and a few
// real exchanges with a fake device over loopback (unicast only: nothing here
// broadcasts; broadcasting tests run in a network namespace of their own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeScoutDevice.h"
#include "scoutcmd.h"

namespace {

using pv::testing::FakeScoutDevice;
using Clock = std::chrono::steady_clock;

// A UDP port that was free a moment ago.
uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the system picks a free one and getsockname reads it back.
  // After close another process could take it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Copies the text, frees the original and resets the pointer, so the same variable can go into the
// next call and a stale message cannot pass for a new one.
std::string TakeMessage(char*& message) {
  std::string text = message ? message : "";
  ScoutcmdFree(message);
  message = nullptr;
  return text;
}

const uint8_t kType[] = {0x12};
const uint8_t kLoopback[] = {127, 0, 0, 1};
const uint8_t kMac[] = {0x00, 0x90, 0xE8, 0x00, 0x00, 0x01};
// 21 bytes, the full width of a name or serial number field: one 'x' and 20 zeros.
const uint8_t kField[21] = {'x'};

TEST(Exports, InitRefusesTextThatIsNoObject) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {{"not json", true}, {"[1]", true}, {"", true}, {nullptr, true}, {"{}", false},
               {R"({"DevicePort": 99999})", true}};
  // The accepted "{}" comes after four refusals, so it also shows that a good call clears the last
  // error. 99999 is refused for being above 65535.
  for (const auto& c : cases) {
    InitScoutcmd(c.text);
    EXPECT_EQ(std::string(ScoutcmdLastError()).empty(), !c.refused) << (c.text ? c.text : "NULL");
  }
}

TEST(Exports, ArgumentFailuresReturnMessageAndLastError) {
  char* message = nullptr;
  // One byte short of the 21 a name needs.
  const uint8_t shortName[20] = {};
  EXPECT_FALSE(SetDeviceName(kType, 1, kLoopback, 4, kMac, 6, shortName, 20, kField, 21, &message));
  EXPECT_EQ(TakeMessage(message), "设备名参数长度出错");
  EXPECT_STREQ(ScoutcmdLastError(), "设备名参数长度出错");

  // NULL with length 0 is a valid empty address, so the call gets as far as the five-byte MAC, and
  // that is what the message names.
  EXPECT_FALSE(SetDeviceIP(kType, 1, nullptr, 0, kMac, 5, kLoopback, 4, kLoopback, 4, kLoopback, 4, &message));
  EXPECT_EQ(TakeMessage(message), "MAC地址参数长度出错");

  // A restore never goes out without six MAC bytes, and NULL is no array.
  EXPECT_FALSE(RestoreFactorySettings(kType, 1, kLoopback, 4, nullptr, 0, &message));
  EXPECT_EQ(TakeMessage(message), "MAC地址参数长度出错");
  // With length 6 the NULL is refused by the export itself, before the module sees it. No message
  // pointer is given, so the last error is the one place for the text.
  EXPECT_FALSE(RestoreFactorySettings(kType, 1, kLoopback, 4, nullptr, 6, nullptr));
  EXPECT_NE(std::string(ScoutcmdLastError()), "");

  int calls = 0;
  const uint8_t threeBytes[] = {127, 0, 0};
  // The lambda captures nothing, as a C callback requires, and counts through the context. Three
  // address bytes must be refused before it is called at all.
  SearchDevicesExt(kType, 1, threeBytes, 3, [](void* c, const char*) { ++*static_cast<int*>(c); }, &calls, &message);
  EXPECT_EQ(TakeMessage(message), "IP地址参数长度出错");
  EXPECT_EQ(calls, 0);
}

TEST(Exports, SuccessLeavesMessageAloneAndClearsLastError) {
  char* message = nullptr;
  SearchDevicesForCPP(kType, 1, kLoopback, 4, nullptr, nullptr, &message);  // NULL callback: nothing at all
  EXPECT_EQ(message, nullptr);
  EXPECT_STREQ(ScoutcmdLastError(), "");
}

// Points the library at a fake device on this machine. The library has one module for the whole
// process, so settings outlive a test and SetUp has to give the new ports each time.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listenerPort = FreeUdpPort();
    devicePort = FreeUdpPort();
    const std::string init = R"({"DefaultPort": )" + std::to_string(listenerPort) +
                             R"(, "DevicePort": )" + std::to_string(devicePort) + "}";
    InitScoutcmd(init.c_str());
    ASSERT_STREQ(ScoutcmdLastError(), "");
    FakeScoutDevice::Identity id;
    id.ip = {127, 0, 0, 1};
    id.mac = {0x00, 0x90, 0xE8, 0x00, 0x00, 0x01};
    id.name = "Dock5";
    device = std::make_unique<FakeScoutDevice>(id);
    // The device must be listening before a test sends, or the request would find nobody.
    ASSERT_EQ(device->Start(devicePort, false), "");
  }
  uint16_t listenerPort = 0, devicePort = 0;
  std::unique_ptr<FakeScoutDevice> device;
};

TEST_F(Loopback, SearchOfOneAddressDeliversTheRecordAndEndsEarly) {
  std::vector<std::string> texts;
  char* message = nullptr;
  const auto start = Clock::now();
  SearchDevicesExt(kType, 1, kLoopback, 4,
                   [](void* c, const char* text) { static_cast<std::vector<std::string>*>(c)->push_back(text); },
                   &texts, &message);
  // Bounds the real time taken: a search of one address should stop on the answer and not wait out
  // a full search.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(message, nullptr);
  std::vector<std::string> records;
  // Progress arrives as "{}" through the same callback. How many come depends on timing, so they
  // are filtered out before counting.
  for (const auto& t : texts)
    if (t != "{}") records.push_back(t);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            R"({"DeviceType":"12","PhysicalAddress":"00-90-E8-00-00-01","IP":"127.0.0.1","SubnetMask":"255.255.255.0",)"
            R"("Gateway":"10.0.0.254","DeviceName":"Dock5","DeviceSerialNumber":"SN0001","Tag01":"Search"})");
  // One search frame went to the device, none after the search ended.
  ASSERT_EQ(device->ReceivedDatagrams().size(), 1u);
  EXPECT_EQ(device->ReceivedDatagrams()[0].data.size(), 208u);
  // The request leaves from the listener's port, so a device that answers the sender reaches the
  // listener.
  EXPECT_EQ(device->ReceivedDatagrams()[0].from, "127.0.0.1:" + std::to_string(listenerPort));
}

TEST_F(Loopback, SearchExtForCPPDeliversOneArray) {
  std::vector<std::string> texts;
  SearchDevicesExtForCPP(kType, 1, kLoopback, 4,
                         [](void* c, const char* text) { static_cast<std::vector<std::string>*>(c)->push_back(text); },
                         &texts, nullptr);
  // Exactly one call, in contrast to the per-record calls of SearchDevicesExt.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].front(), '[');
  EXPECT_NE(texts[0].find(R"("PhysicalAddress":"00-90-E8-00-00-01")"), std::string::npos);
}

TEST_F(Loopback, ListenerThatCannotOpenFailsAtOnceWithTheReason) {
  // Hold the listener's port without address reuse.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  // The address stays zero, which means all local addresses, so the port is taken whichever
  // address the listener asks for.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listenerPort);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char* message = nullptr;
  const auto start = Clock::now();
  EXPECT_FALSE(RestoreFactorySettings(kType, 1, kLoopback, 4, kMac, 6, &message));
  // The failure must come from opening the listener and not from waiting for a reply.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  const std::string text = TakeMessage(message);
  // The message has to name the port as well as the system's reason, so a user can tell which
  // setting clashes.
  EXPECT_NE(text.find(std::to_string(listenerPort)), std::string::npos) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  // With no listener open, nothing may have been sent to the device.
  EXPECT_TRUE(device->ReceivedDatagrams().empty());
  close(blocker);
}

}  // namespace
