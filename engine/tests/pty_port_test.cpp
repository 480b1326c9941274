// The virtual port control on real pseudo-terminals, with links in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <time.h>

#include "PtyLinkRecord.h"
#include "PtyPortTesting.h"

namespace pv::test {
namespace {

// A line of the link record as this process writes it.
std::string RecordLine(const std::string& name, const std::string& target) {
  return name + "\t" + target + "\t" + pty::OwnProcessTag() + "\n";
}

// A process that ran and has ended: the tag of an earlier process with this id.
std::string EndedProcessTag() { return std::to_string(::getpid()) + ".0"; }

std::string FileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PtyTest, PortIsALinkToAPseudoTerminal) {
  auto port = Port();
  EXPECT_TRUE(fs::is_symlink(Link()));
  const std::string target = fs::read_symlink(Link());
  EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(bus->Exists("COM5"));
  EXPECT_EQ(bus->CountVirtualPort(), 1);
  EXPECT_EQ(bus->EnumVirtualPort(0), "COM5");
  EXPECT_EQ(bus->CreateOrAttach("COM5"), port);  // one control per name
  EXPECT_EQ(port->Baudrate(), 9600);
  EXPECT_TRUE(bus->Remove("COM5"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
  EXPECT_FALSE(bus->Exists("COM5"));
  EXPECT_FALSE(port->IsCreated());
}

TEST_F(PtyTest, NamesAreCheckedBeforeTheyTouchTheFileSystem) {
  for (const char* name : {"", "../COM1", "a/b", "COM 1", ".hidden", "x*", "123456789012345678901234567890123"})
    EXPECT_THROW(bus->CreateOrAttach(name), std::runtime_error) << name;
  for (const char* name : {"COM1", "ttyV_0", "port-2"}) EXPECT_TRUE(IsValidPortName(name)) << name;
  EXPECT_TRUE(fs::is_empty(folder.path));
}

TEST_F(PtyTest, FilesThatAreNotOurLinksAreNeverReplacedOrRemoved) {
  // A regular file, a link elsewhere, a link to a live pty of someone else.
  { std::ofstream(Link("FILE")) << "data"; }
  fs::create_symlink("/etc/hostname", Link("OTHER"));
  auto live = bus->CreateOrAttach("LIVE");
  fs::create_symlink(fs::read_symlink(Link("LIVE")), Link("TAKEN"));
  for (const char* name : {"FILE", "OTHER", "TAKEN"}) EXPECT_THROW(bus->CreateOrAttach(name), std::runtime_error) << name;
  EXPECT_EQ(fs::file_size(Link("FILE")), 4u);
  EXPECT_EQ(fs::read_symlink(Link("OTHER")), "/etc/hostname");
  // A stale link of a pty that is gone (left by a crash) is taken over.
  fs::create_symlink("/dev/pts/999999", Link("STALE"));
  EXPECT_NO_THROW(bus->CreateOrAttach("STALE"));
  EXPECT_NE(fs::read_symlink(Link("STALE")), "/dev/pts/999999");
  // A link that someone replaced after we made it is not removed.
  fs::remove(Link("LIVE"));
  { std::ofstream(Link("LIVE")) << "mine"; }
  EXPECT_TRUE(bus->Remove("LIVE"));
  EXPECT_TRUE(fs::exists(Link("LIVE")));
}

TEST_F(PtyTest, LinksOfARunThatCrashedAreTakenOverEvenWhenTheirPtyNumberIsInUseAgain) {
  // A run that was killed left its link and its record of the link behind.
  std::string old_target, record;
  {
    auto crashed = MakePtyPortBus({.port_folder = folder.path});
    crashed->CreateOrAttach("COM1");
    old_target = fs::read_symlink(Link("COM1"));
    record = FileText(folder.path / ".portvane-links");
    EXPECT_EQ(record, RecordLine("COM1", old_target));
  }  // the bus ends tidily here: its leftovers are put back as a kill leaves them,
     // made by a process that has ended
  EXPECT_FALSE(fs::exists(folder.path / ".portvane-links"));
  // The pty number the leftovers name is in use again by another program (ptys
  // are numbered lowest free first, so on a busy machine this is the rule): they
  // are made to name a pty the test holds, so that the number is surely live.
  struct Pty {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ~Pty() {
      if (fd >= 0) ::close(fd);
    }
  } other;
  ASSERT_GE(other.fd, 0);
  char other_name[128];
  ASSERT_EQ(::ptsname_r(other.fd, other_name, sizeof other_name), 0);
  record.replace(record.find(old_target), old_target.size(), other_name);
  record.replace(record.find(pty::OwnProcessTag()), pty::OwnProcessTag().size(), EndedProcessTag());
  old_target = other_name;
  fs::create_symlink(old_target, Link("COM1"));
  { std::ofstream(folder.path / ".portvane-links") << record; }
  ASSERT_EQ(::access(old_target.c_str(), F_OK), 0);  // the stale link points at a live pty

  auto port = bus->CreateOrAttach("COM1");
  EXPECT_TRUE(bus->Exists("COM1"));
  const std::string new_target = fs::read_symlink(Link("COM1"));
  EXPECT_NE(new_target, old_target);
  // Its link now serves this run: an application reaches the new pty.
  App app(Link("COM1"));
  ASSERT_TRUE(app.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  {
    const std::string now = FileText(folder.path / ".portvane-links");
    EXPECT_NE(now.find(RecordLine("COM1", new_target)), std::string::npos) << now;
    EXPECT_EQ(now.find("COM1\t" + old_target + "\t"), std::string::npos) << now;
  }

  // A link to a live pty that the record does not name as ours stays refused,
  // also when the record names that link with another target.
  fs::create_symlink(old_target, Link("FOREIGN"));
  fs::create_symlink(old_target, Link("MOVED"));
  { std::ofstream(folder.path / ".portvane-links", std::ios::app) << "MOVED\t/dev/pts/999999\n"; }
  for (const char* name : {"FOREIGN", "MOVED"}) {
    try {
      bus->CreateOrAttach(name);
      ADD_FAILURE() << name << " was replaced";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("exists and is not a port of this service"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::read_symlink(Link(name)), old_target) << name;
  }
}

// Another process that runs until it is ended (a service sharing the folder).
class OtherProcess {
 public:
  OtherProcess() {
    char sleep[] = "sleep", seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~OtherProcess() { End(); }
  std::string Tag() const { return pty::ProcessTag(pid_); }
  pid_t Pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A pty that another program holds.
struct HeldPty {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ~HeldPty() {
    if (fd >= 0) ::close(fd);
  }
  std::string Path() const {
    char name[128] = {};
    return ::ptsname_r(fd, name, sizeof name) == 0 ? name : "";
  }
};

TEST_F(PtyTest, ALinkAnotherRunningServiceMadeIsNeitherTakenNorRemoved) {
  OtherProcess other;
  HeldPty its_pty;
  ASSERT_FALSE(other.Tag().empty());
  ASSERT_FALSE(its_pty.Path().empty());
  fs::create_symlink(its_pty.Path(), Link("COM1"));
  { std::ofstream(folder.path / ".portvane-links") << "COM1\t" << its_pty.Path() << "\t" << other.Tag() << "\n"; }

  try {
    bus->CreateOrAttach("COM1");
    ADD_FAILURE() << "the other service's port was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is a port of another running service (process " +
                                         std::to_string(other.Pid()) + ")"),
              std::string::npos)
        << e.what();
  }
  MakePtyPortBus({.port_folder = folder.path}).reset();  // a start of this service on the folder
  EXPECT_EQ(fs::read_symlink(Link("COM1")), its_pty.Path());
  EXPECT_NE(FileText(folder.path / ".portvane-links").find("COM1\t" + its_pty.Path() + "\t" + other.Tag()),
            std::string::npos);

  // Once it has ended, its link is a leftover like any other.
  other.End();
  auto port = bus->CreateOrAttach("COM1");
  EXPECT_NE(fs::read_symlink(Link("COM1")), its_pty.Path());
  EXPECT_TRUE(bus->Exists("COM1"));
}

TEST_F(PtyTest, AStartRemovesWhatAnEndedRunLeftBehindAndNothingElse) {
  const std::string ended = EndedProcessTag();
  OtherProcess other;
  HeldPty reused, others_pty;  // the killed run's pty number, now another program's
  fs::create_symlink(reused.Path(), Link("OLD1"));
  fs::create_symlink("/etc/hostname", Link("MOVED"));  // replaced by someone after the run
  fs::create_symlink(others_pty.Path(), Link("LIVE"));
  {
    std::ofstream(folder.path / ".portvane-links") << "OLD1\t" << reused.Path() << "\t" << ended << "\n"
                                                   << "MOVED\t/dev/pts/999999\t" << ended << "\n"
                                                   << "LIVE\t" << others_pty.Path() << "\t" << other.Tag() << "\n";
  }
  // Temporary files of the ended run (record and link), of an earlier version
  // (no start time in the tag), of the running one, and a file that is not ours.
  const std::vector<std::string> leftovers{".portvane-links~" + ended + ".7", ".portvane-links~" + ended + ".8",
                                           ".portvane-links~999999.3"};
  { std::ofstream(folder.path / leftovers[0]) << "OLD1\t/dev/pts/1\t" << ended << "\n"; }
  fs::create_symlink(reused.Path(), folder.path / leftovers[1]);
  { std::ofstream(folder.path / leftovers[2]) << "X\t/dev/pts/2\n"; }
  const std::vector<std::string> kept{".portvane-links~" + other.Tag() + ".9", ".OLD1.999999.1"};
  for (const auto& name : kept) std::ofstream(folder.path / name) << "x";

  MakePtyPortBus({.port_folder = folder.path}).reset();  // the next start

  EXPECT_FALSE(fs::exists(fs::symlink_status(Link("OLD1")))) << "it led into another program's terminal";
  EXPECT_EQ(fs::read_symlink(Link("MOVED")), "/etc/hostname") << "no longer the link the run made";
  EXPECT_EQ(fs::read_symlink(Link("LIVE")), others_pty.Path());
  EXPECT_EQ(FileText(folder.path / ".portvane-links"), "LIVE\t" + others_pty.Path() + "\t" + other.Tag() + "\n");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder.path / name)) << name;
}

TEST_F(PtyTest, TheLinkRecordListsTheLiveLinksAndGoesWithTheLast) {
  const fs::path record = folder.path / ".portvane-links";
  const auto text = [&] { return FileText(record); };
  bus->CreateOrAttach("A");
  bus->CreateOrAttach("B");
  const std::string a = fs::read_symlink(Link("A")), b = fs::read_symlink(Link("B"));
  EXPECT_EQ(text(), RecordLine("A", a) + RecordLine("B", b));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
  EXPECT_TRUE(bus->Remove("A"));
  EXPECT_EQ(text(), RecordLine("B", b));
  bus->ResetBus();
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  EXPECT_TRUE(fs::is_empty(folder.path));
  // A record that is a link of someone else's is not read, and is replaced, not written through.
  bus->CreateOrAttach("LIVE");
  const std::string live = fs::read_symlink(Link("LIVE"));
  { std::ofstream(folder.path / "elsewhere") << "C\t" << live << "\n"; }
  fs::remove(record);
  fs::create_symlink(folder.path / "elsewhere", record);
  fs::create_symlink(live, Link("C"));
  EXPECT_THROW(bus->CreateOrAttach("C"), std::runtime_error);
  bus->CreateOrAttach("D");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
  std::ifstream elsewhere(folder.path / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "C\t" + live + "\n");
}

TEST_F(PtyTest, OpenDataAndClose) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(app.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  app.Write({'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::received).size() == 5; }));
  const TBytes reply{1, 2, 0x7F, 0};
  const SessionId session = port->Session();
  EXPECT_NE(session, kNoSession);
  EXPECT_EQ(port->Write(session, reply, 1s, nullptr), reply.size());
  EXPECT_EQ(app.Read(4), reply);
  // Bytes written right before the close still arrive; then the close.
  app.Write({'b', 'y', 'e'});
  app.Close();
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::open_close).size() == 2; }));
  EXPECT_EQ(events.Get(&Events::open_close), (std::vector<bool>{true, false}));
  EXPECT_EQ(events.Get(&Events::received).size(), 8u);
  EXPECT_FALSE(port->IsOpened());
  EXPECT_EQ(port->Session(), kNoSession);
  EXPECT_EQ(port->Write(session, reply, 1s, nullptr), 0u);  // nobody to take it
  // DTR follows the open state.
  EXPECT_EQ(events.Get(&Events::dtr), (std::vector<bool>{true, false}));
}

TEST_F(PtyTest, BytesForALeavingApplicationDoNotReachTheNextOne) {
  auto port = Port();
  {
    App app(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
    ASSERT_EQ(port->Write(port->Session(), TBytes(100, 'x'), 1s, nullptr), 100u);
  }
  ASSERT_TRUE(WaitUntil([&] { return !port->IsOpened(); }));
  App next(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  EXPECT_TRUE(next.Read(1, 100ms).empty());
  ASSERT_EQ(port->Write(port->Session(), TBytes{'y'}, 1s, nullptr), 1u);
  EXPECT_EQ(next.Read(1), TBytes{'y'});
}

TEST_F(PtyTest, TheApplicationsRateAndStopBitsAreReportedAndOurOwnChangesAreNot) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::bauds) == std::vector<int>{9600}; }));  // told at open
  app.SetBaud(57600);
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::bauds).back() == 57600; }));
  app.SetBaud(250000);  // not a standard rate
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::bauds).back() == 250000; }));
  EXPECT_EQ(port->Baudrate(), 250000);

  // A device's report applies once the device has answered the application's
  // own rate; a report before that answers an older command and changes nothing.
  port->SetBaudrate(57600);
  EXPECT_EQ(app.GetBaud(), 250000);
  port->SetBaudrate(250000);
  port->SetBaudrate(19200);
  EXPECT_EQ(app.GetBaud(), 19200);  // the application sees it
  app.SetBaud(19200, true);            // same rate, two stop bits: only the stop bits change
  ASSERT_TRUE(WaitUntil([&] { return !events.Get(&Events::stop_bits).empty() && events.Get(&Events::stop_bits).back() == 2; }));
  EXPECT_EQ(events.Get(&Events::bauds), (std::vector<int>{9600, 57600, 250000}));
  EXPECT_EQ(port->StopBits(), 2);
}

