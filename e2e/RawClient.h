// A management client on a plain TCP socket, written from the wire description
// alone: it sends whatever bytes a test gives it and reads the service's lines,
// so that bad input can reach the service as it stands.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pv::e2e {

class RawClient {
 public:
  RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The nonce of the greeting ("" when none came).
  const std::string& Nonce() const { return nonce_; }
  // Answers the greeting with the proof for `secret`; true when accepted.
  bool Authenticate(const std::string& secret);

  bool SendRaw(const std::string& bytes);
  // One line (without its LF) as JSON; nullopt on time-out or when the service
  // closed the connection.
  std::optional<nlohmann::json> ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and reads messages until the response with that id.
  std::optional<nlohmann::json> Call(const nlohmann::json& request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the service has closed the connection (reading meets its end).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  static std::string Proof(const std::string& secret, const std::string& nonce);

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string nonce_;
  bool closed_ = false;
};

}  // namespace pv::e2e
