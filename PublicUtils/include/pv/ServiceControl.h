// Starting, stopping and restarting a system service through script files with
// systemctl lines in the data folder, run detached so that a service can restart
// itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pv/JSONFunc.h"

namespace pv {

// Starts a script file and does not wait for it.
class IScriptRunner {
 public:
  virtual ~IScriptRunner() = default;
  // Throws std::runtime_error when the script cannot be started.
  virtual void Run(const std::string& script_path) = 0;
};

// Runs "/bin/sh <script>" in a process of its own session, detached from the
// caller (double fork), with no descriptor of the caller but /dev/null as its
// standard files. Under systemd the script runs as a transient unit through
// systemd-run instead, outside the caller's control group, so that stopping the
// calling service does not end it.
class TDetachedScriptRunner : public IScriptRunner {
 public:
  void Run(const std::string& script_path) override;
  // The program and arguments that run the script; `script_arg` is what the shell
  // is given (the path, or the descriptor that pins the written content).
  static std::vector<std::string> Command(const std::string& script_path, const std::string& script_arg,
                                          bool under_systemd);
  static bool UnderSystemd();
};

class TServiceControl {
 public:
  static constexpr std::string_view kStartScript = "StartService.bat";
  static constexpr std::string_view kStopScript = "StopService.bat";
  static constexpr std::string_view kRestartScript = "RestartService.bat";

  // Each takes an object whose "ServiceName" names the unit. The script file in the
  // data folder is written to hold exactly the named service's lines and then run.
  // Throws std::invalid_argument for a missing or invalid name and
  // std::runtime_error when the file cannot be written or the script started.
  static void StartService(const Json& arg);
  static void StopService(const Json& arg);
  static void RestartService(const Json& arg);

  // Letters, digits and "-_.@", not starting with '-', at most 255 characters.
  static bool IsValidServiceName(std::string_view name);
  // The runner to use; nullptr restores the detached runner.
  static void SetRunner(std::shared_ptr<IScriptRunner> runner);
};

}  // namespace pv