TEST_F(PtyTest, ACookedApplicationKeepsItsInputProcessingAndItsRateIsFound) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  termios t{};
  ::tcgetattr(app.Fd(), &t);
  t.c_lflag |= ICANON;
  t.c_iflag |= ICRNL;
  cfsetspeed(&t, B38400);
  ::tcsetattr(app.Fd(), TCSANOW, &t);
  // No bytes follow the change: it is found on the timer.
  ASSERT_TRUE(WaitUntil([&] { return events.LastBaud() == 38400; }));
  // The kernel still edits the line for it: CR becomes NL, a line is one read.
  const TBytes line{'a', 'b', '\r'};
  ASSERT_EQ(port->Write(port->Session(), line, 1s, nullptr), line.size());
  EXPECT_EQ(app.Read(3), (TBytes{'a', 'b', '\n'}));
  ::tcgetattr(app.Fd(), &t);
  EXPECT_FALSE(t.c_lflag & EXTPROC);
}

TEST_F(PtyTest, TheHoldingApplicationIsFoundInProc) {
  auto port = Port();
  // Made before the fork: the child of a threaded process may only make
  // async-signal-safe calls (no allocation).
  const std::string link = Link();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(1);
    ::pause();
    _exit(0);
  }
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened() && port->PortOpenAppId() == child; }));
  EXPECT_EQ(port->PortOpenAppPath(), fs::read_symlink("/proc/self/exe").string());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(WaitUntil([&] { return !port->IsOpened(); }));
  EXPECT_EQ(port->PortOpenAppPath(), "");
  EXPECT_EQ(port->PortOpenAppId(), 0);
  // A port that an application holds is not removed.
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  EXPECT_FALSE(bus->Remove("COM5"));
  EXPECT_TRUE(fs::is_symlink(Link()));
}

