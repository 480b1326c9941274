/*
 * Runs installation and removal of a systemd unit, and the placing of language files, against a
 * temporary folder. The tests hand in their own SystemctlRunner, which lets them compare the
 * commands and their order, or stage a failure.
 */
#include "SystemdUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so a missing unit shows up as a failed
// comparison.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemdUnitTest, InstallWritesAndEnablesTheUnitUninstallRemovesIt) {
  TempDir dir;
  std::vector<std::string> calls;
  // Each call is recorded as one string with single spaces between the arguments; returning true
  // reports success.
  SystemctlRunner systemctl = [&](const std::vector<std::string>& args) {
    std::string call;
    for (const auto& a : args) call += (call.empty() ? "" : " ") + a;
    calls.push_back(call);
    return true;
  };
  // The space in the argument is deliberate: unquoted in ExecStart, systemd would split it into
  // two arguments.
  InstallUnit(dir.Path(), UnitText("/opt/pv/portvane", {"--data-dir=/var/lib/portvane dir"}), systemctl);
  const auto unit = dir.Path() / "BridgeService.service";
  const std::string text = ReadFile(unit);
  EXPECT_NE(text.find("ExecStart=/opt/pv/portvane SILENT \"--data-dir=/var/lib/portvane dir\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("KillSignal=SIGTERM\n"), std::string::npos);
  EXPECT_NE(text.find("Description=Bridge Services\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order counts: systemd must reread its units before it can enable a new one.
  EXPECT_EQ(calls, (std::vector<std::string>{"daemon-reload", "enable BridgeService.service"}));

  calls.clear();
  UninstallUnit(dir.Path(), systemctl);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(calls, (std::vector<std::string>{"disable --now BridgeService.service", "daemon-reload"}));
  // The unit is already gone by now, so this call covers removal with nothing to remove.
  EXPECT_NO_THROW(UninstallUnit(dir.Path(), SystemctlRunner())) << "nothing installed is no failure";
}

// A data folder others may write to: a link planted where a language file goes,
// or where a temporary file of a name that can be foreseen would go, is never
// written through.
TEST(SystemdUnitTest, LanguageFilesAreNeverWrittenThroughALinkInTheDataFolder) {
  TempDir dir;
  const auto source = dir.Path() / "source" / "Languages" / "1033" / "portvane.txt";
  std::filesystem::create_directories(source.parent_path());
  std::ofstream(source) << "texts";
  const auto placed = dir.Path() / "data" / "Languages" / "1033";
  std::filesystem::create_directories(placed);
  std::ofstream(dir.Path() / "victim") << "victim";
  for (const char* name : {"portvane.txt", "portvane.txt.new"})
    std::filesystem::create_symlink(dir.Path() / "victim", placed / name);
  InstallLanguageFiles({{dir.Path() / "source", "portvane"}}, dir.Path() / "data");
  EXPECT_EQ(ReadFile(dir.Path() / "victim"), "victim");
  // symlink_status does not follow links; a link left in place would fail here even though it
  // points to a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(placed / "portvane.txt")));
  EXPECT_EQ(ReadFile(placed / "portvane.txt"), "texts");
}

TEST(SystemdUnitTest, FailedEnableIsReported) {
  TempDir dir;
  // This runner fails every command, and the failure has to reach the caller as an exception.
  EXPECT_THROW(InstallUnit(dir.Path(), UnitText("/bin/portvane", {}), [](const auto&) { return false; }),
               std::runtime_error);
}

}  // namespace
}  // namespace pv
