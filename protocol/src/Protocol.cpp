/*
 * Splits a received byte stream into lines, parses them as JSON-RPC 2.0 messages, builds the
 * outgoing messages and computes the proof of a shared secret. Received bytes go through
 * LineFramer::Feed and Next to ParseMessage, which yields a request, a response or an RpcInvalid
 * holding the error and the id to answer with. Outgoing texts get their strings escaped by
 * AppendEscaped, so no raw newline stands inside a message and the one that Frame adds ends it.
 * LineFramer keeps state between calls; the parsing, building and proof functions work from their
 * arguments.
 */
#include "pv/Protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace pv::protocol {
namespace {

// Two lower-case digits a byte, high half first: 0xA5 becomes "a5". VerifyProof compares such
// texts byte for byte, so upper-case digits would not match.
std::string ToHex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// AppendJson replaces invalid UTF-8 with U+FFFD, where the library's own dump() throws by default.
std::string Dump(const Json& message) {
  std::string text;
  AppendJson(text, message);
  return text;
}

// A fraction such as 1.5 is refused. Null passes, and ParseMessage does not take a message with
// "id": null for a notification.
bool IsValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned() || id.is_null(); }

// Callers pass a null id where no valid one has been read.
RpcInvalid Invalid(Json id, int code, std::string message) {
  return RpcInvalid{std::move(id), RpcError{code, std::move(message), nullptr}};
}

// Takes the result out of `message`: a large answer is held once, not copied.
RpcMessage ParseResponse(Json& message, Json id) {
  const bool has_result = message.contains("result");
  const bool has_error = message.contains("error");
  // Equal flags mean both members or neither. Presence counts, not value: "result": null is a
  // valid result, while "error": null beside a result spoils the response.
  if (has_result == has_error) return Invalid(std::move(id), kInvalidRequest, "a response holds exactly one of result and error");
  RpcResponse response;
  response.id = std::move(id);
  if (has_result) {
    response.result = std::move(message["result"]);
    return response;
  }
  const Json& error = message["error"];
  // The id was moved into the response above, so refusals from here on take it from there.
  if (!error.is_object()) return Invalid(std::move(response.id), kInvalidRequest, "error is not an object");
  RpcError parsed;
  const auto code = error.find("code");
  if (code == error.end() || !code->is_number_integer()) return Invalid(std::move(response.id), kInvalidRequest, "error has no integer code");
  parsed.code = code->get<int>();
  const auto text = error.find("message");
  // Only the code is compulsory: a missing message, or one that is not text, does not spoil the
  // answer.
  if (text != error.end() && text->is_string()) parsed.message = text->get<std::string>();
  const auto data = error.find("data");
  if (data != error.end()) parsed.data = *data;
  response.error = std::move(parsed);
  return response;
}

}  // namespace

// The pointer leads into kServerMethods, so the caller must not free it. Null when the prefix is
// missing or the rest equals no name in the table.
const ServerMethodInfo* FindServerMethod(std::string_view full_name) {
  if (!full_name.starts_with(kServerMethodPrefix)) return nullptr;
  full_name.remove_prefix(kServerMethodPrefix.size());
  for (const auto& info : kServerMethods)
    if (info.name == full_name) return &info;
  return nullptr;
}

// ---------------------------------------------------------------- framing