TEST_F(PtyTest, AWriteToAFullPortWaitsBoundedAndSaysHowMuchWent) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const auto start = std::chrono::steady_clock::now();
  const size_t written = port->Write(port->Session(), TBytes(1 << 20, 'z'), 300ms, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, size_t{1} << 20);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Cancelled at once when asked.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(port->Write(port->Session(), TBytes(1000, 'z'), 5s, [] { return true; }), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
}

TEST_F(PtyTest, ModemLinesAndBreakAreNotFaked) {
  auto port = Port();
  EXPECT_FALSE(port->SetCTS(true));
  EXPECT_FALSE(port->SetDSR(true));
  EXPECT_FALSE(port->SetDCD(true));
  EXPECT_FALSE(port->SetRING(true));
  EXPECT_FALSE(port->SetBreak(true));
  App app(Link());
  int bits = 0;
  EXPECT_EQ(::ioctl(app.Fd(), TIOCMGET, &bits), -1);  // the kernel has none either
}

TEST_F(PtyTest, AnApplicationIsHeldBackWhileTheBridgeHasNoRoomAndLosesNothing) {
  auto port = Port();
  events.take = false;
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const size_t held = WriteUntilHeldBack(app.Fd(), 4 << 20);
  // The pty's own buffers and the layer's bounded pending bytes, no more.
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, 256u << 10);
  EXPECT_GT(events.refused.load(), 0);
  // Room again: what waited comes first, in order, and the application writes on.
  events.take = true;
  port->ResumeRead();
  const size_t total = 1 << 20;
  const TBytes all = Pattern(0, total);
  app.Write(TBytes(all.begin() + static_cast<long>(held), all.end()));
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::received).size() >= total; }));
  EXPECT_TRUE(events.Get(&Events::received) == all);
}

