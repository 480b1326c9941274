// TBridgeAX: the bridge on its virtual serial port.
#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "EngineText.h"
#include "pv/BridgeAXUtils.h"
#include "pv/MainLoop.h"
#include "pv/RealCom.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {

std::optional<int32_t> IntegerText(const std::string& text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Index of `text` in `names` (letter case ignored).
std::optional<int32_t> IndexOf(const std::string& text, std::initializer_list<const char*> names) {
  int32_t index = 0;
  for (const char* name : names) {
    if (EqualsNoCase(text, name)) return index;
    ++index;
  }
  return std::nullopt;
}

// Runs on the main loop when it runs, else here (the loop has stopped).
void OnMainLoop(const std::function<void()>& proc) {
  try {
    RunInMainThread(proc);
  } catch (const std::runtime_error&) {
    if (MainLoop* loop = MainLoop::Current(); loop && !loop->IsLoopThread()) proc();
  }
}

}  // namespace

TBridgeAX::TBridgeAX(const TBridgeEnvironment& env, std::string port_name)
    : TBridge(env.portlink, std::move(port_name)), bus_(env.ports) {}

std::unique_ptr<TBridgeAX> TBridgeAX::Create(const TBridgeEnvironment& env, const std::string& port_name,
                                             const Json& arg) {
  if (!env.portlink || !env.ports) throw std::runtime_error("The bridge needs the socket library and the port bus.");
  std::unique_ptr<TBridgeAX> bridge(new TBridgeAX(env, port_name));
  if (env.on_log) bridge->SetOnLog(env.on_log);
  if (env.on_trap) bridge->SetOnTrap(env.on_trap);
  if (env.on_monitor) bridge->SetOnMonitor(env.on_monitor);
  try {
    bridge->port_ = env.ports->CreateOrAttach(port_name);
  } catch (const std::exception& e) {
    throw std::runtime_error(engine::Format(engine::kAttachFail, port_name) + " " + e.what());
  }
  bridge->attached_ = true;
  bridge->ApplyLineKeys(arg);
  bridge->TBridge::Create(&arg);
  bridge->Subscribe();
  // A port that an application already holds starts out as opened.
  if (const SessionId session = bridge->port_->Session(); session != kNoSession) {
    TBridgeAX* self = bridge.get();
    OnMainLoop([self, session] { self->OnPortOpenClose(true, session); });
  }
  return bridge;
}

TBridgeAX::~TBridgeAX() {
  if (port_) port_->Unsubscribe(subscription_);
  Shutdown();
}

void TBridgeAX::ApplyLineKeys(const Json& arg) {
  if (!arg.is_object()) return;
  if (const Json* value = TJSONFunc::GetValue(arg, "BaudRate")) {
    if (auto baud = IntegerText(TJSONFunc::ValueText(*value)); baud && *baud != port_->Baudrate())
      port_->SetBaudrate(*baud);
  }
  if (const Json* value = TJSONFunc::GetValue(arg, "Parity")) {
    if (auto parity = IndexOf(TJSONFunc::ValueText(*value), {"None", "Odd", "Even", "Mark", "Space"});
        parity && *parity != port_->Parity())
      port_->SetParity(*parity);
  }
  if (const Json* value = TJSONFunc::GetValue(arg, "Databits")) {
    const std::string text = TJSONFunc::ValueText(*value);
    auto bits = IntegerText(text);
    if (!bits || *bits == 0) {
      bits = IndexOf(text, {"_5", "_6", "_7", "_8"});
      if (bits) *bits += 5;
    }
    if (bits && *bits != port_->Databits()) port_->SetDatabits(*bits);
  }
  if (const Json* value = TJSONFunc::GetValue(arg, "StopBits")) {
    if (auto stop = IndexOf(TJSONFunc::ValueText(*value), {"_1", "_1_5", "_2"}); stop && *stop != port_->StopBits())
      port_->SetStopBits(*stop);
  }
}

void TBridgeAX::Subscribe() {
  VirtualPortEvents events;
  events.OnRxChar = [this](int32_t count) { OnPortRxChar(count); };
  events.OnOpenClose = [this](bool opened, SessionId session) { OnPortOpenClose(opened, session); };
  events.OnUnread = [this](SessionId session, std::span<const uint8_t> bytes) { OnPortUnread(session, bytes); };
  // Opens, closes and settings go into the same bounded queue as the bytes.
  events.HasRoom = [this] { return !terminated_ && !PauseRxRead(); };
  events.OnBaudRate = [this](int32_t baud) { OnPortBaudRate(baud); };
  events.OnLineControl = [this](int32_t stop, int32_t parity, int32_t bits) { OnPortLineControl(stop, parity, bits); };
  events.OnDTR = [this](bool on) { OnPortDTR(on); };
  events.OnRTS = [this](bool on) { OnPortRTS(on); };
  events.OnBreak = [this](bool on) { OnPortBreak(on); };
  events.OnRING = [this](bool on) { OnPortRING(on); };
  subscription_ = port_->Subscribe(std::move(events));
}

