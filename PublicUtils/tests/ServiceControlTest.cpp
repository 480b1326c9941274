/*
 * Checks that a service request becomes a shell script in the data folder and is handed to a
 * runner. Most tests install a recording runner, so systemctl is not called; they compare the
 * script's path and content with what was asked for. The last tests use the detached runner
 * itself, first its command line and then a real child process. Data folder and runner are
 * process-wide, so the fixture sets both before each test and resets them afterwards.
 */
#include "pv/ServiceControl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TempDir.h"
#include "WaitFor.h"
#include "pv/Base.h"

namespace pv {
namespace {

// Records each run with the script's content at that moment.
class RecordingRunner : public IScriptRunner {
 public:
  // Reads the file during the call, since a later request may replace it; this shows what would
  // have been executed, not what is on disk at the end.
  void Run(const std::string& script_path) override {
    std::ifstream in(script_path);
    runs.emplace_back(script_path, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::vector<std::pair<std::string, std::string>> runs;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataPath(dir_.Path());
    runner_ = std::make_shared<RecordingRunner>();
    TServiceControl::SetRunner(runner_);
  }
  void TearDown() override {
    TServiceControl::SetRunner(nullptr);
    SetDataPath("");
  }
  // Builds the request the operations take: a JSON object with the name under "ServiceName".
  static Json Arg(const std::string& name) { return Json{{"ServiceName", name}}; }
  test::TempDir dir_;
  std::shared_ptr<RecordingRunner> runner_;
};

TEST_F(ServiceControlTest, EachOperationWritesItsScriptAndRunsIt) {
  struct Case {
    void (*operation)(const Json&);
    const char* file;
    const char* content;
  } cases[] = {
      {TServiceControl::StartService, "StartService.bat", "#!/bin/sh\nsystemctl start portvane\n"},
      {TServiceControl::StopService, "StopService.bat", "#!/bin/sh\nsystemctl stop portvane\n"},
      {TServiceControl::RestartService, "RestartService.bat",
       "#!/bin/sh\nsystemctl stop portvane\nsystemctl start portvane\n"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a size of 1 below means exactly one run for this operation.
    runner_->runs.clear();
    c.operation(Arg("portvane"));
    ASSERT_EQ(runner_->runs.size(), 1u) << c.file;
    EXPECT_EQ(runner_->runs[0].first, dir_.File(c.file));
    EXPECT_EQ(runner_->runs[0].second, c.content);
    EXPECT_EQ(dir_.Read(c.file), c.content);
  }
}

// An unchanged script is recognised by its inode: replacing the file with a new one would normally
// change the number. The script must still run both times.
TEST_F(ServiceControlTest, ASecondRequestLeavesTheFileAsItIs) {
  TServiceControl::RestartService(Arg("portvane@1.service"));
  struct stat first {};
  ASSERT_EQ(stat(dir_.File("RestartService.bat").c_str(), &first), 0);
  TServiceControl::RestartService(Arg("portvane@1.service"));
  struct stat second {};
  ASSERT_EQ(stat(dir_.File("RestartService.bat").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not written again
  EXPECT_EQ(runner_->runs.size(), 2u);
}

TEST_F(ServiceControlTest, OnlyTheRequestedServicesLinesRun) {
  // Foreign commands already lie where the script goes. They must be replaced before the run, and
  // the recorded content shows that none of them reached the runner.
  dir_.Write("StopService.bat", "systemctl stop other\r\nrm -rf /tmp/x\r\n");
  TServiceControl::StopService(Arg("portvane"));
  ASSERT_EQ(runner_->runs.size(), 1u);
  EXPECT_EQ(runner_->runs[0].second, "#!/bin/sh\nsystemctl stop portvane\n");
  // The same file serves another service next, so its content has to follow the name of each
  // request.
  TServiceControl::StopService(Arg("second"));
  EXPECT_EQ(runner_->runs[1].second, "#!/bin/sh\nsystemctl stop second\n");
}

TEST_F(ServiceControlTest, InvalidNamesAreRefusedBeforeAnythingIsWrittenOrRun) {
  const std::vector<std::string> invalid{"", "a b", "x;reboot", "$(id)", "`id`", "../x", "a/b", "-h", "--now", "a\nb", "a\"b", "name*",
        std::string(256, 'a'), std::string("a\0b", 3)};
  for (const auto& name : invalid) {
    EXPECT_THROW(TServiceControl::StartService(Arg(name)), std::invalid_argument) << name;
    EXPECT_FALSE(TServiceControl::IsValidServiceName(name)) << name;
  }
  // A request without "ServiceName" fails with the same exception type as a bad name.
  EXPECT_THROW(TServiceControl::StopService(Json::object()), std::invalid_argument);
  EXPECT_TRUE(runner_->runs.empty());
  EXPECT_FALSE(std::ifstream(dir_.File("StartService.bat")).good());
  for (const std::string& name : {std::string("portvane"), std::string("a-b_c.d@e"), std::string(255, 'x')})
    EXPECT_TRUE(TServiceControl::IsValidServiceName(name)) << name;
}

TEST_F(ServiceControlTest, AFolderThatCannotBeWrittenFailsTheOperation) {
  // The data folder is not created on demand: the write fails, the operation throws and the runner
  // is not called.
  SetDataPath(dir_.File("missing"));
  EXPECT_THROW(TServiceControl::StartService(Arg("portvane")), std::runtime_error);
  EXPECT_TRUE(runner_->runs.empty());
}

// Without systemd the shell reads the script through the descriptor path; with it the unit gets
// the real path, because a transient unit is started by the service manager and does not inherit
// the caller's descriptors.
TEST(DetachedScriptRunnerTest, CommandRunsTheShellOnTheFileOnly) {
  EXPECT_EQ(TDetachedScriptRunner::Command("/d/StartService.bat", "/dev/fd/3", false),
            (std::vector<std::string>{"/bin/sh", "/dev/fd/3"}));
  EXPECT_EQ(TDetachedScriptRunner::Command("/d/StartService.bat", "/dev/fd/3", true),
            (std::vector<std::string>{"/usr/bin/systemd-run", "--quiet", "--collect", "/bin/sh",
                                      "/d/StartService.bat"}));
}

TEST(DetachedScriptRunnerTest, TheScriptRunsInASessionOfItsOwnWithoutOurDescriptors) {
  if (TDetachedScriptRunner::UnderSystemd()) GTEST_SKIP() << "would run as a transient systemd unit";
  test::TempDir dir;
  // A descriptor without close-on-exec, numbered apart from the script's own: it must
  // not reach the script anyway.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // F_DUPFD takes the lowest free number from 60 up and leaves close-on-exec off, so a plain fork
  // and exec would pass both ends on.
  const int leak[2] = {fcntl(pipe_fds[0], F_DUPFD, 60), fcntl(pipe_fds[1], F_DUPFD, 60)};
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const std::string out = dir.File("out");
  // Field 6 of /proc/PID/stat is the session id; the shell's open descriptor numbers follow it on
  // the same line. The output is written under a temporary name and then renamed, so once "out"
  // exists it is complete and the wait below cannot lead to reading half a line.
  dir.Write("script.sh", "echo \"$(cut -d' ' -f6 /proc/$$/stat) $(ls /proc/$$/fd | tr '\\n' ' ')\" > " +
                             out + ".tmp\nmv " + out + ".tmp " + out + "\n");
  TDetachedScriptRunner().Run(dir.File("script.sh"));
  ASSERT_TRUE(test::WaitFor([&] { return access(out.c_str(), F_OK) == 0; }));
  std::ifstream in(out);
  long sid = 0;
  in >> sid;
  EXPECT_NE(sid, static_cast<long>(getsid(0)));
  std::vector<int> fds;
  // Reads numbers until the line is used up, when the extraction fails and ends the loop.
  for (int fd; in >> fd;) fds.push_back(fd);
  for (int fd : fds) EXPECT_NE(fd, leak[1]) << "our pipe reached the script";
  close(leak[0]);
  close(leak[1]);
}

TEST(DetachedScriptRunnerTest, AMissingScriptFails) {
  // The failure is reported to the caller by Run itself, not just inside the detached child.
  EXPECT_THROW(TDetachedScriptRunner().Run("/nonexistent/StartService.bat"), std::runtime_error);
}

}  // namespace
}  // namespace pv