void LineFramer::Feed(std::string_view bytes) {
  // Consumed bytes are erased only once they fill half the buffer, so an erase never moves more
  // bytes than it removes. With start_ at 600 of 1000, 400 bytes move; at 400 nothing moves yet.
  // scanned_ counts from start_ and so stays right.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// One Feed may bring several lines, so call this until it returns kNeedMore. Between calls the
// bytes from start_ on are undelivered, the first scanned_ of them are known to hold no newline,
// and skipping_ means that the rest of an over-long line is still to be discarded. `line` changes
// only with kMessage.
LineFramer::Status LineFramer::Next(std::string& line) {
  for (;;) {
    // Resuming after the searched bytes keeps a long line that comes in many pieces from being
    // searched from its start each time.
    const size_t from = start_ + scanned_;
    const size_t newline = buffer_.find('\n', from);
    // kTooLarge was already returned for this line, so its remainder goes without a second report.
    // Its newline ends the skipping, and the same call goes on to the next line.
    if (skipping_) {
      if (newline == std::string::npos) {
        Drop(buffer_.size());  // what belongs to the over-long line
        return Status::kNeedMore;
      }
      Drop(newline + 1);
      skipping_ = false;
      continue;
    }
    if (newline == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      // A '\r' one past the limit may be the first half of a CRLF whose '\n' is
      // still on its way: wait for it before judging the line.
      const bool pending_crlf = scanned_ == max_ + 1 && buffer_.back() == '\r';
      // With max_ at 10, eleven bytes without a newline are too large unless the eleventh is '\r'.
      // If '\n' follows, the line has length 10 and passes; any other byte makes scanned_ 12 and
      // the line is refused.
      if (scanned_ > max_ && !pending_crlf) {
        Drop(buffer_.size());
        skipping_ = true;
        return Status::kTooLarge;
      }
      return Status::kNeedMore;
    }
    size_t end = newline;
    // One '\r' at most is removed. The test against start_ keeps an empty line at the buffer's
    // start from reading before it.
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    const size_t length = end - start_;
    // The newline is already here, so the whole line goes at once and skipping_ stays off.
    if (length > max_) {
      Drop(newline + 1);
      return Status::kTooLarge;
    }
    if (start_ == 0 && newline + 1 == buffer_.size()) {
      // The buffer holds just this line (a large answer comes so): hand it over, no copy.
      buffer_.resize(length);
      line.swap(buffer_);
      std::string().swap(buffer_);  // (assigning would keep the storage of either string)
      start_ = 0;
      scanned_ = 0;
      return Status::kMessage;
    }
    // A fresh string: the caller's earlier line, however large, is let go.
    std::string(buffer_, start_, length).swap(line);
    // Must come after the copy, since Drop may empty the buffer.
    Drop(newline + 1);
    return Status::kMessage;
  }
}

// `to` is a position in buffer_, not a count. The bytes before it stay until Feed erases them or
// the buffer empties; scanned_ restarts because nothing after `to` counts as searched.
void LineFramer::Drop(size_t to) {
  start_ = to;
  scanned_ = 0;
  if (start_ < buffer_.size()) return;
  // Nothing is left: a buffer that grew for a large line does not stay.
  if (buffer_.capacity() > kKeptBuffer)
    std::string().swap(buffer_);
  else
    buffer_.clear();
  start_ = 0;
}

// The message must hold no raw '\n', or the receiver would read it as two lines.
std::string Frame(std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 1);
  framed.append(message);
  framed.push_back('\n');
  return framed;
}

// ---------------------------------------------------------------- JSON-RPC

RpcMessage ParseMessage(std::string_view line) {
  TJSONFunc::ParseFailure failure;
  auto parsed = TJSONFunc::ParseJSONValue(line, &failure, kMaxMessageValues);
  // Tested before the missing result, so that an over-full message is reported as too large and
  // not as a parse error.
  if (failure.too_many_values)
    return Invalid(nullptr, kMessageTooLarge,
                   "message too large: more than " + std::to_string(kMaxMessageValues) + " JSON values");
  if (!parsed) return Invalid(nullptr, kParseError, "parse error: the message is not JSON");
  Json& message = *parsed;
  if (message.is_array()) return Invalid(nullptr, kInvalidRequest, "batch requests are not supported");
  if (!message.is_object()) return Invalid(nullptr, kInvalidRequest, "the message is not a JSON object");

  // The id is read before version, method and params are checked, so that their refusals can carry
  // it.
  Json id = nullptr;
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (has_id) {
    if (!IsValidId(*id_it)) return Invalid(nullptr, kInvalidRequest, "id must be a string, an integer or null");
    id = *id_it;
  }
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return Invalid(std::move(id), kInvalidRequest, "jsonrpc must be \"2.0\"");

  const auto method = message.find("method");
  // The method member alone decides: with it the message is a request, without it a response.
  if (method == message.end()) {
    if (!has_id) return Invalid(nullptr, kInvalidRequest, "a response needs an id");
    return ParseResponse(message, std::move(id));
  }
  if (!method->is_string() || method->get_ref<const std::string&>().empty())
    return Invalid(std::move(id), kInvalidRequest, "method must be a non-empty string");

  RpcRequest request;
  request.id = std::move(id);
  // The id is null both when absent and when sent as null; this flag keeps the two apart.
  request.notification = !has_id;
  request.method = method->get<std::string>();
  const auto params = message.find("params");
  if (params != message.end()) {
    // Params may be left out, but "params": null is refused.
    if (!params->is_array() && !params->is_object())
      return Invalid(std::move(request.id), kInvalidRequest, "params must be an array or an object");
    request.params = std::move(*params);
  }
  return request;
}