// ---- line properties

int32_t TBridgeAX::GetBaudrate() const { return port_ ? port_->Baudrate() : 0; }
int32_t TBridgeAX::GetDatabits() const { return port_ ? port_->Databits() : 0; }
TBridgeParity TBridgeAX::GetParity() const {
  return port_ ? static_cast<TBridgeParity>(port_->Parity()) : TBridgeParity::None;
}
TBridgeStopBits TBridgeAX::GetStopBits() const {
  return port_ ? static_cast<TBridgeStopBits>(port_->StopBits()) : TBridgeStopBits::_1;
}
std::string TBridgeAX::GetPortOpenAppPath() const { return port_ ? port_->PortOpenAppPath() : std::string(); }
int32_t TBridgeAX::GetPortOpenAppId() const { return port_ ? port_->PortOpenAppId() : 0; }
bool TBridgeAX::GetActive() const { return attached_ && port_ && port_->IsCreated() && bus_->Exists(port_name_); }

void TBridgeAX::SetStrictBaudrate(bool value) {
  if (port_ && port_->SetStrictBaudrate(value)) TBridge::SetStrictBaudrate(value);
}
void TBridgeAX::SetDatabits(int32_t value) { port_->SetDatabits(value); }
void TBridgeAX::SetParity(TBridgeParity value) { port_->SetParity(static_cast<int32_t>(value)); }
void TBridgeAX::SetStopBits(TBridgeStopBits value) { port_->SetStopBits(static_cast<int32_t>(value)); }
void TBridgeAX::SetBaudrate(int32_t value) { port_->SetBaudrate(value); }
void TBridgeAX::SetCTS(bool value) {
  if (port_->SetCTS(value)) cts_ = value;
}
void TBridgeAX::SetDSR(bool value) {
  if (port_->SetDSR(value)) dsr_ = value;
}
void TBridgeAX::SetDCD(bool value) {
  if (port_->SetDCD(value)) dcd_ = value;
}
void TBridgeAX::SetRing(bool value) { port_->SetRING(value); }
void TBridgeAX::SetCtrlBreak(bool value) { port_->SetBreak(value); }

size_t TBridgeAX::Write(SessionId session, std::span<const uint8_t> data) {
  // An application that holds the port open but reads slowly is waited for as
  // long as it holds it: the bound on queued data holds the device back meanwhile.
  return port_->Write(session, data, std::chrono::hours(24), [this] { return terminated_.load(); });
}

size_t TBridgeAX::WriteNow(SessionId session, std::span<const uint8_t> data) {
  return port_->Write(session, data, std::chrono::milliseconds(0), {});
}

// ---- port events (main loop)

void TBridgeAX::ResumePortRead() {
  if (port_ && !terminated_) port_->ResumeRead();
}

void TBridgeAX::OnPortRxChar(int32_t count) {
  // A read takes at most a tenth of the rate (bounded, and never zero, also at a
  // low or zero rate). What already waits beyond that is read in this turn too,
  // as further chunks: a split costs no extra turn of the loop.
  size_t waiting = static_cast<size_t>(std::max(count, 0));
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    size_t wanted = GetEnablePacketForwarding() ? waiting : static_cast<size_t>(std::max(GetBaudrate(), 0) / 10);
    wanted = std::clamp<size_t>(wanted, 1, kMaxReadSize);
    // No bigger than what waits: a buffer of a tenth of the rate, zeroed per chunk, costs more than the byte it carries.
    if (waiting > 0) wanted = std::min(wanted, waiting);
    TBytes bytes(wanted);
    {
      std::lock_guard lock(port_read_mutex_);
      // Once the bridge ends nothing more is taken: what it took is all it sends
      // or records, and the port keeps the rest (the application is held back).
      if (terminated_) return;
      // No room towards the network: nothing is taken, the port keeps the bytes and
      // the application is held back until RxCharTaken resumes the reading.
      if (GetOpened() && PauseRxRead()) return;
      bytes.resize(port_->Read(bytes));
      if (!bytes.empty() && GetOpened()) {
        TBridgeTransData chunk;
        chunk.Datetime = SteadyClock::now();
        chunk.Data = bytes;
        chunk.Session = session_.load();
        RxCharQueue().Push(std::move(chunk));
      }
    }
    if (!bytes.empty() && !GetOpened() && GetMonitoring()) {
      // Written after the close reached us: no session to send it in.
      AddMonitorMessage("OnRxChar", "LostData", engine::HexText(bytes), "BridgeMonitoring");
    }
    RaiseOnRxChar(bytes, static_cast<int32_t>(bytes.size()));
    if (bytes.size() < wanted || waiting <= bytes.size()) return;
    waiting -= bytes.size();
  }
}

