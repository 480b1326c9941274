// The management protocol shared by the service and its clients: JSON-RPC 2.0,
// one message per line over TCP, opened by an HMAC-SHA256 challenge on the
// installation's secret. docs/protocol.md describes the wire; this header holds
// its constants, the codec (pure functions) and the secret file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "pv/JSONFunc.h"

namespace pv::protocol {

// ---------------------------------------------------------------- constants

inline constexpr int kProtocolVersion = 1;
inline constexpr uint16_t kDefaultServicePort = 40808;

// Bounds. A message is the line's bytes without its terminating '\n'.
inline constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;
// The service's answers may be larger than anything a client sends: a selection
// of stored log records (three days of a busy log, about 20 MiB) must stay
// readable with ample room. Requests and everything else stay at kMaxMessageSize.
inline constexpr size_t kMaxAnswerSize = 256 * 1024 * 1024;
// Until a connection has authenticated it may send only short lines.
inline constexpr size_t kMaxHandshakeMessageSize = 4096;
// JSON values in one message, and in the argument text of a server method: every
// object, array, string, number and literal at every depth. Parsed, each costs
// a few dozen bytes whatever its text, so a message of tiny values ("0,0,...")
// would otherwise cost twenty times its size; bounded, the parsed form costs
// at most the text's own strings plus a few MiB.
inline constexpr size_t kMaxMessageValues = 65536;
inline constexpr int kAuthTimeoutMs = 5000;       // connect to accepted proof
inline constexpr int kCallbackTimeoutMs = 10000;  // one client callback answer
inline constexpr int kSendTimeoutMs = 10000;      // one blocked write to a peer
inline constexpr int kMaxConnections = 50;        // authenticated sessions
// Pushes waiting per connection and callback id, in bytes of their messages:
// beyond them the oldest give way, and the connection is told how many.
inline constexpr size_t kMaxPushBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxNameLength = 256;     // channel, callback and manager ids
inline constexpr size_t kMaxRegistrations = 16;   // callback ids per connection

// Method names of the session layer.
inline constexpr std::string_view kHelloMethod = "Session.Hello";             // server → client notification
inline constexpr std::string_view kAuthenticateMethod = "Session.Authenticate";
inline constexpr std::string_view kSetPropertiesMethod = "Session.SetProperties";
inline constexpr std::string_view kRegisterMethod = "Channel.Register";
inline constexpr std::string_view kUnregisterMethod = "Channel.Unregister";
inline constexpr std::string_view kPushMethod = "Channel.Push";               // server → client notification
inline constexpr std::string_view kCallbackMethod = "Callback.Invoke";        // server → client request
inline constexpr std::string_view kServerMethodPrefix = "TDSBridgeManager.";

inline constexpr std::string_view kCallbackChannel = "CallBackBase";
inline constexpr std::string_view kTrapCallbackId = "Trap";
inline constexpr std::string_view kMonitoringCallbackId = "Monitoring";
inline constexpr std::string_view kAppNameProperty = "AppName";

// Domain separation of the proof: HMAC-SHA256(key = secret text, data = kProofLabel + nonce text).
inline constexpr std::string_view kProofLabel = "PortvaneAuth1:";
inline constexpr size_t kNonceBytes = 32;
inline constexpr size_t kSecretBytes = 32;
inline constexpr std::string_view kSecretFileName = "Portvane.secret";

// JSON-RPC error codes.
enum ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kServerMethodFailed = -32000,  // the service refused or failed; message is its text
  kAuthRequired = -32001,
  kAuthFailed = -32002,
  kMessageTooLarge = -32003,
  kBusy = -32004,                // a request arrived while a call waits for a callback answer
  kTooManyConnections = -32005,
};

// ---------------------------------------------------------------- server methods

enum class ArgKind { kText, kNone };           // params [jsonText] or []
enum class ResultKind { kBoolean, kText, kNone };

struct ServerMethodInfo {
  std::string_view name;  // without the prefix
  ArgKind arg;
  ResultKind result;
  bool has_callback;      // params[1] names a client callback
};