// Pass an array or an object as params: ParseMessage refuses anything else, null included.
std::string BuildRequest(const Json& id, std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  return Dump(message);
}

// Leaving the id out is what makes this a notification to ParseMessage; a null id would not.
std::string BuildNotification(std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  return Dump(message);
}

namespace {

// Bytes of the UTF-8 sequence that `lead` begins (1 for a byte that begins none).
size_t SequenceLength(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// The bytes of the valid UTF-8 character at the start of `text`, 0 when none
// (the ranges of RFC 3629: no overlong forms, surrogates or values past U+10FFFF).
// `prefix` gets how many leading bytes were still valid.
size_t ValidCharacter(std::string_view text, size_t& prefix) {
  // `text` must not be empty, as its first byte is read unchecked.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  prefix = 0;
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 would begin overlong forms, and leads
  // above 0xF4 pass U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const size_t length = SequenceLength(lead);
  prefix = 1;
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return 0;
    // Only the second byte has a narrower range, set by its lead. E0 80 80 fails here because 0x80
    // is below 0xA0, leaving prefix at 1.
    unsigned char low = 0x80, high = 0xBF;
    if (i == 1 && lead == 0xE0) low = 0xA0;
    if (i == 1 && lead == 0xED) high = 0x9F;
    if (i == 1 && lead == 0xF0) low = 0x90;
    if (i == 1 && lead == 0xF4) high = 0x8F;
    if (at(i) < low || at(i) > high) return 0;
    prefix = i + 1;
  }
  return length;
}

// Where to end a piece at or before `cut` so that no character is split.
size_t CharacterBoundary(std::string_view text, size_t cut) {
  // Steps back over continuation bytes to their lead. With the cut after E2 82 of a three-byte
  // character, back = 2 finds E2, whose length 3 exceeds 2, so the cut moves back two bytes. After
  // the full character, 3 does not exceed 3 and the cut stays. With no lead within three bytes it
  // stays too.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    const auto byte = static_cast<unsigned char>(text[cut - back]);
    if ((byte & 0xC0) == 0x80) continue;
    return SequenceLength(byte) > back ? cut - back : cut;
  }
  return cut;
}

// Owns a finished text and hands it out in pieces of at most kTextPiece bytes. The pieces are
// views into text_, so they last no longer than this object. The second argument of Write goes
// unused, as the whole text is already at hand.
class HeldTextSource final : public TextSource {
 public:
  explicit HeldTextSource(std::string text) : text_(std::move(text)) {}
  void Write(const Sink& sink, const StillWanted&) override {
    const std::string_view text = text_;
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + kTextPiece);
      // The lower limit at + 1 keeps the loop moving even if the boundary falls back to `at` or
      // before it.
      if (end < text.size()) end = std::max(CharacterBoundary(text, end), at + 1);
      // False from the sink ends the writing early.
      if (!sink(text.substr(at, end - at))) return;
      at = end;
    }
  }

 private:
  const std::string text_;
};

}  // namespace

std::string BuildResult(const Json& id, Json result) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}};
  message["result"] = std::move(result);
  return Dump(message);
}