TEST_F(PtyTest, ACloseWhileTheBridgeHasNoRoomIsReportedAfterTheBytesWrittenBeforeIt) {
  auto port = Port();
  events.take = false;
  size_t held = 0;
  {
    App app(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
    held = WriteUntilHeldBack(app.Fd(), 4 << 20);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.refused > 0; }));
  EXPECT_EQ(events.Get(&Events::open_close), std::vector<bool>{true});  // not before its bytes
  events.take = true;
  port->ResumeRead();
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::open_close).size() == 2; }));
  const auto sessions = events.Get(&Events::sessions);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].bytes == Pattern(0, held)) << sessions[0].bytes.size() << " of " << held;
  EXPECT_EQ(events.Get(&Events::stray), 0u);
}

TEST_F(PtyTest, ABridgeThatLeavesWhileItHasNoRoomReleasesTheApplication) {
  auto port = Port();
  events.take = false;
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  WriteUntilHeldBack(app.Fd(), 4 << 20);
  port->Unsubscribe(1);
  // Without a taker the bytes are dropped again and the application writes on.
  EXPECT_TRUE(WaitUntil([&] {
    pollfd p{app.Fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
}

// The service stops: every byte the application wrote that the bridge never
// took (in the layer and in the pty) is counted, and its writes fail from then
// on, so that none is taken in and lost unseen.
TEST_F(PtyTest, AHangUpCountsWhatWasNeverTakenAndRefusesLaterWrites) {
  auto port = Port();
  events.take = false;
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const size_t held = WriteUntilHeldBack(app.Fd(), 4 << 20);
  ASSERT_GT(held, 0u);
  EXPECT_EQ(port->HangUp(), held);
  EXPECT_FALSE(port->IsCreated());
  const uint8_t byte = 1;
  errno = 0;
  EXPECT_EQ(::write(app.Fd(), &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(port->HangUp(), 0u);  // once
}

TEST_F(PtyTest, ACloseAndAReopenWhileTheBridgeHasNoRoomAreBothReportedInOrder) {
  auto port = Port();
  events.take = false;
  std::optional<App> first(std::in_place, Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  const SessionId s1 = port->Session();
  const size_t held = WriteUntilHeldBack(first->Fd(), 4 << 20);
  ASSERT_TRUE(WaitUntil([&] { return events.refused > 0; }));
  // Bytes for the first application that it never reads.
  ASSERT_EQ(port->Write(s1, TBytes(1000, 'n'), 1s, nullptr), 1000u);
  first.reset();
  App second(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->Session() != s1 && port->Session() != kNoSession; }));
  EXPECT_EQ(port->Write(s1, TBytes(10, 'n'), 1s, nullptr), 0u);
  EXPECT_TRUE(second.Read(1, 200ms).empty()) << "the second application read what was meant for the first";
  EXPECT_EQ(events.Get(&Events::unread), (std::vector<std::pair<SessionId, size_t>>{{s1, 1000}}));

  events.take = true;
  port->ResumeRead();
  second.Write({'x'});
  TBytes expected = Pattern(0, held);
  expected.push_back('x');
  ASSERT_TRUE(WaitUntil([&] { return events.Joined().size() >= expected.size(); })) << events.Joined().size() << " of " << held;
  EXPECT_EQ(events.Get(&Events::open_close), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(events.Joined() == expected);
  // The second opened before the layer acted on the close: what the pty still
  // held of the first went with the second's session, ahead of its own byte.
  const auto sessions = events.Get(&Events::sessions);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].closed);
  EXPECT_GE(sessions[0].bytes.size() + (20u << 10), held);
  EXPECT_EQ(sessions[1].bytes.back(), 'x');
  EXPECT_EQ(events.Get(&Events::dtr), (std::vector<bool>{true, false, true}));
}

// While the bridge takes nothing, applications keep opening the port, writing
// and closing: what waits in the port stays bounded, beyond that the
// applications are held back. Once the bridge takes again every byte arrives,
// in order; sessions that have nothing left to send by then are left out.
TEST_F(PtyTest, SessionsComingAndGoingWhileTheBridgeTakesNothingAreHeldBackNotLost) {
  auto port = Port();
  events.take = false;
  events.room = false;
  TBytes written;
  {
    App first(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->Session() == 1; }));
    written = Pattern(0, WriteUntilHeldBack(first.Fd(), 4 << 20));
  }
  constexpr size_t kSessions = 400, kRecord = 1000;
  size_t refused = 0;
  for (size_t i = 0; i < kSessions; ++i) {
    const SessionId session = i + 2;
    const int fd = ::open(Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // One at a time: each close is acted on before the next opens.
    ASSERT_TRUE(WaitUntil([&] { return port->Session() == session; })) << i;
    if (i % 2 == 0) {
      const TBytes record(kRecord, static_cast<uint8_t>(session % 251));
      const ssize_t n = ::write(fd, record.data(), record.size());
      if (n > 0) written.insert(written.end(), record.begin(), record.begin() + n);
      refused += n < static_cast<ssize_t>(kRecord);
    }
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return port->Session() == kNoSession; })) << i;
  }
  EXPECT_TRUE(events.Get(&Events::open_close).empty()) << "reported while the bridge had no room";
  EXPECT_GT(refused, 0u) << "the applications were never held back";
  EXPECT_LT(written.size(), kPtyOutboxCap + (64u << 10));

  events.room = true;
  events.take = true;
  port->ResumeRead();
  ASSERT_TRUE(WaitUntil([&] {
    return events.Joined().size() >= written.size() && events.Get(&Events::sessions).back().closed;
  })) << events.Joined().size() << " of " << written.size();
  EXPECT_TRUE(events.Joined() == written);
  EXPECT_EQ(events.Get(&Events::stray), 0u);

  const auto sessions = events.Get(&Events::sessions);
  EXPECT_LT(sessions.size(), kSessions);
  size_t empty = 0;
  for (const auto& session : sessions) empty += session.bytes.empty();
  EXPECT_LT(empty, kSessions / 2) << "every session that wrote nothing was told";
  std::vector<bool> expected;
  for (size_t i = 0; i < sessions.size(); ++i) expected.insert(expected.end(), {true, false});
  EXPECT_EQ(events.Get(&Events::open_close), expected);
}

