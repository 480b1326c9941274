#include "SystemdUnit.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "BridgeService.h"

extern char** environ;

namespace pv {
namespace {

// systemd splits ExecStart at blanks and takes quotes; quote what needs it.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"'\\$%;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // specifier escape
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UnitFileName() { return std::string(kServiceName) + ".service"; }

std::string UnitText(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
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

SystemctlRunner RealSystemctl() {
  return [](const std::vector<std::string>& args) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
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
  const auto file = unit_dir / UnitFileName();
  const auto temp = unit_dir / (UnitFileName() + ".new");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  std::filesystem::permissions(temp, std::filesystem::perms(0644));
  std::filesystem::rename(temp, file);
  if (!systemctl) return;
  if (!systemctl({"daemon-reload"}) || !systemctl({"enable", UnitFileName()}))
    throw std::runtime_error("systemctl could not enable " + UnitFileName());
}

void UninstallUnit(const std::filesystem::path& unit_dir, const SystemctlRunner& systemctl) {
  const auto file = unit_dir / UnitFileName();
  if (systemctl && std::filesystem::exists(file)) systemctl({"disable", "--now", UnitFileName()});
  std::filesystem::remove(file);
  if (systemctl) systemctl({"daemon-reload"});
}

}  // namespace pv
