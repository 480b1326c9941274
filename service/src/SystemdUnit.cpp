/*
 * Installs and removes the service's systemd unit and copies its language files into the data
 * folder. UnitText builds the unit's text, InstallUnit writes and enables it, and UninstallUnit
 * undoes that. Both reach systemctl through a runner passed in, so an empty runner limits them to
 * the file. The language files are looked for beside the program and beside the two loaded
 * libraries.
 */
#include "SystemdUnit.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "BridgeService.h"
#include "portlink.h"
#include "pv/Base.h"
#include "pv/OwnFiles.h"
#include "pv/Translate.h"
#include "scoutcmd.h"

extern char** environ;

namespace pv {
namespace {

// systemd splits ExecStart at blanks and takes quotes; quote what needs it.
std::string Quoted(const std::string& word) {
  // An empty word is quoted too, or it would vanish from the command line. For example, a"b%
  // becomes "a\"b%%", while /usr/bin/x stays as it is.
  if (!word.empty() && word.find_first_of(" \t\"'\\$%;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // specifier escape
    out += c;
  }
  return out + "\"";
}

// The library that holds `symbol`, as its language files are named: "libportlink"
// for ".../libportlink.so.0".
LanguageSource LibrarySource(const void* symbol) {
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) throw std::runtime_error("cannot find a loaded library");
  // Resolves symbolic links, so the folder is that of the real library file. The stem then ends at
  // the first dot, which drops the version suffix as well.
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname);
  const std::string name = file.filename().string();
  return {file.parent_path(), name.substr(0, name.find('.'))};
}

// Copies under a temporary name and renames, so that a module never reads half a file.
void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from.string());
  WriteFileAtomically(to, std::string(std::istreambuf_iterator<char>(in), {}), 0644);
}

}  // namespace

std::string UnitFileName() { return std::string(kServiceName) + ".service"; }

std::string UnitText(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // SILENT comes first, ahead of the caller's arguments: /opt/x with the argument "a b" gives
  // /opt/x SILENT "a b".
  std::string exec = Quoted(program.string()) + " SILENT";
  for (const auto& arg : arguments) exec += " " + Quoted(arg);
  return std::string("[Unit]\n") + "Description=" + kServiceDisplayName +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=100\n"
         "Restart=on-failure\n"
         "UMask=0027\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool SystemdRuns() { return std::filesystem::is_directory("/run/systemd/system"); }

// The runner blocks until systemctl ends. It gives true only for a normal exit with status 0; a
// failed start, a failed wait or death by a signal gives false.
SystemctlRunner RealSystemctl() {
  return [](const std::vector<std::string>& args) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of `words`, which must stay unchanged until the spawn;
    // the list has to end with a null.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
}

void InstallUnit(const std::filesystem::path& unit_dir, const std::string& text, const SystemctlRunner& systemctl) {
  WriteFileAtomically(unit_dir / UnitFileName(), text, 0644);
  if (!systemctl) return;
  // The reload comes first so that systemd knows the new file; if it fails, enable is not tried.
  // The unit file stays in place when this throws. Enabling does not start the service.
  if (!systemctl({"daemon-reload"}) || !systemctl({"enable", UnitFileName()}))
    throw std::runtime_error("systemctl could not enable " + UnitFileName());
}

std::vector<LanguageSource> ServiceLanguageSources() {
  return {{GetAppPath(), "portvane"},
          LibrarySource(reinterpret_cast<const void*>(&InitPortlinkParams)),
          LibrarySource(reinterpret_cast<const void*>(&InitScoutcmd))};
}

std::vector<std::filesystem::path> InstallLanguageFiles(const std::vector<LanguageSource>& sources,
                                                        const std::filesystem::path& data) {
  std::vector<std::filesystem::path> written;
  for (const auto& language : TTranslate::kLanguages) {
    const auto relative = std::filesystem::path("Languages") / language.folder;
    for (const auto& source : sources) {
      const auto from = source.folder / relative / (source.stem + ".txt");
      const auto to = data / relative / (source.stem + ".txt");
      // A source without a file for this language is skipped, not an error.
      if (!std::filesystem::is_regular_file(from)) continue;
      std::filesystem::create_directories(to.parent_path());
      // The data folder may be the program's own folder: the file is in place.
      if (!std::filesystem::exists(to) || !std::filesystem::equivalent(from, to)) CopyFile(from, to);
      // Lists files that were already in place as well as those copied.
      written.push_back(to);
    }
  }
  return written;
}

void UninstallUnit(const std::filesystem::path& unit_dir, const SystemctlRunner& systemctl) {
  const auto file = unit_dir / UnitFileName();
  // Stops and disables the service while its unit file still exists, since systemctl reads the
  // links to remove from it. A failure here is ignored and the file is removed anyway.
  if (systemctl && std::filesystem::exists(file)) systemctl({"disable", "--now", UnitFileName()});
  std::filesystem::remove(file);
  // Makes systemd forget the removed unit, so it must follow the removal.
  if (systemctl) systemctl({"daemon-reload"});
}

}  // namespace pv
