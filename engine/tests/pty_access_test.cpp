// Who may open a port, and exclusive use that ends with the program that set it,
// tried by programs of another user (setpriv), as on a shared machine.
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

#include "PtyPortTesting.h"

namespace pv::test {
namespace {

constexpr uid_t kNobody = 65534;

gid_t GroupId(const char* name) {
  const struct group* g = ::getgrnam(name);
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// A program of another user, run through setpriv with that user and group
// alone: it opens the node (its exit status is the errno of the open, 0 once it
// opened), sets exclusive use (TIOCEXCL) when asked, writes `bytes`, and holds
// the port until it is let go.
class OtherUsersProgram {
 public:
  struct Options {
    uid_t uid = kNobody;
    gid_t gid = 0;
    bool exclusive = false;
    std::string bytes;
  };
  OtherUsersProgram(const std::string& node, const Options& options) {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    const std::string uid = "--reuid=" + std::to_string(options.uid);
    const std::string gid = "--regid=" + std::to_string(options.gid);
    const std::string excl = options.exclusive ? std::to_string(TIOCEXCL) : "0";
    const char* script =
        "use Fcntl; my ($node, $excl, $bytes) = @ARGV;"
        "sysopen(my $port, $node, O_RDWR | O_NOCTTY) or exit($! + 0);"
        "if ($excl) { ioctl($port, $excl, 0) or exit 200; }"
        "syswrite($port, $bytes) == length($bytes) or exit 201;"
        "1 while sysread(STDIN, my $b, 1);"
        "exit 0;";
    std::vector<std::string> args{"setpriv", uid, gid, "--clear-groups", "perl", "-e", script, node, excl, options.bytes};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
    if (::posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(hold[0]);
    hold_ = hold[1];
  }
  ~OtherUsersProgram() { End(); }
  // Lets it go; its exit status (-1 when it did not run or was killed).
  int End() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(std::exchange(pid_, 0), &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int hold_ = -1;
  int status_ = -1;
};

// What an open by another user ends with: 0 when it opened, else its errno.
int OpenAs(const std::string& node, uid_t uid, gid_t gid) {
  return OtherUsersProgram(node, {.uid = uid, .gid = gid}).End();
}

struct PtyAccessTest : PtyTest {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs programs as another user: needs root";
    ASSERT_NE(GroupId("dialout"), static_cast<gid_t>(-1));
  }
};

TEST_F(PtyAccessTest, APortIsTheServiceUsersAloneUnlessAGroupIsNamed) {
  const gid_t dialout = GroupId("dialout"), tty = GroupId("tty");
  struct Case {
    std::string group;
    mode_t mode;
    std::vector<std::pair<gid_t, int>> opens;  // another user with this group alone: the open's errno
  };
  const Case cases[] = {
      {"", 0600, {{tty, EACCES}, {dialout, EACCES}}},
      {"dialout", 0660, {{dialout, 0}, {tty, EACCES}}},
  };
  for (const Case& c : cases) {
    TempFolder ports;
    auto own_bus = MakePtyPortBus({.port_folder = ports.path, .group = c.group});
    own_bus->CreateOrAttach("COM1");
    const std::string node = fs::read_symlink(ports.path / "COM1");
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "group \"" << c.group << "\"";
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (!c.group.empty()) {
      EXPECT_EQ(st.st_gid, GroupId(c.group.c_str()));
    }
    for (const auto& [gid, expected] : c.opens)
      EXPECT_EQ(OpenAs(node, kNobody, gid), expected) << "group \"" << c.group << "\", opened with gid " << gid;
  }
}

// A program of the port's group holds the port in exclusive use and exits:
// another program of the group opens it next, whatever the session did. Each
// session is told as one open and close; the layer's own opens are none.
TEST_F(PtyAccessTest, ExclusiveUseEndsWithTheProgramThatSetIt) {
  bus = MakePtyPortBus({.port_folder = folder.path, .group = "dialout"});
  auto port = Port();
  const std::string node = fs::read_symlink(Link());
  const gid_t dialout = GroupId("dialout");
  struct Case {
    const char* what;
    std::string written;  // by the program
    size_t sent;          // by the service, never read
  };
  const Case cases[] = {
      {"writes nothing", "", 0},
      {"writes", "abc", 0},
      {"leaves bytes for it unread", "", 5},
  };
  size_t sessions = 0;
  const auto told = [&](size_t n) {
    return WaitUntil([&] { return events.Get(&Events::open_close).size() == 2 * n && !port->IsOpened(); });
  };
  for (const Case& c : cases) {
    OtherUsersProgram holder(node, {.gid = dialout, .exclusive = true, .bytes = c.written});
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpened(); })) << c.what;
    EXPECT_EQ(OpenAs(node, kNobody, dialout), EBUSY) << c.what << ": exclusive use was not set";
    if (c.sent > 0) {
      ASSERT_EQ(port->Write(port->Session(), TBytes(c.sent, 'n'), 1s, nullptr), c.sent);
    }
    ASSERT_EQ(holder.End(), 0) << c.what;
    ASSERT_TRUE(told(++sessions)) << c.what;
    ASSERT_EQ(OpenAs(node, kNobody, dialout), 0) << c.what << ": the next program was locked out";
    ASSERT_TRUE(told(++sessions)) << c.what;
    const auto recorded = events.Get(&Events::sessions);
    EXPECT_EQ(std::string(recorded[sessions - 2].bytes.begin(), recorded[sessions - 2].bytes.end()), c.written)
        << c.what;
  }
  std::vector<bool> expected;
  for (size_t i = 0; i < sessions; ++i) expected.insert(expected.end(), {true, false});
  EXPECT_EQ(events.Get(&Events::open_close), expected);
  const auto unread = events.Get(&Events::unread);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].second, 5u);
  EXPECT_EQ(events.Get(&Events::stray), 0u);
}

}  // namespace
}  // namespace pv::test
