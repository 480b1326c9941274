#include "Discovery.h"

#include <asio/ip/udp.hpp>
#include <array>
#include <mutex>

#include "pv/JSONFunc.h"
#include "pv/MainLoop.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {
// The wire carries ASCII: every other character becomes one '?'.
std::string ToAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80) out.push_back('?');
  }
  return out;
}

}  // namespace

bool DiscoveryLimiter::Take(Window& window, int limit, Clock::time_point now) const {
  if (window.count == 0 || now - window.start >= limits_.window) {
    window.start = now;
    window.count = 0;
  }
  if (window.count >= limit) return false;
  ++window.count;
  return true;
}

DiscoveryLimiter::Window& DiscoveryLimiter::EntryFor(const asio::ip::address& source, Clock::time_point now) {
  if (auto it = sources_.find(source); it != sources_.end()) return it->second;
  if (sources_.size() >= limits_.max_sources) {
    std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
    if (sources_.size() >= limits_.max_sources) {
      auto stalest = sources_.begin();
      for (auto it = sources_.begin(); it != sources_.end(); ++it)
        if (it->second.start < stalest->second.start) stalest = it;
      sources_.erase(stalest);
    }
  }
  return sources_[source];
}

bool DiscoveryLimiter::Admit(const asio::ip::address& source, Clock::time_point now) {
  Window& own = EntryFor(source, now);
  // The source's own budget first: a flooding source does not use up the others'.
  if (!Take(own, limits_.per_source, now)) return false;
  if (!Take(all_, limits_.total, now)) {
    --own.count;
    return false;
  }
  return true;
}

struct DiscoveryResponder::State : std::enable_shared_from_this<State> {
  State(asio::io_context& context, DiscoveryLimiter::Limits limits) : socket(context), limiter(limits) {}

  void Receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [self = shared_from_this()](const asio::error_code& error, size_t length) {
                                self->OnDatagram(error, length);
                              });
  }

  void OnDatagram(const asio::error_code& error, size_t length) {
    if (error == asio::error::operation_aborted || !socket.is_open()) return;
    if (!error && limiter.Admit(sender.address(), DiscoveryLimiter::Clock::now())) {
      try {
        if (auto reply = responder->ReplyTo(std::string_view(buffer.data(), length))) {
          // Always to the address the datagram came from, never to one named inside it.
          const asio::ip::udp::endpoint to(sender.address(), reply_port);
          asio::error_code ignored;
          socket.send_to(asio::buffer(*reply), to, 0, ignored);
        }
      } catch (...) {
      }
    }
    Receive();
  }

  const DiscoveryResponder* responder = nullptr;
  uint16_t reply_port = kDiscoveryReplyPort;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint sender;
  std::array<char, 65536> buffer{};
  DiscoveryLimiter limiter;
};

DiscoveryResponder::DiscoveryResponder(Deps deps) : deps_(std::move(deps)) {}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

bool DiscoveryResponder::Start() {
  try {
    MainLoop* loop = MainLoop::Current();
    if (!loop) return false;
    bool active = false;
    RunInMainThread([&] {
      if (state_ && state_->socket.is_open()) {
        active = true;
        return;
      }
      if (deps_.is_port_in_use && deps_.on_port_occupied && deps_.is_port_in_use(deps_.request_port))
        deps_.on_port_occupied(deps_.request_port);
      auto state = std::make_shared<State>(loop->Context(), deps_.limits);
      state->responder = this;
      state->reply_port = deps_.reply_port;
      const asio::ip::udp::endpoint local(asio::ip::make_address_v4(deps_.listen_address), deps_.request_port);
      state->socket.open(asio::ip::udp::v4());
      state->socket.bind(local);
      state_ = state;
      state->Receive();
      active = true;
    });
    return active;
  } catch (...) {
    return false;  // the service runs without discovery
  }
}

void DiscoveryResponder::Stop() {
  auto close = [this] {
    if (!state_) return;
    asio::error_code ignored;
    state_->socket.close(ignored);
    state_->responder = nullptr;
    state_.reset();
  };
  try {
    RunInMainThread(close);
  } catch (...) {
    close();  // the loop has stopped: nothing runs its handlers any more
  }
}

uint16_t DiscoveryResponder::Port() const {
  uint16_t port = 0;
  try {
    RunInMainThread([&] {
      asio::error_code ignored;
      if (state_ && state_->socket.is_open()) port = state_->socket.local_endpoint(ignored).port();
    });
  } catch (...) {
  }
  return port;
}

bool DiscoveryResponder::Active() const {
  bool active = false;
  try {
    RunInMainThread([&] { active = state_ && state_->socket.is_open(); });
  } catch (...) {
  }
  return active;
}

std::optional<std::string> DiscoveryResponder::ReplyTo(std::string_view text) const {
  const auto request = TJSONFunc::ParseJSONObject(text);
  if (!request) return std::nullopt;
  if (!EqualsNoCase(TJSONFunc::GetString(*request, "APP"), "BridgeClient")) return std::nullopt;
  const std::string wanted = TJSONFunc::GetString(*request, "ServiceName");
  if (!wanted.empty() && !EqualsNoCase(wanted, deps_.service_name)) return std::nullopt;
  if (!EqualsNoCase(TJSONFunc::GetString(*request, "CMDType"), "HostBrowser")) return std::nullopt;

  std::string ip = deps_.local_ip ? deps_.local_ip() : std::string();
  const std::string client = TJSONFunc::GetString(*request, "Client");
  if (!client.empty() && EqualsNoCase(client, ip)) ip = deps_.local_host ? deps_.local_host() : "127.0.0.1";
  const bool started = deps_.server_started && deps_.server_started();
  const uint16_t port = deps_.server_port ? deps_.server_port() : 0;

  Json reply;
  reply["APP"] = "BridgeService";
  reply["CMDType"] = "HostBrowser";
  reply["DataSnap"]["ServiceName"] = deps_.service_name;
  reply["DataSnap"]["IP"] = ip;
  reply["DataSnap"]["Port"] = std::to_string(port);
  reply["DataSnap"]["Active"] = started ? "-1" : "0";
  return ToAscii(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace pv