void TBridgeAX::OnPortBaudRate(int32_t baudrate) {
  if (baudrate != old_baudrate_) {
    old_baudrate_ = baudrate;
    SendRealComSetting(realcom::BaudRateCode(baudrate).value_or(realcom::kBaud300 + 9));
  }
  RaiseOnBaudRate(baudrate);
}

void TBridgeAX::OnPortLineControl(int32_t stop_bits, int32_t parity, int32_t word_length) {
  if (word_length != old_databit_) {
    old_databit_ = word_length;
    SendRealComSetting(realcom::DataBitsCode(word_length).value_or(realcom::kDataBits5 + 3));
  }
  if (parity != old_parity_) {
    old_parity_ = parity;
    static constexpr realcom::Parity kParities[] = {realcom::Parity::None, realcom::Parity::Odd,
                                                    realcom::Parity::Even, realcom::Parity::Mark,
                                                    realcom::Parity::Space};
    SendRealComSetting(parity >= 0 && parity <= 4 ? realcom::ParityCode(kParities[parity]) : realcom::kParityNone);
  }
  if (stop_bits != old_stop_bit_) {
    old_stop_bit_ = stop_bits;
    SendRealComSetting(stop_bits >= 0 && stop_bits <= 2
                           ? realcom::StopBitsCode(static_cast<realcom::StopBits>(stop_bits))
                           : realcom::kStopBits1);
  }
  RaiseOnLineControl(stop_bits, parity, word_length);
}

void TBridgeAX::OnPortOpenClose(bool opened, SessionId session) {
  // Told twice when the bridge was made while the port's open was on its way;
  // a close is of the session the bridge was told of.
  if (opened ? session == session_.load() : session != session_.load()) return;
  session_ = opened ? session : kNoSession;
  NotifyStateChange();
  if (GetWorkMode() == TBridgeWorkMode::wmTCPClient) {
    if (HasRxCharHandler()) {
      // A mark in the stream: each client learns of the open or close after the
      // data read before it, in its own time.
      TBridgeTransData mark;
      mark.Datetime = SteadyClock::now();
      mark.PortOpened = opened;
      mark.Session = session;
      RxCharQueue().Push(std::move(mark));
      RaiseOnRxChar({}, 0);
    } else {
      // Without a pump nothing would ever reach a mark: told at once.
      for (const auto& client : Clients()) client->ApplyPortOpened(opened);
    }
  }
  if (opened) {
    old_baudrate_ = old_parity_ = old_databit_ = old_stop_bit_ = -1;
    GetRealCom();
  }
  RaiseOnOpenClose(opened);
}

void TBridgeAX::OnPortUnread(SessionId session, std::span<const uint8_t> bytes) {
  if (GetMonitoring()) AddMonitorMessage("OnWriteToBridge", "LostData", engine::HexText(bytes), "BridgeMonitoring");
  LogNetDataLost(bytes.size(), fmt::format("the application's session {} closed without reading them", session));
}

void TBridgeAX::OnPortDTR(bool on) {
  dtr_ = on;
  SendRealComSetting(on ? realcom::kDtrOn : realcom::kDtrOff);
  RaiseOnDTR(on);
}

void TBridgeAX::OnPortRTS(bool on) {
  rts_ = on;
  SendRealComSetting(on ? realcom::kRtsOn : realcom::kRtsOff);
  RaiseOnRTS(on);
}

void TBridgeAX::OnPortBreak(bool on) {
  ctrl_break_ = on;
  SendRealComSetting(on ? realcom::kBreakOn : realcom::kBreakOff);
  RaiseOnBreak(on);
}

void TBridgeAX::OnPortRING(bool on) {
  ring_ = on;
  RaiseOnRING(on);
}

// ---- end of the bridge

bool TBridgeAX::Delete(bool keep_serial_port) {
  attached_ = false;
  End(keep_serial_port ? "the bridge was replaced" : "the bridge was deleted");
  if (keep_serial_port) {
    // The port and its control stay for the next bridge of this name.
    port_->Unsubscribe(subscription_);
    return true;
  }
  const bool gone = bus_->Remove(port_name_);
  port_->Unsubscribe(subscription_);
  return gone;
}

void TBridgeAX::Terminate() {
  static constexpr const char* kReason = "the service stopped";
  End(kReason);
  // The port goes with the service: nothing its application writes from now on
  // is taken in, and what it wrote that the bridge did not take is on record.
  if (!port_) return;
  try {
    if (const size_t unread = port_->HangUp(); unread > 0)
      AddLogMessage("OnRxChar", "LostData",
                    fmt::format("{} bytes the application wrote to port {} were not sent: {}.", unread, port_name_,
                                kReason));
  } catch (const std::exception& e) {
    AddLogMessage("TBridgeAX.Terminate", "Error", e.what());
  }
}

void TBridgeAX::End(const char* reason) {
  try {
    TerminateBridge(reason);
  } catch (const std::exception& e) {
    AddLogMessage("TBridgeAX.Terminate", "Error", e.what());
  }
}

}  // namespace pv
