// The installation's secret on disk. Messages name the file, never its content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "pv/Protocol.h"

namespace pv::protocol {
namespace {

// Upper limit for the raw file content, blanks and line end included.
constexpr size_t kMaxSecretFileSize = 1024;

[[noreturn]] void Fail(const std::filesystem::path& file, const std::string& what, int error = 0) {
  std::string message = "secret file " + file.string() + ": " + what;
  if (error != 0) message += ": " + std::string(std::strerror(error));
  throw std::runtime_error(message);
}

// Closes its descriptor on every way out, exceptions included. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Lets the secret file end in a newline, as CreateSecret writes it, without that becoming part of
// the secret.
std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads the secret from an open descriptor after checking what the descriptor is.
// The owner's check (`owner_only`) is the service's; a client reads what it may.
std::string ReadChecked(const std::filesystem::path& file, int fd, bool owner_only) {
  struct stat st {};
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // below even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) Fail(file, "cannot inspect", errno);
  if (!S_ISREG(st.st_mode)) Fail(file, "is not a regular file");
  if (owner_only && st.st_uid != ::geteuid()) Fail(file, "belongs to another user");
  if (owner_only && (st.st_mode & 077) != 0)
    Fail(file, "may be accessed by group or others (it must have mode 0600)");
  if (st.st_size > static_cast<off_t>(kMaxSecretFileSize)) Fail(file, "is too large");

  // The spare byte reveals a file that grew after fstat: a total of 1025 is above the limit of
  // 1024. It also keeps the requested length above zero, so a read of 0 bytes really means the
  // end.
  std::vector<char> buffer(kMaxSecretFileSize + 1);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(file, "cannot be read", errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxSecretFileSize) Fail(file, "is too large");
  }
  std::string secret(TrimBlanks(std::string_view(buffer.data(), total)));
  // Wiped before the checks below, which may throw. OPENSSL_cleanse is not optimized away as a
  // plain memset could be.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (secret.empty()) Fail(file, "is empty");
  // Trimming has removed line ends at both edges, so one found here lies inside the text.
  if (secret.find_first_of("\r\n") != std::string::npos) Fail(file, "holds more than one line");
  return secret;
}

// Writes each byte as two lowercase digits, high half first, so 0x2d becomes "2d".
std::string NewSecretText() {
  unsigned char bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the secret");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return text;
}

// Goes on after partial writes and interruptions. The path serves only the error text.
void WriteAll(const std::filesystem::path& file, int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(file, "cannot be written", errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes a new secret into a private temporary file and links it to `file`.
// Returns false when another process created `file` first.
bool CreateSecret(const std::filesystem::path& file) {
  // The temporary file lies beside the target because a hard link cannot cross file systems.
  // mkstemp replaces the X's in place, so temp then holds the real name.
  std::string temp = file.string() + ".XXXXXX";
  const int raw = ::mkstemp(temp.data());  // mode 0600
  if (raw < 0) Fail(file, "cannot create a temporary file", errno);
  Fd fd(raw);
  bool linked = false;
  try {
    ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
    std::string text = NewSecretText() + "\n";
    WriteAll(file, fd.get(), text);
    OPENSSL_cleanse(text.data(), text.size());
    // Flushed before linking, so that the final name does not appear ahead of its content.
    if (::fsync(fd.get()) != 0) Fail(file, "cannot be flushed", errno);
    // Unlike rename, link fails with EEXIST when the name is taken, so a secret already in place
    // is never overwritten.
    if (::link(temp.c_str(), file.c_str()) == 0) {
      linked = true;
    } else if (errno != EEXIST) {
      Fail(file, "cannot be created", errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
  return linked;
}

}  // namespace

// The secret is returned only after being read back from the file, even when this process has just
// created it, so processes starting together end up with the same one.
std::string LoadOrCreateSecret(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symbolic link in the last path component fail to open.
    const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (raw >= 0) {
      Fd fd(raw);
      return ReadChecked(file, fd.get(), true);
    }
    // Only a missing file leads to creation. One that exists but cannot be opened is an error and
    // is left as it is.
    if (errno != ENOENT) Fail(file, "cannot be opened", errno);
    CreateSecret(file);  // on a lost race the other process's secret is read next
  }
  Fail(file, "vanished while it was created");
}

// A missing file or denied access gives nullopt, so the caller can go on without a secret. Other
// failures, and content that ReadChecked refuses, throw.
std::optional<std::string> ReadSecret(const std::filesystem::path& file) {
  const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    if (errno == ENOENT || errno == EACCES || errno == EPERM) return std::nullopt;
    Fail(file, "cannot be opened", errno);
  }
  Fd fd(raw);
  return ReadChecked(file, fd.get(), false);
}

}  // namespace pv::protocol
