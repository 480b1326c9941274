// What the admission tests share: connections from a chosen source address, a
// client with the secret that logs in and says how long its greeting took, and
// lists of test addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "pv/Protocol.h"

namespace pv::admission {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A socket bound to `source` and connecting to `server` (both IPv4 or both
// IPv6); -1 when either fails. A blocking one has waited for the connect.
inline int ConnectFrom(const std::string& source, const std::string& server, uint16_t port, bool blocking) {
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
  auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
  auto* from4 = reinterpret_cast<sockaddr_in*>(&from);
  auto* to4 = reinterpret_cast<sockaddr_in*>(&to);
  if (inet_pton(AF_INET6, source.c_str(), &from6->sin6_addr) == 1) {
    from6->sin6_family = to6->sin6_family = AF_INET6;
    to6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, server.c_str(), &to6->sin6_addr) != 1) return -1;
    length = sizeof(sockaddr_in6);
  } else if (inet_pton(AF_INET, source.c_str(), &from4->sin_addr) == 1) {
    from4->sin_family = to4->sin_family = AF_INET;
    to4->sin_port = htons(port);
    if (inet_pton(AF_INET, server.c_str(), &to4->sin_addr) != 1) return -1;
    length = sizeof(sockaddr_in);
  } else {
    return -1;
  }
  const int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Login {
  bool in = false;
  std::string why;
  double greeted_ms = 0;  // from the start of the connect to the whole greeting
};

// A client with the secret whose proof takes `round_trip` to arrive; it waits
// for each line at most `patience`.
inline Login LogIn(const std::string& secret, const std::string& source, const std::string& server, uint16_t port,
                   std::chrono::milliseconds round_trip, std::chrono::seconds patience = std::chrono::seconds(3)) {
  Login login;
  const auto start = Clock::now();
  const int fd = ConnectFrom(source, server, port, true);
  if (fd < 0) {
    login.why = "cannot connect from " + source;
    return login;
  }
  timeval tv{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string hello = testsupport::ReadLine(fd);
  login.greeted_ms = MsSince(start);
  const Json greeting = Json::parse(hello, nullptr, false);
  if (!greeting.is_object() || !greeting.contains("params")) {
    login.why = "no greeting within " + std::to_string(patience.count()) + " s: '" + hello + "'";
  } else {
    std::this_thread::sleep_for(round_trip);
    const std::string proof = protocol::ComputeProof(secret, greeting["params"].value("Nonce", ""));
    const std::string request = protocol::Frame(protocol::BuildRequest(1, "Session.Authenticate", Json::array({proof})));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = testsupport::ReadLine(fd);
    const Json parsed = Json::parse(answer, nullptr, false);
    login.in = parsed.is_object() && parsed.value("result", Json()) == Json(true);
    if (!login.in) login.why = "proof answered '" + answer + "'";
  }
  ::close(fd);
  return login;
}

inline std::vector<std::string> Addresses(const std::string& prefix, int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

inline std::vector<std::string> WithPrefix(const std::vector<std::string>& addresses, const std::string& length) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a + length);
  return out;
}

}  // namespace pv::admission
