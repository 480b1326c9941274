// Kept for code written before the Foundation's GUID texts existed: use
// TGUIDFunc::GetGUID() (pv/ByteFunc.h) directly; this header goes away.
#pragma once

#include <string>

#include "pv/ByteFunc.h"

namespace pv {
inline std::string NewGuidText() { return TGUIDFunc::GetGUID(); }
}  // namespace pv