// The record travels as a string within params, not as nested JSON, so its quotes are escaped:
// {"a":1} goes out as "{\"a\":1}". Writing the text directly spares building a Json value around
// it.
std::string BuildPush(std::string_view channel, std::string_view callback_id, std::string_view record) {
  std::string push = R"({"jsonrpc":"2.0","method":")";
  // Counts the strings unescaped; escapes may still make the text grow.
  push.reserve(push.size() + kPushMethod.size() + channel.size() + callback_id.size() + record.size() + 32);
  push.append(kPushMethod);
  push.append(R"(","params":[")");
  AppendEscaped(push, channel);
  push.append(R"(",")");
  AppendEscaped(push, callback_id);
  push.append(R"(",")");
  AppendEscaped(push, record);
  push.append(R"("]})");
  return push;
}

std::unique_ptr<TextSource> HeldText(std::string text) { return std::make_unique<HeldTextSource>(std::move(text)); }

std::string ResultTextHead(const Json& id) {
  // Cutting the tail off a complete answer leaves it open inside the result's text, ready for
  // escaped pieces and then kResultTextTail. This holds only while "result" is written as the last
  // member.
  std::string head = BuildResult(id, "");
  head.resize(head.size() - kResultTextTail.size());
  return head;
}

// The caller writes the surrounding quotes. Whatever the input, the appended text is valid UTF-8
// without raw control characters below 0x20. Each call judges its text alone: a character split
// between two calls comes out as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto plain = [](unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; };
  size_t i = 0;
  while (i < text.size()) {
    // A run that needs no escape (most of every record) is copied whole.
    size_t end = i;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) {
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      size_t prefix = 0;
      if (const size_t length = ValidCharacter(text.substr(i), prefix)) {
        out.append(text, i, length);
        i += length;
      } else {
        out.append("\xEF\xBF\xBD");  // U+FFFD, as the builders write it
        // The valid start of a broken character gets one replacement as a whole: E2 82 41 gives
        // one U+FFFD for two bytes, then "A". A byte that begins no character leaves prefix 0, and
        // the minimum of 1 keeps the loop from standing still.
        i += std::max<size_t>(prefix, 1);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
}

// Each level appends to the same string, so nested values need no texts of their own to be joined
// later. The recursion goes as deep as the value is nested.
void AppendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      const char* separator = "";
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        out.append(separator).push_back('"');
        AppendEscaped(out, name);
        out.append("\":");
        AppendJson(out, member);
        separator = ",";
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      const char* separator = "";
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        out.append(separator);
        AppendJson(out, element);
        separator = ",";
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      out.push_back('"');
      AppendEscaped(out, value.get_ref<const std::string&>());
      out.push_back('"');
      return;
    default:  // numbers and literals, in the library's own form
      out.append(value.dump());
  }
}

std::string BuildError(const Json& id, const RpcError& error) {
  Json body = {{"code", error.code}, {"message", error.message}};
  // Null data is left out; ParseResponse accepts an error without it.
  if (!error.data.is_null()) body["data"] = error.data;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
  return Dump(message);
}

std::string BuildError(const Json& id, int code, std::string_view message) {
  return BuildError(id, RpcError{code, std::string(message), nullptr});
}

// ---------------------------------------------------------------- authentication

std::string MakeNonce() {
  unsigned char bytes[kNonceBytes];
  // RAND_bytes returns 1 only on success; otherwise the bytes may be predictable, so no nonce is
  // made from them.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the nonce");
  return ToHex(bytes, sizeof bytes);
}

// The secret is the HMAC key; the data is kProofLabel followed directly by the nonce's characters
// as given, not decoded from hex. Both ends must join them alike. The 32-byte digest becomes 64
// hex digits.
std::string ComputeProof(std::string_view secret, std::string_view nonce) {
  std::string data;
  data.reserve(kProofLabel.size() + nonce.size());
  data.append(kProofLabel);
  data.append(nonce);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  return ToHex(digest, length);
}

bool VerifyProof(std::string_view secret, std::string_view nonce, std::string_view proof) {
  // HMAC accepts an empty key, so without this test a proof for an unset secret could be computed
  // by anyone.
  if (secret.empty() || nonce.empty()) return false;
  const std::string expected = ComputeProof(secret, nonce);
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must agree first.
  if (proof.size() != expected.size()) return false;
  // Takes the same time wherever the first difference lies, so timing does not tell how much of a
  // proof was right.
  return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

}  // namespace pv::protocol
