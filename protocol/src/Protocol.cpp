#include "pv/Protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace pv::protocol {
namespace {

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

// nlohmann's dump throws on invalid UTF-8; replacing keeps a reply possible.
std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool IsValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned() || id.is_null(); }

RpcInvalid Invalid(Json id, int code, std::string message) {
  return RpcInvalid{std::move(id), RpcError{code, std::move(message), nullptr}};
}

RpcMessage ParseResponse(const Json& message, Json id) {
  const bool has_result = message.contains("result");
  const bool has_error = message.contains("error");
  if (has_result == has_error) return Invalid(std::move(id), kInvalidRequest, "a response holds exactly one of result and error");
  RpcResponse response;
  response.id = std::move(id);
  if (has_result) {
    response.result = message["result"];
    return response;
  }
  const Json& error = message["error"];
  if (!error.is_object()) return Invalid(std::move(response.id), kInvalidRequest, "error is not an object");
  RpcError parsed;
  const auto code = error.find("code");
  if (code == error.end() || !code->is_number_integer()) return Invalid(std::move(response.id), kInvalidRequest, "error has no integer code");
  parsed.code = code->get<int>();
  const auto text = error.find("message");
  if (text != error.end() && text->is_string()) parsed.message = text->get<std::string>();
  const auto data = error.find("data");
  if (data != error.end()) parsed.data = *data;
  response.error = std::move(parsed);
  return response;
}

}  // namespace

const ServerMethodInfo* FindServerMethod(std::string_view full_name) {
  if (!full_name.starts_with(kServerMethodPrefix)) return nullptr;
  full_name.remove_prefix(kServerMethodPrefix.size());
  for (const auto& info : kServerMethods)
    if (info.name == full_name) return &info;
  return nullptr;
}

// ---------------------------------------------------------------- framing

void LineFramer::Feed(std::string_view bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

LineFramer::Status LineFramer::Next(std::string& line) {
  for (;;) {
    const size_t from = start_ + scanned_;
    const size_t newline = buffer_.find('\n', from);
    if (skipping_) {
      if (newline == std::string::npos) {
        buffer_.erase(start_);  // drop what belongs to the over-long line
        scanned_ = 0;
        return Status::kNeedMore;
      }
      start_ = newline + 1;
      scanned_ = 0;
      skipping_ = false;
      continue;
    }
    if (newline == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      // A '\r' one past the limit may be the first half of a CRLF whose '\n' is
      // still on its way: wait for it before judging the line.
      const bool pending_crlf = scanned_ == max_ + 1 && buffer_.back() == '\r';
      if (scanned_ > max_ && !pending_crlf) {
        buffer_.erase(start_);
        scanned_ = 0;
        skipping_ = true;
        return Status::kTooLarge;
      }
      return Status::kNeedMore;
    }
    size_t end = newline;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    const size_t length = end - start_;
    const size_t next = newline + 1;
    if (length > max_) {
      start_ = next;
      scanned_ = 0;
      return Status::kTooLarge;
    }
    if (start_ == 0 && next == buffer_.size()) {
      // The buffer holds just this line (a large answer comes so): hand it over, no copy.
      buffer_.resize(length);
      line.swap(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return Status::kMessage;
    }
    line.assign(buffer_, start_, length);
    start_ = next;
    scanned_ = 0;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return Status::kMessage;
  }
}

std::string Frame(std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 1);
  framed.append(message);
  framed.push_back('\n');
  return framed;
}

// ---------------------------------------------------------------- JSON-RPC

RpcMessage ParseMessage(std::string_view line) {
  const auto parsed = TJSONFunc::ParseJSONValue(line);
  if (!parsed) return Invalid(nullptr, kParseError, "parse error: the message is not JSON");
  const Json& message = *parsed;
  if (message.is_array()) return Invalid(nullptr, kInvalidRequest, "batch requests are not supported");
  if (!message.is_object()) return Invalid(nullptr, kInvalidRequest, "the message is not a JSON object");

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
  if (method == message.end()) {
    if (!has_id) return Invalid(nullptr, kInvalidRequest, "a response needs an id");
    return ParseResponse(message, std::move(id));
  }
  if (!method->is_string() || method->get_ref<const std::string&>().empty())
    return Invalid(std::move(id), kInvalidRequest, "method must be a non-empty string");

  RpcRequest request;
  request.id = std::move(id);
  request.notification = !has_id;
  request.method = method->get<std::string>();
  const auto params = message.find("params");
  if (params != message.end()) {
    if (!params->is_array() && !params->is_object())
      return Invalid(std::move(request.id), kInvalidRequest, "params must be an array or an object");
    request.params = *params;
  }
  return request;
}

std::string BuildRequest(const Json& id, std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  return Dump(message);
}

std::string BuildNotification(std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  return Dump(message);
}

Json ResultMessage(const Json& id, Json result) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}};
  message["result"] = std::move(result);  // a large text is moved, never copied
  return message;
}

std::string BuildResult(const Json& id, Json result) { return Dump(ResultMessage(id, std::move(result))); }

namespace {

// Collects the serializer's output into pieces for a sink, or only counts it.
class PieceWriter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit PieceWriter(const std::function<void(std::string_view)>* sink) : sink_(sink) {
    if (sink_) piece_.reserve(kPiece);
  }
  void write_character(char c) override {
    if (!sink_) {
      ++size_;
      return;
    }
    piece_.push_back(c);
    if (piece_.size() >= kPiece) Flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    if (!sink_) {
      size_ += length;
      return;
    }
    while (length > 0) {
      const size_t take = std::min(length, kPiece - piece_.size());
      piece_.append(s, take);
      s += take;
      length -= take;
      if (piece_.size() >= kPiece) Flush();
    }
  }
  void Flush() {
    if (!piece_.empty()) (*sink_)(piece_);
    piece_.clear();
  }
  size_t Size() const { return size_; }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  const std::function<void(std::string_view)>* sink_;
  std::string piece_;
  size_t size_ = 0;
};

void Serialize(const Json& message, const std::shared_ptr<PieceWriter>& writer) {
  nlohmann::detail::serializer<Json> serializer(writer, ' ', Json::error_handler_t::replace);
  serializer.dump(message, false, false, 0);
}

}  // namespace

void WriteMessage(const Json& message, const std::function<void(std::string_view)>& sink) {
  auto writer = std::make_shared<PieceWriter>(&sink);
  Serialize(message, writer);
  writer->Flush();
}

size_t MessageSize(const Json& message) {
  auto writer = std::make_shared<PieceWriter>(nullptr);
  Serialize(message, writer);
  return writer->Size();
}

std::string BuildError(const Json& id, const RpcError& error) {
  Json body = {{"code", error.code}, {"message", error.message}};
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
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the nonce");
  return ToHex(bytes, sizeof bytes);
}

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
  if (secret.empty() || nonce.empty()) return false;
  const std::string expected = ComputeProof(secret, nonce);
  if (proof.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

}  // namespace pv::protocol
