/*
 * Checks how serial ports are listed, looked up and ordered by name. The fixture points the
 * process-wide tty folder at a temporary one and builds entries there in the shape of sysfs, then
 * puts the system folder back and drops the port provider. The last test uses no fixture and looks
 * at the real machine.
 */
#include "pv/SerialComm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TempDir.h"

namespace pv {
namespace {

TEST(SerialPortNameComparerTest, ShorterNamesFirstThenLetterByLetterIgnoringCase) {
  std::vector<std::string> names{"COM10", "COM2", "com1", "COM1"};
  // "com1" and "COM1" compare as equal, so only a stable sort guarantees that they keep their
  // input order.
  std::stable_sort(names.begin(), names.end(), TSerialPortNameComparer());
  EXPECT_EQ(names, (std::vector<std::string>{"com1", "COM1", "COM2", "COM10"}));
  struct Case {
    const char* left;
    const char* right;
    int sign;
  } cases[] = {{"COM2", "COM10", -1}, {"COM10", "COM2", 1}, {"com3", "COM3", 0}, {"COMA", "COMB", -1},
               {"", "A", -1},         {"ttyS1", "ttyS0", 1}};
  for (const auto& c : cases) {
    const int r = TSerialPortNameComparer::Compare(c.left, c.right);
    // Reduces the result to -1, 0 or 1, because just the sign of Compare matters here, not its
    // size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.left << " " << c.right;
  }
}

class SerialCommTest : public ::testing::Test {
 protected:
  void SetUp() override { TSerialCommFunc::SetTtyClassFolder(dir_.Path()); }
  // Both settings are static and outlive the fixture; left in place, they would point later tests
  // at a removed folder.
  void TearDown() override {
    TSerialCommFunc::SetTtyClassFolder("/sys/class/tty");
    TSerialCommFunc::SetPortProvider(nullptr);
  }
  // A tty entry as sysfs shows it: with a driver link or without, with a serial-core type or not.
  void AddTty(const std::string& name, bool driver, int type = -1) {
    std::filesystem::create_directories(dir_.File(name + "/device"));
    // The link leads to the temporary folder itself, which exists, so it resolves like a real
    // driver link.
    if (driver) std::filesystem::create_directory_symlink(dir_.Path(), dir_.File(name + "/device/driver"));
    // The default of -1 writes no type file at all, which differs from type 0: ttyUSB0 below has
    // none and is listed, while ttyS1 has type 0 and is left out.
    if (type >= 0) dir_.Write(name + "/type", std::to_string(type) + "\n");
  }
  test::TempDir dir_;
};

TEST_F(SerialCommTest, ListsTtysWithADriverAndTheProvidersPortsInNameOrder) {
  AddTty("ttyS0", true, 4);    // a UART that was found
  AddTty("ttyS1", true, 0);    // a serial-core slot without a chip
  AddTty("ttyUSB0", true);     // a USB adapter
  AddTty("tty3", false);       // a virtual console: no driver
  TSerialCommFunc::SetPortProvider([] { return std::vector<std::string>{"COM10", "COM5"}; });
  // Shorter names come first across both sources: COM5 has 4 letters, COM10 and ttyS0 have 5 and
  // differ at the first letter, ttyUSB0 has 7.
  EXPECT_EQ(TSerialCommFunc::GetCommList(), (std::vector<std::string>{"COM5", "COM10", "ttyS0", "ttyUSB0"}));
  EXPECT_TRUE(TSerialCommFunc::ExistsComm("com5"));
  EXPECT_TRUE(TSerialCommFunc::ExistsComm("TTYUSB0"));
  EXPECT_FALSE(TSerialCommFunc::ExistsComm("ttyS1"));
  EXPECT_FALSE(TSerialCommFunc::ExistsComm("tty3"));
}

TEST_F(SerialCommTest, ListReplacesWhatItHeldAndRefusesANullList) {
  AddTty("ttyACM0", true);
  std::vector<std::string> list{"old"};
  TSerialCommFunc::GetCommList(&list);
  EXPECT_EQ(list, (std::vector<std::string>{"ttyACM0"}));
  try {
    TSerialCommFunc::GetCommList(nullptr);
    FAIL() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "List Unassigned.");
  }
  // A tty folder that does not exist gives an empty list, not an exception.
  TSerialCommFunc::SetTtyClassFolder(dir_.File("missing"));
  EXPECT_TRUE(TSerialCommFunc::GetCommList().empty());
}

// Passes with an empty list too, so it also holds on a machine without serial ports.
TEST(SerialCommSystemTest, TheMachinesListHoldsOnlyTtysWithADriver) {
  for (const auto& name : TSerialCommFunc::GetCommList())
    EXPECT_TRUE(std::filesystem::exists("/sys/class/tty/" + name + "/device/driver")) << name;
}

}  // namespace
}  // namespace pv
