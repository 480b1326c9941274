/*
 * Checks that a secret file is created private, read back unchanged, and refused when its mode,
 * type or text is wrong. Every test runs in a fresh temporary directory that TearDown deletes, and
 * file_ names a path in it that does not exist until the test or LoadOrCreateSecret makes it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pv/Protocol.h"

namespace pv::protocol {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and the real name is
    // known only after the call.
    std::string templ = (std::filesystem::temp_directory_path() / "pv-secret-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    file_ = dir_ / std::string(kSecretFileName);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is written before the
  // mode is set. The chmod is needed because the umask shapes a new file's mode and a rewritten
  // file keeps its old one.
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(file_) << text;
    ::chmod(file_.c_str(), mode);
  }

  std::filesystem::path dir_, file_;
};

TEST_F(SecretFileTest, FirstStartCreatesAPrivateRandomSecretThatLaterStartsRead) {
  const std::string secret = LoadOrCreateSecret(file_);
  EXPECT_EQ(secret.size(), kSecretBytes * 2);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadOrCreateSecret(file_), secret);
  EXPECT_EQ(ReadSecret(file_), secret);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  std::filesystem::path other = dir_ / "other.secret";
  EXPECT_NE(LoadOrCreateSecret(other), secret);
}

TEST_F(SecretFileTest, RefusesFilesOthersMayReadOrThatAreNotPlainSecrets) {
  Write("abc\n", 0644);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  Write("abc\n", 0640);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  // From here on the mode is private, so only the text can cause the refusal.
  Write("  \n", 0600);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  Write("one\ntwo\n", 0600);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  Write(std::string(5000, 'a'), 0600);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  Write(" my-own-secret \n", 0600);
  EXPECT_EQ(LoadOrCreateSecret(file_), "my-own-secret");
}

TEST_F(SecretFileTest, DoesNotFollowALinkOrReadADirectory) {
  // The target is a private one-line file, so the refusal points to the link itself.
  const auto target = dir_ / "target";
  std::ofstream(target) << "abc";
  ::chmod(target.c_str(), 0600);
  std::filesystem::create_symlink(target, file_);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  EXPECT_THROW(LoadOrCreateSecret(file_), std::runtime_error);
}

TEST_F(SecretFileTest, ErrorsNeverCarryTheSecret) {
  Write("topsecretvalue\n", 0644);
  try {
    LoadOrCreateSecret(file_);
    FAIL() << "a readable secret was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecretvalue"), std::string::npos);
  }
}

TEST_F(SecretFileTest, ClientReadOfAnAbsentFileIsEmpty) { EXPECT_FALSE(ReadSecret(file_).has_value()); }

}  // namespace
}  // namespace pv::protocol
