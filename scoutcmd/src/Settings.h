// The library's settings file: "<library name>.ini" ("libscoutcmd.ini") in the data
// folder, or beside the library when the data folder has none; section [UDP].
#pragma once

#include <string>

namespace pv::scout {

// Path of the settings file of the library that holds this code.
std::string SettingsFilePath();

// The Boolean `key` of `section` in the INI file at `path`; `def` when the file,
// the section or the key is missing or the value is not a Boolean ("1", "0",
// "true", "false", "yes", "no", "on", "off", any letter case; other integers
// count as true).
bool ReadIniBool(const std::string& path, const std::string& section, const std::string& key, bool def);

}  // namespace pv::scout
