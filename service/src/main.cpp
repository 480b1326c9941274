// portvane: the service executable. Without a switch it runs the service in the
// foreground (as systemd runs it) until SIGTERM or SIGINT; INSTALL and UNINSTALL
// write or remove its systemd unit; SILENT keeps the console quiet. One service
// runs per data folder (DataFolderLock.h).
//
// Options: --data-dir=<folder> (databases, language files; default: the
// program's folder, or $PORTVANE_DATA_DIR), --port-dir=<folder> (where the port
// links are made; default /dev for root, else <data folder>/ports),
// --port-group=<group> (group of the ports' device nodes), --pin-cpu=<cpu|auto>
// (runs the main loop on that CPU, "auto" on the one the service starts on, and
// the threads started later on the CPUs sharing its cache or core; default: the
// scheduler places every thread), --unit-dir=<folder> (where INSTALL writes the
// unit; default /etc/systemd/system), local=<any>.
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "BridgeService.h"
#include "DataFolderLock.h"
#include "EventLog.h"
#include "ServiceStorage.h"
#include "SystemHost.h"
#include "SystemdUnit.h"
#include "pv/Base.h"
#include "pv/CpuAffinity.h"
#include "pv/MainLoop.h"
#include "pv/Translate.h"

namespace {

using namespace pv;

struct Options {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  std::string port_dir;
  std::string port_group;
  std::optional<CpuChoice> pin_cpu;
  std::string unit_dir = kUnitDirectory;
  std::string local;  // "local=..." as given, for the unit
  std::vector<std::string> unknown;
};

// A switch as the service framework took it: the word, optionally behind '/' or '-'.
bool IsSwitch(std::string arg, const char* word) {
  while (!arg.empty() && (arg[0] == '/' || arg[0] == '-') && !arg.starts_with("--")) arg.erase(0, 1);
  return strcasecmp(arg.c_str(), word) == 0;
}

std::optional<std::string> Value(const std::string& arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (const auto& arg : args) {
    if (IsSwitch(arg, "INSTALL")) o.install = true;
    else if (IsSwitch(arg, "UNINSTALL")) o.uninstall = true;
    else if (IsSwitch(arg, "SILENT")) o.silent = true;
    else if (auto v = Value(arg, "--port-dir=")) o.port_dir = *v;
    else if (auto v = Value(arg, "--port-group=")) o.port_group = *v;
    else if (auto v = Value(arg, "--pin-cpu=")) o.pin_cpu = ParseCpuChoice(*v);
    else if (auto v = Value(arg, "--unit-dir=")) o.unit_dir = *v;
    else if (arg.starts_with(kDataDirArgument)) continue;  // read by GetDataPath
    else if (strncasecmp(arg.c_str(), "local=", 6) == 0) o.local = arg;  // read by GetLocalHost
    else o.unknown.push_back(arg);
  }
  return o;
}

std::filesystem::path DataFolder() { return std::filesystem::absolute(GetDataPath()).lexically_normal(); }

std::string PortFolder(const Options& o) {
  if (!o.port_dir.empty()) return std::filesystem::absolute(o.port_dir).lexically_normal().string();
  if (geteuid() == 0) return "/dev";
  return (DataFolder() / "ports").string();
}

int Install(const Options& o) {
  std::vector<std::string> args{std::string(kDataDirArgument) + DataFolder().string()};
  if (!o.port_dir.empty()) args.push_back("--port-dir=" + PortFolder(o));
  if (!o.port_group.empty()) args.push_back("--port-group=" + o.port_group);
  // "auto" stays a word: the CPU is chosen at each start.
  if (o.pin_cpu) args.push_back("--pin-cpu=" + (o.pin_cpu->automatic ? "auto" : std::to_string(o.pin_cpu->cpu)));
  if (!o.local.empty()) args.push_back(o.local);
  const auto program = std::filesystem::canonical("/proc/self/exe");
  const bool systemd = SystemdRuns();
  // The languages first: the unit may start the service as soon as it is enabled.
  std::filesystem::create_directories(DataFolder());
  const size_t language_files = InstallLanguageFiles(ServiceLanguageSources(), DataFolder()).size();
  const bool chosen = TTranslate::ChooseLanguageOnce(TTranslate::MessagesLocale());
  InstallUnit(o.unit_dir, UnitText(program, args), systemd ? RealSystemctl() : SystemctlRunner());
  if (!o.silent) {
    std::printf("Installed %zu language files in %s\n", language_files, (DataFolder() / "Languages").c_str());
    const bool kept = !chosen && std::filesystem::exists(DataFolder() / TTranslate::kSettingsFile);
    std::printf("%s\n", chosen ? "Lang.ini: English written"
                       : kept ? "Lang.ini: kept as it was"
                              : "Lang.ini: not written, the locale is Chinese (built-in texts)");
    std::printf("Installed %s in %s%s\n", UnitFileName().c_str(), o.unit_dir.c_str(),
                systemd ? " and enabled it" : " (systemd does not run here: not enabled)");
  }
  return 0;
}

int Uninstall(const Options& o) {
  UninstallUnit(o.unit_dir, SystemdRuns() ? RealSystemctl() : SystemctlRunner());
  if (!o.silent) std::printf("Removed %s from %s\n", UnitFileName().c_str(), o.unit_dir.c_str());
  return 0;
}

// Called before any thread starts, so that every later one takes the neighbours' CPUs.
std::string PinMainLoop(const CpuChoice& choice) {
  const CpuList allowed = AllowedCpus();
  const int cpu = ResolveCpu(choice, allowed, sched_getcpu());
  const CpuList others = NeighbourCpus(cpu, allowed);
  PinCallingThread(cpu, others);
  return fmt::format("main loop on CPU {}, other threads on CPUs {}", cpu, FormatCpuList(others));
}

// `placement` says where the threads run.
int Run(const Options& o, const std::string& placement) {
  const auto data = DataFolder();
  std::filesystem::create_directories(data);
  const DataFolderLock data_folder_held(data);  // a second service stops here, having changed nothing
  const std::string ports = PortFolder(o);
  std::filesystem::create_directories(ports);

  SyslogEventLog event_log(kServiceName, !o.silent);
  MainLoop loop;
  TTranslate::LoadLanguage("portvane");

  TBridgeEnvironment env;
  std::unique_ptr<TBridgeService> service;
  int exit_code = 0;
  std::thread service_thread;
  std::thread stop_thread;

  // Start and stop run off the main thread: creating and freeing bridges waits
  // for the main loop, which must keep running meanwhile. The decision to stop
  // is taken on the main loop, once.
  asio::signal_set signals(loop.Context(), SIGTERM, SIGINT);
  bool stopping = false;
  auto begin_stop = [&](bool run_stop) {
    if (stopping) return;
    stopping = true;
    signals.cancel();
    stop_thread = std::thread([&, run_stop] {
      if (service_thread.joinable()) service_thread.join();
      if (run_stop) service->Stop();
      service.reset();  // bridges first, then the queues, while the main loop still runs
      env = {};
      loop.Stop();
    });
  };
  signals.async_wait([&](const asio::error_code& error, int) {
    if (!error) begin_stop(true);
  });

  SystemHostSettings settings{data, ports, o.port_group};
  service = std::make_unique<TBridgeService>(MakeSystemHost(settings, event_log, env));
  service_thread = std::thread([&] {
    try {
      service->Start();
      if (!o.silent) {
        IManagementProtocol* protocol = service->Protocol();
        std::printf(
            "Portvane runs: data folder %s\n  databases %s and %s\n  port folder %s\n  management port %s\n  "
            "threads: %s\n",
            data.c_str(), (data / storage::kConfigFileName).c_str(), (data / storage::kLogFileName).c_str(),
            ports.c_str(), protocol ? std::to_string(protocol->ServerPort()).c_str() : "none (not built in)",
            placement.c_str());
        std::fflush(stdout);
      }
    } catch (const std::exception& e) {
      event_log.Write(EventType::Error, fmt::format("Start failed: {}", e.what()));
      exit_code = 1;
      asio::post(loop.Context(), [&] { begin_stop(false); });
    }
  });

  loop.Run();
  // The loop ends only through the stop thread, which has joined the service thread.
  if (stop_thread.joinable()) stop_thread.join();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a MiB and more (a large request's line and texts) come straight
  // from the system and go back to it when freed. Left to itself, glibc raises
  // that threshold to the largest buffer freed so far, after which such buffers
  // stay in the heap of the session thread that used them.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  pv::SetParamList(argc, argv);
  Options options;
  std::string placement = "any CPU";
  try {
    options = ParseOptions(pv::GetParamList());
    if (options.pin_cpu && !options.install && !options.uninstall) placement = PinMainLoop(*options.pin_cpu);
  } catch (const std::invalid_argument& e) {  // the option's value
    std::fprintf(stderr, "portvane: --pin-cpu: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portvane: %s\n", e.what());
    return 1;
  }
  try {
    if (!options.unknown.empty()) {
      std::fprintf(stderr, "portvane: unknown argument \"%s\"\n", options.unknown.front().c_str());
      return 2;
    }
    if (options.install) return Install(options);
    if (options.uninstall) return Uninstall(options);
    return Run(options, placement);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portvane: %s\n", e.what());
    return 1;
  }
}
