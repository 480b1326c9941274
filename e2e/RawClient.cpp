/*
 * Exchanges newline-ended JSON messages over a loopback TCP socket. The constructor connects and
 * takes the nonce from the greeting, authentication answers it with a keyed hash, and a call sends
 * its request and reads on to the matching response. Bytes received past a line end stay in
 * buffer_ for the next read. Once the peer closes or receiving fails, closed_ stays set and reads
 * return only complete lines still buffered.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pv::e2e {

RawClient::RawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (auto hello = ReadMessage(); hello && hello->value("method", "") == "Session.Hello")
    nonce_ = (*hello)["params"].value("Nonce", "");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawClient::Proof(const std::string& secret, const std::string& nonce) {
  const std::string data = "PortvaneAuth1:" + nonce;
  unsigned char digest[EVP_MAX_MD_SIZE];
  // HMAC-SHA256 yields 32 bytes, written below as 64 lowercase hex digits, high half first: byte
  // 0xA7 gives index 10, 'a', then index 7, '7'.
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

bool RawClient::Authenticate(const std::string& secret) {
  const auto answer = Call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "Session.Authenticate"},
                            {"params", {Proof(secret, nonce_)}}});
  // Only the JSON value true counts; an error answer has no "result" and gives false.
  return answer && answer->contains("result") && (*answer)["result"] == true;
}

bool RawClient::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return fd_ >= 0;
}

std::optional<nlohmann::json> RawClient::ReadMessage(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line.empty()) continue;
      return nlohmann::json::parse(line, nullptr, false);
    }
    if (fd_ < 0 || closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // wait again.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed_ = true;
    }
  }
}

std::optional<nlohmann::json> RawClient::Call(const nlohmann::json& request, std::chrono::milliseconds timeout) {
  if (!SendRaw(request.dump() + "\n")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each read gets only the time left, so a stream of other messages cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = ReadMessage(left);
    if (!message) return std::nullopt;
    // A message with a "method" is a request or notification from the service, even if its id is
    // the same. Messages passed over here are dropped, not kept for a later read.
    if (message->is_object() && message->contains("id") && (*message)["id"] == request["id"] &&
        !message->contains("method"))
      return message;
  }
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Read only to meet the end of the connection; messages that arrive meanwhile are thrown away.
    ReadMessage(left);
  }
  return true;
}

}  // namespace pv::e2e
