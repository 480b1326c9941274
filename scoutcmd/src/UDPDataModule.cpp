/*
 * Runs the device operations over one shared UDP listener. Each operation checks its input
 * lengths, registers a job so that the listener is open, subscribes to the replies it wants, and
 * only then sends its request and polls its mailbox until an answer or the time-out. The
 * transport's thread fills the mailboxes through the hub, and the operation's own thread empties
 * them. Settings are replaced as a whole under a mutex, and senders work on a copy, so that lock
 * is not held while sending.
 */
#include "UDPDataModule.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "DeviceRecord.h"
#include "Messages.h"
#include "pv/ByteFunc.h"

namespace pv::scout {
namespace {

constexpr const char* kBroadcast = "255.255.255.255";

// No address means broadcast, and so do exactly four 0xFF bytes; any other length or value goes
// the unicast way.
bool IsBroadcastTarget(Bytes ip) {
  return ip.empty() || (ip.size() == 4 && std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Longer input is cut at N bytes and shorter input is filled up with zeros. The operations check
// their lengths first, so for them the copy is exact.
template <size_t N>
std::array<uint8_t, N> ToArray(Bytes bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// A port setting: 0 keeps the current one; anything else must be a valid port.
std::string CheckPort(int32_t value, const char* key) {
  if (value == 0 || (value >= 1 && value <= 65535)) return {};
  return std::string("\"") + key + "\" must be a port from 1 to 65535, not " + std::to_string(value);
}

std::optional<int64_t> ParseInteger(const std::string& text) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars accepts a minus sign but no plus, so a leading plus is skipped here: "+80"
  // gives 80.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be a number that fits: "80a", an empty text and an overflowing value all
  // give nullopt.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

// Picks the reply type that answers the operation: 0x1008 for a name, 0x1006 for an IP change.
// Anything else gives nullptr, so an answer to the other operation is not mistaken for this one.
const TSetReplyData* SetReplyOf(const Reply& reply, bool name) {
  if (name) {
    if (auto* r = std::get_if<TCustomData0x1008>(&reply)) return r;
  } else if (auto* r = std::get_if<TCustomData0x1006>(&reply)) {
    return r;
  }
  return nullptr;
}

}  // namespace

// Keeps one job registered for the life of an operation.
class TUDPDataModule::JobScope {
 public:
  explicit JobScope(TUDPDataModule& module) : module_(module), id_(module.NewJobId()) {
    error_ = module_.job_.JobReady(id_);
  }
  ~JobScope() {
    // JobFinished is paired only with a JobReady that succeeded; this relies on a failed one
    // leaving no job behind.
    if (error_.empty()) module_.job_.JobFinished(id_);
  }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;
  // "" when the job runs with the listener open, otherwise why it could not open.
  const std::string& Error() const { return error_; }

 private:
  TUDPDataModule& module_;
  std::string id_;
  std::string error_;
};

// Both hooks capture this, so the module must stay at its address for its whole life; the class is
// therefore not copyable.
TUDPDataModule::TUDPDataModule(ModuleEnv env)
    : env_(std::move(env)),
      job_(TJob::Hooks{.open = [this] { return OpenListener(); }, .last_finished = [this] { LastJobFinished(); }}) {
  config_.charset = kDefaultDeviceNameCharset;
}

TUDPDataModule::~TUDPDataModule() {
  // The listener must be closed while hub_ still exists. Members die in reverse order, hub_ before
  // env_, so without this call a datagram arriving in between would be delivered to a destroyed
  // hub.
  if (env_.transport) env_.transport->Close();
}

TUDPDataModule::Config TUDPDataModule::Snapshot() const {
  // The copy gives the caller one consistent set of settings, even when InitScoutcmd replaces them
  // meanwhile.
  std::lock_guard lock(config_mutex_);
  return config_;
}

const std::vector<std::string>& TUDPDataModule::LocalIPs() {
  // The list does not change after the first call, so the reference can be read without a lock.
  // Addresses the machine gains later are not noticed.
  std::call_once(local_ips_once_, [this] {
    if (env_.localIPs) local_ips_ = env_.localIPs();
  });
  return local_ips_;
}

// Builds the new settings in a copy and stores it at the very end, so an early return leaves the
// old ones in force. A port of 0 or an absent charset keeps the current value, whereas the
// bindings and the kept argument are rebuilt on each call.
std::string TUDPDataModule::InitScoutcmd(const Json& arg) {
  if (!arg.is_object()) return "The initialisation settings are not a JSON object";
  const int32_t defaultPort = TJSONFunc::GetInteger(arg, "DefaultPort");
  const int32_t devicePort = TJSONFunc::GetInteger(arg, "DevicePort");
  if (std::string error = CheckPort(defaultPort, "DefaultPort"); !error.empty()) return error;
  if (std::string error = CheckPort(devicePort, "DevicePort"); !error.empty()) return error;

  Config next = Snapshot();
  if (const Json* charset = TJSONFunc::GetValue(arg, "DeviceNameCharset")) {
    const std::string name = TJSONFunc::ValueText(*charset);
    if (!IsKnownCharset(name)) return "Unknown device name charset \"" + name + "\"";
    next.charset = name;
  }
  // CheckPort has limited both ports to 0 to 65535, so the casts lose nothing.
  if (defaultPort != 0) next.defaultPort = static_cast<uint16_t>(defaultPort);
  if (devicePort != 0) next.devicePort = static_cast<uint16_t>(devicePort);

  Json kept = arg;
  next.bindings.clear();
  const std::vector<std::string>& localIPs = LocalIPs();
  // With a single address the listener takes every address anyway.
  if (localIPs.size() > 1) {
    if (!TJSONFunc::GetValue(kept, "Bindings")) kept["Bindings"] = Json::array();
    Json& bindings = kept["Bindings"];
    if (!bindings.is_array()) return "\"Bindings\" is not an array";
    // All entries are checked before any is used, because the loop further down dereferences both
    // values without a test.
    for (const Json& entry : bindings)
      if (!entry.is_object() || !TJSONFunc::GetValue(entry, "IP") || !TJSONFunc::GetValue(entry, "Port"))
        return "Each element of \"Bindings\" must be an object with \"IP\" and \"Port\"";
    // Absent or empty bindings become one entry per local address. With two addresses and default
    // port 65534 that makes two entries with the port text "65534", and they also show up in
    // Arg().
    if (bindings.empty())
      for (const std::string& ip : localIPs)
        bindings.push_back(Json{{"IP", ip}, {"Port", std::to_string(next.defaultPort)}});
    for (const Json& entry : bindings) {
      const std::string ip = TJSONFunc::ValueText(*TJSONFunc::GetValue(entry, "IP"));
      const std::optional<int64_t> port = ParseInteger(TJSONFunc::ValueText(*TJSONFunc::GetValue(entry, "Port")));
      // Only a number outside the range is refused. A port text that is not an integer passes and
      // gets the default port below.
      if (port && (*port < 1 || *port > 65535))
        return "Binding " + ip + ": the port must be from 1 to 65535, not " + std::to_string(*port);
      // An entry for an address this machine does not have is skipped but stays in the kept
      // argument. The port check comes first, so a bad port refuses the settings even for such an
      // entry.
      if (std::find(localIPs.begin(), localIPs.end(), ip) == localIPs.end()) continue;
      next.bindings.push_back({ip, port ? static_cast<uint16_t>(*port) : next.defaultPort});
    }
  }
  next.arg = std::move(kept);

  std::lock_guard lock(config_mutex_);
  config_ = std::move(next);
  return {};
}

std::string TUDPDataModule::OpenListener() {
  // With auto-close off the listener outlives the last job. It is then reused with the sockets it
  // already has, even if the settings have changed since it was opened.
  if (env_.transport->IsOpen()) return {};
  const Config config = Snapshot();
  return env_.transport->Open(config.bindings, config.defaultPort,
                              [this](std::span<const uint8_t> datagram) { hub_.Deliver(datagram); });
}

void TUDPDataModule::LastJobFinished() {
  // Replies that came for nobody are not kept (ReplyHub), so only the listener
  // itself is left to close.
  const bool autoClose = env_.autoClose ? env_.autoClose() : true;
  if (autoClose) env_.transport->Close();
}

std::string TUDPDataModule::NewJobId() { return TGUIDFunc::GetGUID(0); }

std::string TUDPDataModule::SendBuffer(Bytes ip, Bytes data) {
  const Config config = Snapshot();
  if (!IsBroadcastTarget(ip)) return env_.transport->SendTo(DottedText(ip), config.devicePort, data, std::nullopt);
  // There are no bindings before the first InitScoutcmd, with at most one local address, or when
  // none of the configured addresses belongs to this machine.
  if (config.bindings.empty()) {
    // With one local address, send from it: a limited broadcast then leaves
    // through its link even on a machine without a default route.
    const std::vector<std::string>& localIPs = LocalIPs();
    std::optional<Binding> source;
    // With no address or several, the source stays unset and the system chooses it.
    if (localIPs.size() == 1) source = Binding{localIPs.front(), config.defaultPort};
    return env_.transport->SendTo(kBroadcast, config.devicePort, data, source);
  }
  // Every binding gets its broadcast even when another one fails (a link that is
  // down must not silence the others); it is a failure only when none got out.
  std::string errors;
  bool sent = false;
  for (const Binding& binding : config.bindings) {
    if (!ParseIPv4(binding.ip)) continue;  // only bindings of the listener's IP version
    std::string error = env_.transport->SendTo(kBroadcast, config.devicePort, data, binding);
    if (error.empty()) {
      sent = true;
    } else {
      errors += (errors.empty() ? "" : "; ") + error;
    }
  }
  return sent ? std::string() : errors;
}

// Gives the request two ways to reach the device, so it may arrive twice; with an empty ip both
// sends are broadcasts. One failure is ignored when the other send worked. If both fail, equal
// texts are reported once and different ones joined, as in "a; b".
std::string TUDPDataModule::SendDirectAndBroadcast(Bytes ip, Bytes data) {
  const std::string direct = SendBuffer(ip, data);
  env_.clock->SleepUntil(env_.clock->Now() + std::chrono::milliseconds(1));
  const std::string broadcast = SendBuffer({}, data);
  if (direct.empty() || broadcast.empty()) return {};
  return direct == broadcast ? direct : direct + "; " + broadcast;
}

std::optional<bool> TUDPDataModule::WaitForReply(
    ReplyHub::Subscription& subscription, int waitMs,
    const std::function<std::optional<bool>(const Reply&)>& decide) {
  const IClock::TimePoint start = env_.clock->Now();
  // Counts planned time, not measured time: with waitMs 5000 the mailbox is read at 0, 100 and so
  // on up to 5000 ms, 51 times in all.
  for (int elapsed = 0;; elapsed += kPollMs) {
    // Every reply that came since the last poll is looked at, so foreign replies
    // never hide the awaited one.
    for (const Reply& reply : subscription.Take())
      if (std::optional<bool> outcome = decide(reply)) return outcome;
    // The time is tested after the mailbox was read, so a reply that came during the last sleep
    // still counts.
    if (elapsed >= waitMs) return std::nullopt;
    // The wake-up time is reckoned from start, so the time spent in decide or a late wake-up does
    // not add up over the rounds.
    env_.clock->SleepUntil(start + std::chrono::milliseconds(elapsed + kPollMs));
  }
}

std::optional<std::string> TUDPDataModule::SearchDevices(Bytes deviceType, Bytes ip, bool progress,
                                                         const RecordCallback& callback) {
  if (deviceType.size() != 1) return Message(kSearchDeviceTypeLength);
  if (!ip.empty() && ip.size() != 4) return Message(kSearchIPLength);
  const uint8_t wanted = deviceType[0];
  const std::string target = DottedText(ip);
  const std::vector<uint8_t> targetBytes(ip.begin(), ip.end());

  JobScope job(*this);
  if (!job.Error().empty()) return job.Error();
  // Subscribing before the first send means a quick answer cannot be missed. The filter also
  // guarantees that std::get in the loop finds the type it asks for.
  ReplyHub::Subscription replies(hub_, [](const Reply& r) { return std::holds_alternative<TCustomData0x1004>(r); });
  const Frame frame = BuildSearchFrame(wanted);

  // A send failure is remembered rather than returned at once: no more frames go out, but replies
  // to earlier ones are still collected and reported, and the text is returned at the end.
  std::string sendError;
  // The callback runs inside this block too, so an exception it throws ends the search and becomes
  // the returned text.
  try {
    const IClock::TimePoint start = env_.clock->Now();
    // A full search has 61 rounds, from 0 to 6000 ms. The last one sleeps as well, so the search
    // returns about 6100 ms after its start.
    for (int elapsed = 0; elapsed <= kSearchWaitMs; elapsed += kPollMs) {
      // The search frame goes out at 0, 800, 1600 and 2400 ms until a send fails.
      if (sendError.empty() && elapsed % kSearchSendEveryMs == 0 && elapsed <= kSearchLastSendMs)
        sendError = SendBuffer(targetBytes, frame);
      bool targetAnswered = false;
      for (const Reply& reply : replies.Take()) {
        const auto& record = std::get<TCustomData0x1004>(reply);
        // A record of type 0 is reported whatever type was wanted: a search for 3 reports types 0
        // and 3, but not 4.
        if ((record.DeviceType == 0 || record.DeviceType == wanted) && callback) callback(record);
        // An answer from the address asked for ends the search early, whatever its device type.
        // Replies behind it in the same batch are not reported.
        if (DottedText(record.IP) == target) {
          targetAnswered = true;
          break;
        }
      }
      if (targetAnswered) break;
      env_.clock->SleepUntil(start + std::chrono::milliseconds(elapsed + kPollMs));
      // The tick follows the sleep, so a full search gives 61 of them, and none comes once the
      // target has answered.
      if (progress && callback) callback(TCustomData0x1004{});
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("The search failed");
  }
  if (!sendError.empty()) return sendError;
  return std::nullopt;
}

bool TUDPDataModule::SetDeviceName(Bytes deviceType, Bytes ip, Bytes mac, Bytes name, Bytes serialNumber,
                                   std::string& message) {
  // The first wrong length decides the message, and nothing has been opened or sent by then. An
  // empty ip is allowed and leads to broadcasts only.
  const MessageId* wrong = deviceType.size() != 1                  ? &kNameDeviceTypeLength
                           : !ip.empty() && ip.size() != 4         ? &kNameIPLength
                           : mac.size() != 6                       ? &kNameMACLength
                           : name.size() != 21                     ? &kNameNameLength
                           : serialNumber.size() != 21             ? &kNameSerialLength
                                                                   : nullptr;
  if (wrong) {
    message = Message(*wrong);
    return false;
  }
  const Mac wantedMac = ToArray<6>(mac);
  const Frame frame = BuildSetNameFrame(deviceType[0], wantedMac, ToArray<21>(name), ToArray<21>(serialNumber));
  JobScope job(*this);
  if (!job.Error().empty()) {
    message = job.Error();
    return false;
  }
  // Matching the MAC address keeps answers from other devices out of this mailbox. The filter
  // holds wantedMac by reference, so wantedMac must be declared before the subscription and
  // outlive it.
  ReplyHub::Subscription replies(hub_, [&wantedMac](const Reply& r) {
    const TSetReplyData* data = SetReplyOf(r, true);
    return data && std::memcmp(data->PhysicalAddress, wantedMac.data(), 6) == 0;
  });
  if (std::string error = SendDirectAndBroadcast(ip, frame); !error.empty()) {
    message = error;
    return false;
  }
  // The filter lets only 0x1008 replies in, so SetReplyOf cannot give nullptr here. The first such
  // reply decides: State 0 is success, any other value a refusal, and later replies are not
  // awaited.
  const std::optional<bool> outcome = WaitForReply(replies, kSetWaitMs, [](const Reply& r) -> std::optional<bool> {
    return SetReplyOf(r, true)->State == 0;
  });
  // No outcome means the time ran out, false means the device refused. On success the message is
  // left as the caller passed it.
  if (!outcome) message = Message(kNameTimeout);
  else if (!*outcome) message = Message(kNameFailed);
  return outcome.value_or(false);
}

// Takes the same course as SetDeviceName, but with the IP frame and 0x1006 replies. The frame
// carries address, mask and gateway together, so all three must be given with four bytes each,
// even to change just one.
bool TUDPDataModule::SetDeviceIP(Bytes deviceType, Bytes ip, Bytes mac, Bytes newIP, Bytes subnetMask,
                                 Bytes gateway, std::string& message) {
  const MessageId* wrong = deviceType.size() != 1                  ? &kIPDeviceTypeLength
                           : !ip.empty() && ip.size() != 4         ? &kIPIPLength
                           : mac.size() != 6                       ? &kIPMACLength
                           : newIP.size() != 4                     ? &kIPNewIPLength
                           : subnetMask.size() != 4                ? &kIPMaskLength
                           : gateway.size() != 4                   ? &kIPGatewayLength
                                                                   : nullptr;
  if (wrong) {
    message = Message(*wrong);
    return false;
  }
  const Mac wantedMac = ToArray<6>(mac);
  const Frame frame =
      BuildSetIPFrame(deviceType[0], wantedMac, ToArray<4>(newIP), ToArray<4>(subnetMask), ToArray<4>(gateway));
  JobScope job(*this);
  if (!job.Error().empty()) {
    message = job.Error();
    return false;
  }
  // The reply is matched by MAC address and not by sender, so it counts whichever address the
  // device answers from.
  ReplyHub::Subscription replies(hub_, [&wantedMac](const Reply& r) {
    const TSetReplyData* data = SetReplyOf(r, false);
    return data && std::memcmp(data->PhysicalAddress, wantedMac.data(), 6) == 0;
  });
  if (std::string error = SendDirectAndBroadcast(ip, frame); !error.empty()) {
    message = error;
    return false;
  }
  const std::optional<bool> outcome = WaitForReply(replies, kSetWaitMs, [](const Reply& r) -> std::optional<bool> {
    return SetReplyOf(r, false)->State == 0;
  });
  if (!outcome) message = Message(kIPTimeout);
  else if (!*outcome) message = Message(kIPFailed);
  return outcome.value_or(false);
}

bool TUDPDataModule::RestoreFactorySettings(Bytes deviceType, Bytes ip, Bytes mac, std::string& message) {
  // A restore without a complete MAC address would be a factory reset for
  // whichever device takes it: refused, like every other wrong length.
  const MessageId* wrong = deviceType.size() != 1                  ? &kIPDeviceTypeLength
                           : !ip.empty() && ip.size() != 4         ? &kIPIPLength
                           : mac.size() != 6                       ? &kIPMACLength
                                                                   : nullptr;
  if (wrong) {
    message = Message(*wrong);
    return false;
  }
  const Mac wantedMac = ToArray<6>(mac);
  // The request names the device by its MAC address alone; the device type is checked for its
  // length but not sent.
  const RestRequest request = BuildRestoreRequest(wantedMac);
  JobScope job(*this);
  if (!job.Error().empty()) {
    message = job.Error();
    return false;
  }
  ReplyHub::Subscription replies(hub_, [&wantedMac](const Reply& r) {
    const auto* data = std::get_if<TCMDRestResponse>(&r);
    return data && std::memcmp(data->PhysicalAddress, wantedMac.data(), 6) == 0;
  });
  if (std::string error = SendDirectAndBroadcast(ip, request); !error.empty()) {
    message = error;
    return false;
  }
  // The content is not examined further: the first response with the right MAC address counts as
  // confirmation, so a time-out is the only failure after sending.
  const std::optional<bool> outcome =
      WaitForReply(replies, kRestoreWaitMs, [](const Reply&) -> std::optional<bool> { return true; });
  // The restore shares its time-out and length messages with SetDeviceIP.
  if (!outcome) message = Message(kIPTimeout);
  return outcome.value_or(false);
}

// Gives a default Json until an InitScoutcmd has succeeded, then the settings as accepted,
// including any bindings filled in there.
Json TUDPDataModule::Arg() const {
  std::lock_guard lock(config_mutex_);
  return config_.arg.value_or(Json());
}

std::vector<Binding> TUDPDataModule::Bindings() const {
  std::lock_guard lock(config_mutex_);
  return config_.bindings;
}

uint16_t TUDPDataModule::DefaultPort() const {
  std::lock_guard lock(config_mutex_);
  return config_.defaultPort;
}

uint16_t TUDPDataModule::DevicePort() const {
  std::lock_guard lock(config_mutex_);
  return config_.devicePort;
}

std::string TUDPDataModule::DeviceNameCharset() const {
  std::lock_guard lock(config_mutex_);
  return config_.charset;
}

// Asks the transport and not the job count: with auto-close off this can be true while no job
// runs.
bool TUDPDataModule::ListenerOpen() const { return env_.transport->IsOpen(); }

}  // namespace pv::scout