// Applications that open and close the port one right after the other, with
// and without writing: each open and close is reported, in order.
TEST_F(PtyTest, EveryOpenAndCloseIsReportedAlsoInQuickSuccession) {
  auto port = Port();
  constexpr size_t kSessions = 300;
  for (size_t i = 0; i < kSessions; ++i) {
    const int fd = ::open(Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      EXPECT_EQ(::write(fd, "x", 1), 1);
    }
    ::close(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::open_close).size() >= 2 * kSessions && !port->IsOpened(); }))
      << events.Get(&Events::open_close).size() << " of " << 2 * kSessions;
  std::vector<bool> expected;
  for (size_t i = 0; i < kSessions; ++i) expected.insert(expected.end(), {true, false});
  EXPECT_EQ(events.Get(&Events::open_close).size(), expected.size());
  EXPECT_EQ(events.Get(&Events::open_close), expected);
  EXPECT_EQ(events.Get(&Events::received).size(), (kSessions + 2) / 3);
  EXPECT_EQ(events.Get(&Events::stray), 0u);
}

// A writer for one session that keeps writing while its application closes and
// another opens at once: nothing of it reaches the next application.
TEST_F(PtyTest, AWriterRacingACloseAndReopenNeverReachesTheNextApplication) {
  auto port = Port();
  std::optional<App> app(std::in_place, Link());
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return port->Session() != kNoSession; }));
    const SessionId session = port->Session();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const TBytes chunk(1024, static_cast<uint8_t>('a' + round % 26));
      while (!stop) port->Write(session, chunk, 20ms, nullptr);
    });
    ASSERT_TRUE(WaitUntil([&] { return app->Waiting() > 0; }));
    app.reset();
    app.emplace(Link());
    ASSERT_TRUE(WaitUntil([&] { return port->Session() != session && port->Session() != kNoSession; }));
    stop = true;
    writer.join();
    EXPECT_TRUE(app->Read(1, 50ms).empty()) << "round " << round;
  }
}

