// The line settings a port shows its applications, as programs that use the
// classic termios calls (stty, pyserial) read them.
#include <gtest/gtest.h>

#include <cstdio>

#include "PtyPortTesting.h"

namespace pv::test {
namespace {

// The kernel's code for "the rate is given in full" (glibc does not name it).
constexpr speed_t kOtherRate = 0010000;

// The settings of the port as a program that has just opened it finds them.
termios FreshSettings(const fs::path& link) {
  termios t{};
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return t;
  ::tcgetattr(fd, &t);
  ::close(fd);
  return t;
}

// What `stty -F <port>` prints.
std::string Stty(const fs::path& link) {
  const std::string command = "stty -F '" + link.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST_F(PtyTest, APortStartsWithTheStandardControlCharacters) {
  auto port = Port();
  const termios t = FreshSettings(Link());
  struct Case {
    int index;
    cc_t value;
    const char* name;
  };
  for (const Case c : {Case{VINTR, 003, "VINTR"}, Case{VQUIT, 034, "VQUIT"}, Case{VERASE, 0177, "VERASE"},
                       Case{VKILL, 025, "VKILL"}, Case{VEOF, 004, "VEOF"}, Case{VSTART, 021, "VSTART"},
                       Case{VSTOP, 023, "VSTOP"}, Case{VSUSP, 032, "VSUSP"}, Case{VMIN, 1, "VMIN"},
                       Case{VTIME, 0, "VTIME"}})
    EXPECT_EQ(t.c_cc[c.index], c.value) << c.name;
  // Raw all the same: a serial port passes bytes as they are.
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
  EXPECT_FALSE(t.c_oflag & OPOST);
}

// An application that turns software flow control on is stopped by an XOFF
// from the device and goes on at its XON; neither reaches it as data.
TEST_F(PtyTest, SoftwareFlowControlStopsAndStartsTheApplication) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  termios t{};
  ::tcgetattr(app.Fd(), &t);
  t.c_iflag |= IXON;
  ::tcsetattr(app.Fd(), TCSANOW, &t);
  const SessionId session = port->Session();
  ASSERT_EQ(port->Write(session, TBytes{023}, 1s, nullptr), 1u);  // XOFF
  // Its writes now wait: a non-blocking one is refused.
  ASSERT_TRUE(WaitUntil([&] { return ::write(app.Fd(), "x", 1) < 0 && errno == EAGAIN; }))
      << "the application was not stopped";
  ASSERT_EQ(port->Write(session, TBytes{021}, 1s, nullptr), 1u);  // XON
  ASSERT_TRUE(WaitUntil([&] { return ::write(app.Fd(), "y", 1) == 1; })) << "the application was not started again";
  // An "x" or two written before the stop took hold come ahead of it.
  ASSERT_TRUE(WaitUntil([&] {
    const TBytes received = events.Get(&Events::received);
    return !received.empty() && received.back() == 'y';
  }));
  EXPECT_TRUE(app.Read(1, 200ms).empty()) << "XOFF or XON reached the application as data";
}

// Standard rates are stored as their codes, which the classic calls read
// (cfgetospeed, stty); any other rate is stored exactly.
TEST_F(PtyTest, RatesAreStoredAsTheirStandardCodesAndOthersExactly) {
  auto port = Port();
  termios t = FreshSettings(Link());
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(Stty(Link()).find("speed 9600 baud"), std::string::npos) << Stty(Link());

  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  struct Case {
    int32_t rate;
    speed_t code;
  };
  // As a RealCom device reports them.
  for (const Case c : {Case{57600, B57600}, Case{300, B300}, Case{115200, B115200}, Case{14400, kOtherRate},
                       Case{250000, kOtherRate}, Case{4000000, B4000000}}) {
    port->SetBaudrate(c.rate);
    ::tcgetattr(app.Fd(), &t);
    EXPECT_EQ(cfgetospeed(&t), c.code) << c.rate;
    EXPECT_EQ(app.GetBaud(), c.rate);
    if (c.code != kOtherRate) {
      EXPECT_NE(Stty(Link()).find(fmt::format("speed {} baud", c.rate)), std::string::npos) << Stty(Link());
    }
  }
}

}  // namespace
}  // namespace pv::test
