// Text conversions of the connection settings, which the service sends as texts.
#pragma once

#include <string>
#include <string_view>
#include "pv/TextFunc.h"

namespace pv::portlink {

// "True"/"False" in any letter case, or a number (0 is false). Throws
// std::invalid_argument "'x' is not a valid boolean value" for anything else.
bool StrToBool(const std::string& text);
bool StrToBoolDef(const std::string& text, bool def);
// A decimal integer (blanks around it allowed). Throws std::invalid_argument
// "'x' is not a valid integer value".
int StrToInt(const std::string& text);
int StrToIntDef(const std::string& text, int def);
long long StrToInt64Def(const std::string& text, long long def);

}  // namespace pv::portlink