// The network-to-port writer waits for room while its application holds the
// port and reads nothing; the application's close ends the wait at once, also
// while the bridge takes none of the port's bytes, and the wait costs no CPU.
TEST_F(PtyTest, AWriterWaitingForRoomEndsAtTheCloseWithoutSpinning) {
  auto port = Port();
  events.take = false;
  std::optional<App> app(std::in_place, Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  WriteUntilHeldBack(app->Fd(), 4 << 20);
  ASSERT_TRUE(WaitUntil([&] { return events.refused > 0; }));
  const SessionId session = port->Session();
  std::promise<clockid_t> clock;
  auto writer = std::async(std::launch::async, [&] {
    clockid_t id;
    pthread_getcpuclockid(pthread_self(), &id);
    clock.set_value(id);
    return port->Write(session, TBytes(1 << 20, 'w'), 30s, nullptr);
  });
  const clockid_t writer_clock = clock.get_future().get();
  ASSERT_TRUE(WaitUntil([&] { return app->Waiting() > 0; }));
  const auto cpu = [&] {
    timespec t{};
    ::clock_gettime(writer_clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  app.reset();
  const bool ended = writer.wait_for(3s) == std::future_status::ready;
  const auto cpu_spent = cpu() - cpu_before;
  events.take = true;
  // The port hands on what it held back and reads on, so that it acts on the
  // hang-up: a writer that the close failed to end ends then, and the test
  // finishes.
  port->ResumeRead();
  EXPECT_TRUE(ended) << "the writer went on waiting after the close";
  EXPECT_LT(writer.get(), size_t{1} << 20);
  EXPECT_LT(cpu_spent, 200ms);
}

// An application that sets its rate before the layer has handled its open
// keeps it against a device report meanwhile, and the bridge is told of it.
TEST_F(PtyTest, ARateSetBeforeTheOpenIsHandledIsNeitherUndoneNorLost) {
  auto port = Port();
  std::optional<App> app;
  {
    LoopHold hold(loop);
    app.emplace(Link());
    app->SetBaud(19200);
    port->SetBaudrate(38400);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.LastBaud() == 19200; }));
  EXPECT_EQ(app->GetBaud(), 19200);
  EXPECT_EQ(port->Baudrate(), 19200);
}

TEST_F(PtyTest, EveryShortSessionArrivesWholeBetweenItsOwnOpenAndClose) {
  auto port = Port();
  struct Case {
    size_t sessions, size;
  };
  size_t seen = 0;
  for (const Case c : {Case{200, 0}, Case{50, 4096}}) {
    for (size_t i = 0; i < c.sessions; ++i) {
      const TBytes bytes = c.size == 0 ? Line(i) : Pattern(i, i + c.size);
      OpenWriteClose(Link(), bytes);
      ++seen;
      ASSERT_TRUE(WaitUntil([&] {
        const auto sessions = events.Get(&Events::sessions);
        return sessions.size() == seen && sessions.back().closed;
      })) << "session " << seen << " of " << c.size << " bytes";
      EXPECT_TRUE(events.Get(&Events::sessions).back().bytes == bytes) << "session " << seen;
    }
  }
  EXPECT_EQ(events.Get(&Events::stray), 0u);
}

TEST_F(PtyTest, ShortSessionsThatEndBeforeTheLoopLooksLoseAndRepeatNothing) {
  auto port = Port();
  TBytes all;
  for (size_t burst = 0; burst < 20; ++burst) {
    LoopHold hold(loop);
    for (size_t i = 0; i < 10; ++i) {
      const TBytes line = Line(burst * 10 + i);
      OpenWriteClose(Link(), line);
      all.insert(all.end(), line.begin(), line.end());
    }
  }
  // Sessions that ended before the loop looked cannot be told apart: they may
  // arrive as one, but whole, in order, and each within an open and a close.
  // Reports the loop has not acted on yet may still begin a session (one
  // whose bytes went with an earlier one), also after the bytes have all come.
  // A last application that holds the port until its own bytes are told in
  // its own session comes after all of them.
  const auto last = [&] {
    const auto sessions = events.Get(&Events::sessions);
    return sessions.empty() ? Events::Session{} : sessions.back();
  };
  const TBytes final_line = Line(200);
  {
    App app(Link());
    app.Write(final_line);
    ASSERT_TRUE(WaitUntil([&] {
      const auto session = last();
      return !session.closed && session.bytes.size() >= final_line.size() &&
             std::equal(final_line.begin(), final_line.end(), session.bytes.end() - final_line.size());
    })) << events.Joined().size();
  }
  all.insert(all.end(), final_line.begin(), final_line.end());
  ASSERT_TRUE(WaitUntil([&] { return last().closed; }));
  EXPECT_TRUE(events.Joined() == all);
  EXPECT_EQ(events.Get(&Events::stray), 0u);
  for (const auto& session : events.Get(&Events::sessions)) {
    EXPECT_TRUE(session.closed);
    EXPECT_TRUE(session.bytes.empty() || session.bytes.back() == '\n');
  }
}

TEST_F(PtyTest, ADevicesAnswerNeverUndoesANewerRateOfTheApplication) {
  auto port = Port();
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return events.Get(&Events::bauds) == std::vector<int>{9600}; }));
  const auto answer = [&](std::function<void()> report) { std::thread(std::move(report)).join(); };

  // The answer to 19200 comes after the application moved on to 38400, before
  // the layer has seen that.
  app.SetBaud(19200);
  ASSERT_TRUE(WaitUntil([&] { return events.LastBaud() == 19200; }));
  {
    LoopHold hold(loop);
    app.SetBaud(38400);
    answer([&] { port->SetBaudrate(19200); });
  }
  app.Write({1});
  ASSERT_TRUE(WaitUntil([&] { return events.LastBaud() == 38400; }));
  EXPECT_EQ(app.GetBaud(), 38400);

  // Answers to 38400 and one stop bit come after 57600 and two stop bits were told.
  app.SetBaud(57600, /*two_stop_bits=*/true);
  ASSERT_TRUE(WaitUntil([&] {
    return events.LastBaud() == 57600 && events.LastStopBits() == 2;
  }));
  answer([&] {
    port->SetBaudrate(38400);
    port->SetStopBits(0);
  });
  EXPECT_EQ(app.GetBaud(), 57600);
  EXPECT_EQ(port->StopBits(), 2);
  termios t{};
  ::tcgetattr(app.Fd(), &t);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_EQ(port->Baudrate(), 57600);
}

