// The bridge's side of the RealCom framing: escaping, unescaping with the
// device's reports applied to the port, and the line-setting commands.
#include "EngineText.h"
#include "pv/BridgeUtils.h"
#include "pv/RealCom.h"

namespace pv {
namespace {

// Maps by name, so the two enums need not share a numbering; None and a value outside the
// enumerators both end at the final return.
realcom::Parity ToRealCom(TBridgeParity parity) {
  switch (parity) {
    case TBridgeParity::Odd: return realcom::Parity::Odd;
    case TBridgeParity::Even: return realcom::Parity::Even;
    case TBridgeParity::Mark: return realcom::Parity::Mark;
    case TBridgeParity::Space: return realcom::Parity::Space;
    case TBridgeParity::None: break;
  }
  return realcom::Parity::None;
}

TBridgeParity FromRealCom(realcom::Parity parity) {
  switch (parity) {
    case realcom::Parity::Odd: return TBridgeParity::Odd;
    case realcom::Parity::Even: return TBridgeParity::Even;
    case realcom::Parity::Mark: return TBridgeParity::Mark;
    case realcom::Parity::Space: return TBridgeParity::Space;
    case realcom::Parity::None: break;
  }
  return TBridgeParity::None;
}

}  // namespace

TBytes TBridge::PackageData(std::span<const uint8_t> data, TBridgeDataType type) {
  // Only data is escaped. A command already starts with its own escape byte, which has to reach
  // the device as it is, so vtRealComCMD takes the plain copy below although UnpackageData
  // unescapes both types.
  if (type == TBridgeDataType::vtRealComData) return realcom::Escape(data);
  return TBytes(data.begin(), data.end());
}

TBytes TBridge::UnpackageData(std::span<const uint8_t> data, TBridgeDataType type) {
  if (type != TBridgeDataType::vtRealComData && type != TBridgeDataType::vtRealComCMD)
    return TBytes(data.begin(), data.end());
  // Reports are applied on this (the receive) thread in stream order: the port
  // control is safe from any thread, and a hop to the main loop here could
  // deadlock with a bridge being freed there.
  return realcom::Unescape(data, [this](uint8_t code) { ApplyRealComCommand(code); });
}

// Tries the code against each group of reports in turn; the first match sets that one value on the
// port and returns. A code that belongs to no group changes nothing.
void TBridge::ApplyRealComCommand(uint8_t code) {
  if (auto bits = realcom::DataBitsOfReport(code)) return SetDatabits(*bits);
  if (auto parity = realcom::ParityOfReport(code)) return SetParity(FromRealCom(*parity));
  // The cast relies on both stop-bit enums having the same numbering, unlike parity, which is
  // mapped by name.
  if (auto stop = realcom::StopBitsOfReport(code)) return SetStopBits(static_cast<TBridgeStopBits>(*stop));
  if (auto baud = realcom::BaudRateOfReport(code)) return SetBaudrate(*baud);
  if (auto line = realcom::LineOfReport(code)) {
    switch (line->line) {
      case realcom::Line::CTS: return SetCTS(line->on);
      case realcom::Line::DSR: return SetDSR(line->on);
      case realcom::Line::DCD: return SetDCD(line->on);
      case realcom::Line::Ring: return SetRing(line->on);
      case realcom::Line::Break: return SetCtrlBreak(line->on);
    }
  }
}

void TBridge::SendRealComCommand(uint8_t code) { QueueSetCommand(code, false); }

void TBridge::SendRealComSetting(uint8_t code) { QueueSetCommand(code, true); }

// Shared path of both senders; a code that is not a set code is dropped before it is recorded or
// queued. With among_data the setting enters the queue of the port's data and keeps its place
// between the bytes before and after it. Without it the command goes to a separate queue and has
// no fixed order against the data.
void TBridge::QueueSetCommand(uint8_t code, bool among_data) {
  if (!realcom::IsSetCode(code)) return;
  const TBytes command{realcom::kEscape, code};
  if (GetMonitoring()) AddMonitorMessage("SetRealCom", "Command", engine::HexText(command), "BridgeMonitoring");
  if (among_data) {
    TBridgeTransData setting;
    setting.Datetime = SteadyClock::now();
    // The item carries the bare code, not the escaped pair.
    setting.Setting = code;
    rx_char_queue_.Push(std::move(setting));
  } else {
    command_send_queue_.Push(command);
  }
  RaiseOnRxChar(command, 2);
}

// Queries always take the command queue, and unlike set commands they leave no monitoring record.
void TBridge::SendRealComQuery(uint8_t code) {
  if (!realcom::IsQueryCode(code)) return;
  const TBytes command{realcom::kEscape, code};
  command_send_queue_.Push(command);
  RaiseOnRxChar(command, 2);
}

void TBridge::GetRealCom() {
  SendRealComQuery(realcom::kQueryAll);
  SendRealComQuery(realcom::kQuerySecond);
}

// Queues the port's whole line state, one command per value, so a device that has just connected
// can be brought in line with it. A value with no code of its own is replaced by a fixed fallback
// code, so each setting still sends something.
void TBridge::SetRealCom() {
  SendRealComCommand(realcom::BaudRateCode(GetBaudrate()).value_or(realcom::kBaud300 + 9));
  SendRealComCommand(realcom::DataBitsCode(GetDatabits()).value_or(realcom::kDataBits5 + 3));
  const auto parity = static_cast<int>(GetParity());
  SendRealComCommand(parity >= 0 && parity <= 4 ? realcom::ParityCode(ToRealCom(GetParity())) : realcom::kParityNone);
  // Checked as a number because the cast below trusts the value: 2 is passed on, while 3 or -1
  // sends kStopBits1.
  const auto stop = static_cast<int>(GetStopBits());
  SendRealComCommand(stop >= 0 && stop <= 2 ? realcom::StopBitsCode(static_cast<realcom::StopBits>(stop))
                                            : realcom::kStopBits1);
  SendRealComCommand(GetRts() ? realcom::kRtsOn : realcom::kRtsOff);
  SendRealComCommand(GetDtr() ? realcom::kDtrOn : realcom::kDtrOff);
  SendRealComCommand(GetCtrlBreak() ? realcom::kBreakOn : realcom::kBreakOff);
}

}  // namespace pv