// The twenty server methods in their fixed order.
inline constexpr ServerMethodInfo kServerMethods[] = {
    {"CreateBridge", ArgKind::kText, ResultKind::kBoolean, false},
    {"DeleteBridge", ArgKind::kText, ResultKind::kBoolean, false},
    {"GetDeviceList", ArgKind::kText, ResultKind::kText, false},
    {"SearchDevices", ArgKind::kText, ResultKind::kNone, true},
    {"RestoreFactorySettings", ArgKind::kText, ResultKind::kBoolean, false},
    {"GetRealPortList", ArgKind::kText, ResultKind::kText, false},
    {"GetVirtualPortList", ArgKind::kText, ResultKind::kText, false},
    {"CreateDevice", ArgKind::kText, ResultKind::kBoolean, false},
    {"DeleteDevice", ArgKind::kText, ResultKind::kBoolean, false},
    {"GetAllPortList", ArgKind::kNone, ResultKind::kText, false},
    {"StartBridgeMonitoring", ArgKind::kText, ResultKind::kBoolean, false},
    {"StopBridgeMonitoring", ArgKind::kText, ResultKind::kBoolean, false},
    {"GetBridgeServiceProperties", ArgKind::kText, ResultKind::kText, false},
    {"SetBridgeServiceProperties", ArgKind::kText, ResultKind::kBoolean, false},
    {"StartService", ArgKind::kText, ResultKind::kNone, false},
    {"StopService", ArgKind::kText, ResultKind::kNone, false},
    {"RestartService", ArgKind::kText, ResultKind::kNone, false},
    {"GetHostIPs", ArgKind::kText, ResultKind::kText, false},
    {"GetLogs", ArgKind::kText, ResultKind::kText, false},
    {"DeleteLogs", ArgKind::kText, ResultKind::kBoolean, false},
};

// The entry for a full method name ("TDSBridgeManager.GetLogs"), or nullptr.
const ServerMethodInfo* FindServerMethod(std::string_view full_name);

// ---------------------------------------------------------------- framing

// Splits a received byte stream into lines. A line longer than the limit is
// reported once as kTooLarge and its remaining bytes up to the next '\n' are
// skipped, so the stream stays usable. A trailing '\r' is removed.
class LineFramer {
 public:
  explicit LineFramer(size_t max_message = kMaxMessageSize) : max_(max_message) {}
  enum class Status { kMessage, kNeedMore, kTooLarge };

  void Feed(std::string_view bytes);
  // Takes the next complete line into `line` (kMessage), or reports why not.
  Status Next(std::string& line);
  void SetMaxMessage(size_t max_message) { max_ = max_message; }
  size_t MaxMessage() const { return max_; }
  // Bytes held that do not yet form a line.
  size_t Pending() const { return buffer_.size() - start_; }
  // Memory the buffer holds: back to at most kKeptBuffer once no partial line is left.
  size_t Held() const { return buffer_.capacity(); }
  static constexpr size_t kKeptBuffer = 256 * 1024;

 private:
  void Drop(size_t to);  // consumes the bytes before `to`
  std::string buffer_;
  size_t start_ = 0;     // first byte not yet consumed
  size_t scanned_ = 0;   // bytes after start_ known to hold no '\n'
  size_t max_;
  bool skipping_ = false;
};

// The message text plus its '\n'. Compact JSON never holds a raw newline.
std::string Frame(std::string_view message);

// ---------------------------------------------------------------- JSON-RPC

struct RpcError {
  int code = kInternalError;
  std::string message;
  Json data = nullptr;  // optional; omitted from the wire when null
};

// A request (has an id) or a notification (has none).
struct RpcRequest {
  Json id = nullptr;
  bool notification = false;
  std::string method;
  Json params = Json::array();  // always an array or an object; absent params become []
};

struct RpcResponse {
  Json id = nullptr;
  std::optional<Json> result;   // exactly one of result and error is set
  std::optional<RpcError> error;
};

// A line that is no valid message: the error to answer with, and the id when
// the line had a usable one (otherwise null).
struct RpcInvalid {
  Json id = nullptr;
  RpcError error;
};

using RpcMessage = std::variant<RpcRequest, RpcResponse, RpcInvalid>;

// Parses one line. Never throws. A line of more than kMaxMessageValues values
// is refused (kMessageTooLarge, id null) before its parsed form grows past them.
RpcMessage ParseMessage(std::string_view line);