TEST_F(PtyTest, ARateForAClosedPortHoldsWhateverAnUnseenApplicationLeftBehind) {
  auto port = Port();
  {
    LoopHold hold(loop);  // the application comes and goes unseen, writing nothing
    App app(Link());
    app.SetBaud(19200);
  }
  port->SetBaudrate(9600);
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));
  EXPECT_EQ(app.GetBaud(), 9600);
}

// A RealCom device: answers every rate and stop-bit command with a report of
// what it was given, on a thread of its own as the socket library's receive
// thread does.
class AnsweringDevice {
 public:
  explicit AnsweringDevice(IVirtualPort& port) : port_(port), thread_([this] { Run(); }) {}
  ~AnsweringDevice() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Command(std::function<void(IVirtualPort&)> report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    wake_.notify_all();
  }
  bool Idle() {
    std::lock_guard lock(mutex_);
    return reports_.empty() && !busy_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !reports_.empty(); });
      if (stop_) return;
      auto report = std::move(reports_.front());
      reports_.pop_front();
      busy_ = true;
      lock.unlock();
      report(port_);
      lock.lock();
      busy_ = false;
    }
  }
  IVirtualPort& port_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(IVirtualPort&)>> reports_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

TEST_F(PtyTest, TheApplicationsLastSettingsStandWhileADeviceAnswersEachOfThem) {
  auto port = bus->CreateOrAttach("COM5");
  events.port = port;
  AnsweringDevice device(*port);
  std::vector<std::pair<uint8_t, int>> arrivals;  // each byte with the rate told before it
  VirtualPortEvents handlers = events.Handlers();
  handlers.OnBaudRate = [&, record = handlers.OnBaudRate](int32_t baud) {
    record(baud);
    device.Command([baud](IVirtualPort& p) { p.SetBaudrate(baud); });
  };
  handlers.OnLineControl = [&, record = handlers.OnLineControl](int32_t stop, int32_t parity, int32_t bits) {
    record(stop, parity, bits);
    device.Command([stop](IVirtualPort& p) { p.SetStopBits(stop); });
  };
  handlers.OnRxChar = [&, record = handlers.OnRxChar](int32_t count) {
    const size_t before = events.Get(&Events::received).size();
    record(count);
    const TBytes received = events.Get(&Events::received);
    const int told = events.LastBaud();
    for (size_t i = before; i < received.size(); ++i) arrivals.emplace_back(received[i], told);
  };
  const uint64_t token = port->Subscribe(handlers);
  const std::shared_ptr<void> unsubscribe(nullptr, [&](void*) { port->Unsubscribe(token); });
  App app(Link());
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));

  const auto rate_of = [](int round) { return round % 2 ? 38400 : 19200; };
  const auto stop_of = [](int round) { return round % 2 ? 0 : 2; };
  const auto app_has = [&](int round) {
    termios t{};
    ::tcgetattr(app.Fd(), &t);
    return app.GetBaud() == rate_of(round) && ((t.c_cflag & CSTOPB) ? 2 : 0) == stop_of(round) &&
           !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & ICRNL);
  };
  const int rounds = 300;
  for (int round = 0; round < rounds; ++round) {
    // Cooked at 9600, then at once raw at another rate and other stop bits,
    // then a byte, as an application sets its port up and starts.
    termios t{};
    ::tcgetattr(app.Fd(), &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL;
    t.c_cflag = stop_of(round) ? (t.c_cflag & ~CSTOPB) : (t.c_cflag | CSTOPB);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(app.Fd(), TCSANOW, &t);
    ::cfmakeraw(&t);
    t.c_cflag ^= CSTOPB;
    ::cfsetspeed(&t, rate_of(round) == 19200 ? B19200 : B38400);
    ::tcsetattr(app.Fd(), TCSANOW, &t);
    app.Write({static_cast<uint8_t>(round)});
    ASSERT_TRUE(WaitUntil([&] {
      return device.Idle() && events.Get(&Events::received).size() == static_cast<size_t>(round + 1) &&
             events.LastBaud() == rate_of(round) &&
             events.LastStopBits() == stop_of(round) &&
             app_has(round);
    })) << "round " << round << ": the port is at " << app.GetBaud() << ", the bridge was told "
        << events.LastBaud();
  }
  EXPECT_EQ(port->Baudrate(), rate_of(rounds - 1));
  port->Unsubscribe(token);  // no handler runs any more: `arrivals` is ours
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(rounds));
  for (int round = 0; round < rounds; ++round)
    EXPECT_EQ(arrivals[round].second, rate_of(round)) << "the byte of round " << round << " went ahead of its rate";
}

