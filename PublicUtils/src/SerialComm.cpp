/*
 * Lists the serial ports that the tty class folder shows to have a driver, adds the names an
 * optional provider reports, and sorts the result. A port is looked up by building that list anew
 * and comparing names without regard to ASCII case. The folder and the provider are process-wide
 * settings guarded by one mutex.
 */
#include "pv/SerialComm.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace pv {
namespace {

std::mutex g_mutex;
TSerialCommFunc::PortProvider g_provider;
std::string g_tty_folder = "/sys/class/tty";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// serial-core registers a port for every possible UART; those it found no chip for
// report type 0 (unknown) and cannot be opened.
bool IsUnknownSerialCorePort(const std::filesystem::path& device) {
  std::ifstream type(device / "type");
  int value = -1;
  // A device without a readable type file fails the extraction and so stays in the list.
  return type >> value && value == 0;
}

std::vector<std::string> TtyDevicesWithDriver(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code exists_ec;
    if (!std::filesystem::exists(entry.path() / "device" / "driver", exists_ec)) continue;
    if (IsUnknownSerialCorePort(entry.path())) continue;
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

int TSerialPortNameComparer::Compare(std::string_view left, std::string_view right) {
  // Length decides first, so numbers sort by value: ttyS2 (5 characters) comes before ttyS10 (6),
  // which plain text order would reverse.
  if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  for (size_t i = 0; i < left.size(); ++i) {
    const auto l = static_cast<unsigned char>(Lower(left[i]));
    const auto r = static_cast<unsigned char>(Lower(right[i]));
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

void TSerialCommFunc::GetCommList(std::vector<std::string>* list) {
  if (!list) throw std::invalid_argument("List Unassigned.");
  std::string folder;
  PortProvider provider;
  {
    // Both settings are copied so that the provider runs without g_mutex; one that calls
    // SetPortProvider would otherwise deadlock.
    std::lock_guard lock(g_mutex);
    folder = g_tty_folder;
    provider = g_provider;
  }
  std::vector<std::string> names = TtyDevicesWithDriver(folder);
  if (provider) {
    auto extra = provider();
    names.insert(names.end(), extra.begin(), extra.end());
  }
  std::stable_sort(names.begin(), names.end(), TSerialPortNameComparer());
  *list = std::move(names);
}

std::vector<std::string> TSerialCommFunc::GetCommList() {
  std::vector<std::string> list;
  GetCommList(&list);
  return list;
}

bool TSerialCommFunc::ExistsComm(std::string_view port_name) {
  const auto list = GetCommList();
  return std::any_of(list.begin(), list.end(), [&](const std::string& name) {
    return TSerialPortNameComparer::Compare(name, port_name) == 0;
  });
}

void TSerialCommFunc::SetPortProvider(PortProvider provider) {
  std::lock_guard lock(g_mutex);
  g_provider = std::move(provider);
}

void TSerialCommFunc::SetTtyClassFolder(std::string folder) {
  std::lock_guard lock(g_mutex);
  g_tty_folder = std::move(folder);
}

}  // namespace pv
