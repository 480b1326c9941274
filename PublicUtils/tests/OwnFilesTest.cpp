// Files written in a folder others may write to: a link or a FIFO planted where
// a file goes is never written through, nor waited on.
#include "pv/OwnFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "TempDir.h"
#include "pv/Base.h"
#include "pv/Translate.h"

namespace pv {
namespace {

TEST(OwnFilesTest, OnlyARegularFileInItsOwnPlaceIsOpened) {
  test::TempDir dir;
  dir.Write("victim", "victim");
  std::filesystem::create_symlink(dir.File("victim"), dir.File("link"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    int error;  // 0: opened
  } cases[] = {{"link", ELOOP}, {"fifo", ENXIO /* no reader, and no wait for one */}, {"new", 0}, {"victim", 0}};
  for (const auto& c : cases) {
    const int fd = OpenOwnFile(dir.File(c.name), O_WRONLY | O_CREAT | O_APPEND);
    EXPECT_EQ(fd < 0 ? errno : 0, c.error) << c.name;
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
      ::close(fd);
    }
  }
  EXPECT_EQ(dir.Read("victim"), "victim");
}

// The language choice in the data folder: neither a link where the file goes
// nor one where a temporary file of a name that can be foreseen would go is
// written through.
TEST(OwnFilesTest, TheLanguageChoiceIsNeverWrittenThroughALink) {
  test::TempDir dir;
  SetDataPath(dir.Path());
  dir.Write("victim", "victim");
  for (const std::string& name : {std::string("Lang.ini"), "Lang.ini.tmp" + std::to_string(::getpid())})
    std::filesystem::create_symlink(dir.File("victim"), dir.File(name));
  TTranslate::SetCurrentLanguage(1);
  SetDataPath("");
  EXPECT_EQ(dir.Read("victim"), "victim");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.File("Lang.ini"))));
  EXPECT_EQ(dir.Read("Lang.ini"), "[Language]\r\nIndex=1\r\n");
  EXPECT_EQ(std::filesystem::status(dir.File("Lang.ini")).permissions(), std::filesystem::perms(0644));
}

}  // namespace
}  // namespace pv