TEST_F(PtyTest, NamesInAnyLetterCaseAreOnePortWhoseLinkTakesTheLatestSpelling) {
  const fs::path record = folder.path / ".portvane-links";
  const auto text = [&] { return FileText(record); };
  auto port = bus->CreateOrAttach("COM5");
  const std::string target = fs::read_symlink(Link("COM5"));
  App app(Link("COM5"));
  ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); }));

  EXPECT_EQ(bus->CreateOrAttach("com5"), port);
  EXPECT_EQ(fs::read_symlink(Link("com5")), target);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link("COM5"))));
  EXPECT_EQ(text(), RecordLine("com5", target));
  EXPECT_EQ(bus->CountVirtualPort(), 1);
  EXPECT_EQ(bus->EnumVirtualPort(0), "com5");
  for (const char* name : {"COM5", "com5", "Com5"}) EXPECT_TRUE(bus->Exists(name)) << name;
  // The application that opened the old spelling holds the one port.
  EXPECT_FALSE(bus->Remove("COM5"));
  app.Close();
  ASSERT_TRUE(WaitUntil([&] { return !port->IsOpened(); }));
  EXPECT_TRUE(bus->Remove("cOm5"));
  EXPECT_FALSE(port->IsCreated());
  EXPECT_TRUE(fs::is_empty(folder.path));
}

}  // namespace
}  // namespace pv::test
