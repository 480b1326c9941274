// INSTALL and UNINSTALL: the systemd unit that runs the service in the foreground,
// and the language files that INSTALL puts in the data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pv {

inline constexpr const char* kUnitDirectory = "/etc/systemd/system";

// The unit is named after the service, so that the service-control scripts and
// the management client reach it by the service name.
std::string UnitFileName();  // "BridgeService.service"

// The unit text: runs `program` SILENT with `arguments` (data and port folders),
// stopped with SIGTERM.
std::string UnitText(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Runs systemctl with the arguments; false when it failed. Tests replace it.
using SystemctlRunner = std::function<bool(const std::vector<std::string>& args)>;
SystemctlRunner RealSystemctl();
// True where systemd runs (/run/systemd/system exists).
bool SystemdRuns();

// Writes the unit (mode 0644) and enables it. Throws with the reason.
void InstallUnit(const std::filesystem::path& unit_dir, const std::string& text, const SystemctlRunner& systemctl);
// Disables and removes the unit; a unit that is not there is no failure.
void UninstallUnit(const std::filesystem::path& unit_dir, const SystemctlRunner& systemctl);

// A module whose language files INSTALL copies: "Languages/<locale id>/<stem>.txt"
// below `folder`, where the build and `cmake --install` put them.
struct LanguageSource {
  std::filesystem::path folder;
  std::string stem;
};
// The service program and the two libraries it loads, from where they were loaded.
std::vector<LanguageSource> ServiceLanguageSources();
// Copies the files of every language of the list that the sources have into the data
// folder's "Languages/<locale id>/", where the modules look first; an older copy is
// replaced. Returns the files now in the data folder. Throws with the reason.
std::vector<std::filesystem::path> InstallLanguageFiles(const std::vector<LanguageSource>& sources,
                                                        const std::filesystem::path& data);

}  // namespace pv
