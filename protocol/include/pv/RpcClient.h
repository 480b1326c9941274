// A blocking client of the management protocol over one TCP connection: connect,
// authenticate, set the session properties, call methods (answering the server's
// callback requests while a call waits), register on callback channels and read
// the pushes. One thread uses a client at a time; Close may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pv/Protocol.h"

struct addrinfo;

namespace pv::protocol {

struct Push {
  std::string channel;      // "CallBackBase"
  std::string callback_id;  // "Trap" or "Monitoring"
  std::string record;       // the record's JSON text, as the service wrote it
};

class RpcClient {
 public:
  // Answers one callback request: (callback name, value's JSON text) → result.
  // A thrown exception becomes the error answer with its message.
  using CallbackHandler = std::function<Json(const std::string& name, const std::string& value)>;
  using PushHandler = std::function<void(const Push&)>;

  RpcClient() = default;
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Opens the TCP connection (host name or address, IPv4 or IPv6) within the
  // time-out. Throws std::runtime_error.
  void Connect(const std::string& host, uint16_t port, int timeout_ms = 5000);
  // Reads the server's hello and proves knowledge of the secret. Throws
  // RpcFailure (kAuthFailed) when refused, std::runtime_error on transport failure.
  void Authenticate(std::string_view secret);
  // Connect + Authenticate + SetProperties (when `properties` is an object).
  void Open(const std::string& host, uint16_t port, std::string_view secret, const Json& properties,
            int timeout_ms = 5000);
  void SetProperties(const Json& properties);

  // Calls a method and returns its result. Callback requests that arrive meanwhile
  // go to `on_callback` (answered with an error when none is given); pushes go to
  // the push handler. A negative time-out waits as long as the connection lives;
  // the time that `on_callback` and the push handler take is the caller's and
  // does not count.
  // Throws RpcFailure for an error answer, std::runtime_error on transport failure
  // or time-out (the connection is then closed: its answers can no longer be matched).
  Json Call(std::string_view method, Json params, const CallbackHandler& on_callback = {},
            int timeout_ms = -1);
  // A server method by its short name with its one text argument.
  Json CallServerMethod(std::string_view name, std::string_view json_text,
                        const CallbackHandler& on_callback = {}, int timeout_ms = -1);

  bool Register(std::string_view channel, std::string_view callback_id, std::string_view manager_id);
  bool Unregister(std::string_view channel, std::string_view callback_id);

  // Delivers pushes that arrive during calls and during ReadPushes. A handler's
  // exception drops that one record.
  void SetPushHandler(PushHandler handler) { push_handler_ = std::move(handler); }
  // Reads and delivers pushes until the connection ends (returns false) or the
  // time-out passes with nothing read (returns true). Negative: no time-out.
  // Never throws: a broken stream closes the connection and returns false.
  bool ReadPushes(int timeout_ms = -1);

  // Shuts the connection down for good: a blocked connect, call or read ends
  // with a failure, and so does every later one.
  void Close();
  bool IsOpen() const { return open_.load(); }
  const std::string& Nonce() const { return nonce_; }

  // Sends a raw line (tests of malformed input). Throws on transport failure.
  void SendRaw(std::string_view bytes);
  // Reads the next raw line; empty optional when the connection ended or the time-out passed.
  std::optional<std::string> ReadRawLine(int timeout_ms);

 private:
  enum class ReadStatus { kLine, kTimeout, kClosed };
  ReadStatus ReadLine(std::string& line, int timeout_ms);
  void Send(const std::string& framed);
  bool HandleIncidental(const RpcRequest& request, const CallbackHandler& on_callback);
  void CloseFd();
  int ConnectOne(const ::addrinfo* ai, int timeout_ms);

  std::atomic<int> fd_{-1};
  std::atomic<bool> open_{false};
  std::mutex close_mutex_;
  bool shut_ = false;  // by Close, under close_mutex_
  LineFramer framer_{kMaxMessageSize};
  int64_t next_id_ = 1;
  std::string nonce_;
  PushHandler push_handler_;
};

}  // namespace pv::protocol