std::string BuildRequest(const Json& id, std::string_view method, Json params);
std::string BuildNotification(std::string_view method, Json params);
// The push of a record: what BuildNotification(kPushMethod, [channel, callback
// id, record]) makes, byte for byte, without a copy of the record as a value.
std::string BuildPush(std::string_view channel, std::string_view callback_id, std::string_view record);
std::string BuildResult(const Json& id, Json result);
std::string BuildError(const Json& id, const RpcError& error);
std::string BuildError(const Json& id, int code, std::string_view message);

// ---------------------------------------------------------------- text answers

// A text answer made while it is sent (a selection of stored log records): each
// piece goes to the peer as soon as it is made, so the text is never held whole.
class TextSource {
 public:
  virtual ~TextSource() = default;
  // Where the pieces go; false: the text is no longer wanted, stop.
  using Sink = std::function<bool(std::string_view piece)>;
  // Asked now and then while a piece takes long to make (a search that finds
  // little); false: the text is no longer wanted (its reader has gone).
  using StillWanted = std::function<bool()>;
  // Hands the text to `sink` in pieces of whole UTF-8 characters, each at most a
  // few times kTextPiece, until it is complete or the sink refuses. Throws when
  // the text cannot be made or is no longer wanted; a failure before the first
  // piece leaves nothing sent.
  virtual void Write(const Sink& sink, const StillWanted& still_wanted) = 0;
  // From any thread while Write may run: the text is no longer wanted; Write
  // ends soon, with an exception.
  virtual void Interrupt() {}
};

// What a server method answers: a JSON value, written whole (true, false, null),
// or a text, written in pieces as it is made.
using MethodAnswer = std::variant<Json, std::unique_ptr<TextSource>>;

// A text held whole (moved in, never copied), given in pieces of kTextPiece.
std::unique_ptr<TextSource> HeldText(std::string text);
inline constexpr size_t kTextPiece = 64 * 1024;

// A text result goes out as ResultTextHead(id), then the text escaped piece by
// piece with AppendEscaped, then kResultTextTail: the bytes that BuildResult
// writes for the whole text.
std::string ResultTextHead(const Json& id);
inline constexpr std::string_view kResultTextTail = "\"}";
// Appends `text` escaped as the inside of a JSON string, invalid UTF-8 replaced
// by U+FFFD as the builders do.
void AppendEscaped(std::string& out, std::string_view text);
// Appends the value's compact JSON text, byte for byte what Json::dump writes
// with invalid UTF-8 replaced, but with a text's runs that need no escape copied
// whole (a record of hex text is written at the speed of a copy). Every builder
// here writes through it.
void AppendJson(std::string& out, const Json& value);

// Failure of a remote call as seen by a caller: the peer's error object.
class RpcFailure : public std::runtime_error {
 public:
  explicit RpcFailure(RpcError error) : std::runtime_error(error.message), error_(std::move(error)) {}
  const RpcError& Error() const { return error_; }

 private:
  RpcError error_;
};

// ---------------------------------------------------------------- authentication

// kNonceBytes random bytes (OpenSSL RAND_bytes) as lowercase hex. Throws on failure.
std::string MakeNonce();
// Lowercase hex of HMAC-SHA256(key = secret, data = kProofLabel + nonce).
std::string ComputeProof(std::string_view secret, std::string_view nonce);
// Constant-time comparison of `proof` with the expected proof.
bool VerifyProof(std::string_view secret, std::string_view nonce, std::string_view proof);

// ---------------------------------------------------------------- secret file

// The secret is a text line (64 lowercase hex digits when the service made it);
// the key is its text without surrounding blanks. Failures throw
// std::runtime_error with a message that never holds the secret.

// Reads the secret, or creates it (kSecretBytes from RAND_bytes, mode 0600,
// written to a temporary file and linked into place, so a reader never sees a
// partial secret and two starters agree on one). Refuses a file that is not a
// regular file of the calling user, or that group or others may access.
std::string LoadOrCreateSecret(const std::filesystem::path& file);
// Reads an existing secret (a client on the service's machine; owner and mode
// are not checked). nullopt when the file is absent or unreadable for this user;
// throws when it is malformed.
std::optional<std::string> ReadSecret(const std::filesystem::path& file);

}  // namespace pv::protocol
