// Text comparison shared by every deliverable.
#pragma once

#include <string_view>

namespace pv {

// Equal when ASCII letter case is ignored; every other byte compares as it is
// (names, keys and addresses of the system are ASCII, so no locale comes in).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace pv
