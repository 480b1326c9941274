// The service's messages and English file; the real service answering in the
// language that Lang.ini names; INSTALL of an installed copy putting the language
// files in the data folder and choosing the language once; the same choice made
// by scripts/run.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Database.h"
#include "FakeDeviceServer.h"
#include "LanguageTestSupport.h"
#include "PortvaneProcess.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "ServiceTexts.h"
#include "pv/RpcClient.h"

namespace pv {

// Hands the service's texts to the shared language file tests, then checks the built programs from
// outside: console output, RPC refusals and written files. TextsOfAService puts Lang.ini and the
// configured port in the data folder before it starts the service. A HeldPort keeps that port
// busy, so the service reports another one, which ManagementPort reads from the console for the
// RPC client. The install tests go through RunProgram with an environment stated in full, which
// keeps the locale of the machine out of the result, and leave INSTALL out where systemd runs.
void RegisterDeliverableMessages() { RegisterServiceTexts(); }

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

// Binary mode keeps the "\r\n" that the expected texts contain. A file that cannot be opened gives
// "", so a check for a missing file needs fs::exists.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders, so it works before the service has made its data folder. The stream
// is a temporary that closes at the end of the statement: the file is complete before a child
// process reads it.
void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A TCP port that the test holds: listening on every address, so that the
// service finds it in use.
class HeldPort {
 public:
  HeldPort() {
    // Close-on-exec keeps the listening socket out of the service that is started while the port
    // is held.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind takes a free one. getsockname then writes the chosen number into
    // the same structure in network byte order, hence ntohs below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Switches and port numbers are passed as texts. Leaving out "WorkMode" provokes the refusal for a
// missing parameter; the device's real address lets a complete bridge forward bytes to it.
Json BridgeConfig(const std::string& name, const pv::testing::FakeDeviceServer& device, bool with_work_mode) {
  Json bridge{{"PortName", name},
              {"PortEnable", "True"},
              {"StrictBaudrate", "False"},
              {"TCPClients", Json::array({Json{{"Host", device.Host()},
                                               {"Port", std::to_string(device.Port())},
                                               {"BoundIP", ""},
                                               {"RealCom", "False"}}})}};
  if (with_work_mode) bridge["WorkMode"] = "TCPClient";
  return bridge;
}

// The management port that the started service reports.
int ManagementPort(const pv::testing::PortvaneProcess& service) {
  static const std::regex line("management port ([0-9]+)");
  std::smatch match;
  WaitUntil([&] {
    const std::string output = service.Output();
    return std::regex_search(output, match, line);
  }, std::chrono::seconds(20));
  // Searched again in a text that outlives the lambda: a match points into the string it was found
  // in, and the lambda's own copy is gone by now. The result is 0 when no such line came within 20
  // seconds.
  const std::string output = service.Output();
  return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

// The message of a refused server method, "" when it was not refused.
std::string Refusal(protocol::RpcClient& client, const std::string& method, const Json& arg) {
  try {
    // Only a failure reported as RpcFailure becomes a text; another exception passes through and
    // fails the test.
    client.CallServerMethod(method, arg.dump());
  } catch (const protocol::RpcFailure& failure) {
    return failure.what();
  }
  return "";
}

// TextsOfAService returns early when a step fails, and the fields not yet filled stay empty, so
// the comparisons in the test fail as well.
struct ServiceTexts {
  int held_port = 0;   // the configured management port, which the test held
  std::string output;  // the service's console
  std::string missing_work_mode;
  std::string port_in_use;  // of COM7, which the test held open
};

// The service started on a data folder with `lang_ini` (nothing when empty), whose
// management port the test holds, refusing two bridges.
ServiceTexts TextsOfAService(const std::string& lang_ini) {
  // Declared before the service, so that the folder is removed only after the service object is
  // gone.
  TempDir dir;
  const fs::path data = dir.Path() / "data";
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, dir.Path() / "ports");
  if (!lang_ini.empty()) WriteFile(data / "Lang.ini", lang_ini);
  HeldPort held;
  // The held port becomes the configured one before the start, which makes the service print its
  // translated line about a port in use.
  storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", Json{{"ServicePort", held.Port()}}.dump());
  pv::testing::FakeDeviceServer device;
  service.Start();
  ServiceTexts texts;
  texts.held_port = held.Port();
  const int port = ManagementPort(service);
  EXPECT_NE(port, 0) << service.Output();
  if (port == 0) return texts;

  protocol::RpcClient client;
  client.Open("127.0.0.1", static_cast<uint16_t>(port), service.Secret(), Json());
  texts.missing_work_mode = Refusal(client, "CreateBridge", BridgeConfig("COM8", device, false));
  EXPECT_EQ(Refusal(client, "CreateBridge", BridgeConfig("COM7", device, true)), "");
  // O_NOCTTY keeps the port from becoming the controlling terminal of the test. The descriptor
  // stays open until the second request for COM7 has been refused, since that refusal depends on
  // it.
  const int fd = open((service.PortDir() / "COM7").c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd < 0) return texts;
  // The bridge forwards only once it has seen the application open the port.
  EXPECT_TRUE(WaitUntil([&] {
    // Each round writes one more byte and waits up to 200 ms. Bytes of earlier rounds may be lost;
    // one that reaches the device is enough.
    return write(fd, "x", 1) == 1 && device.WaitForReceivedSize(1, std::chrono::milliseconds(200));
  }, std::chrono::seconds(20))) << service.Output();
  texts.port_in_use = Refusal(client, "CreateBridge", BridgeConfig("COM7", device, true));
  close(fd);
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
  texts.output = service.Output();
  return texts;
}

TEST(ServiceLanguageTest, TheServiceAnswersInTheLanguageThatLangIniNames) {
  // The test process itself opens COM7, so the refusal has to name this test's own executable.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* lang_ini;
    const char* port_occupied;  // %d: the held port
    const char* missing_work_mode;
    std::string port_in_use;
  } cases[] = {
      {"", "端口\"%d\"已被其他程序占用", "缺少工作模式参数.",
       "虚拟串口 \"COM7\" 已在使用中 \"" + program + "\", 不能更改."},
      {"[Language]\r\nIndex=1\r\n", "Port \"%d\" is already in use by another program.",
       "The \"WorkMode\" parameter is missing.",
       "The virtual port \"COM7\" is in use by \"" + program + "\" and cannot be changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.lang_ini ? c.lang_ini : "no Lang.ini");
    const ServiceTexts texts = TextsOfAService(c.lang_ini);
    std::string port_occupied = c.port_occupied;
    // With 40000 as the held port, "Port \"%d\" is already" becomes "Port \"40000\" is already";
    // the 2 is the length of "%d".
    port_occupied.replace(port_occupied.find("%d"), 2, std::to_string(texts.held_port));
    // The added line break lets the first line of the output match too, and the breaks on both
    // sides demand a whole line, not a part of a longer one.
    EXPECT_NE(("\n" + texts.output).find("\n" + port_occupied + "\n"), std::string::npos) << texts.output;
    EXPECT_EQ(texts.missing_work_mode, c.missing_work_mode);
    EXPECT_EQ(texts.port_in_use, c.port_in_use);
  }
}

// Runs `words` with exactly `environment`; the exit code and what it wrote.
std::pair<int, std::string> RunProgram(std::vector<std::string> words, std::vector<std::string> environment,
                                const fs::path& output) {
  // execve wants arrays of writable char pointers ending in a null pointer. They point into the
  // by-value parameters, which live until the function returns, and are built before the fork.
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The descriptor closes itself on execve while its copies on 1 and 2 stay open. Output goes to
    // a file, so the child cannot block on a full pipe while the parent waits.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    // No search through PATH takes place: the first word must be a path. The next line is reached
    // only when the program could not be started, and _exit leaves the test's exit handlers and
    // buffers alone.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no exit code equals.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(output)};
}

const std::string kPath = "PATH=/usr/local/bin:/usr/bin:/bin";
const std::string kEnglish = "[Language]\r\nIndex=1\r\n";

// This folder exists when systemd is the running init system, not merely installed.
bool SystemdRunsHere() { return fs::exists("/run/systemd/system"); }

// INSTALL of the built program into a unit folder of the test's own.
std::vector<std::string> Install(const fs::path& program, const fs::path& dir, const fs::path& data) {
  fs::create_directories(dir / "units");
  return {program.string(), "INSTALL", "--unit-dir=" + (dir / "units").string(), "--data-dir=" + data.string()};
}

// The cases fix the order LC_ALL, LC_MESSAGES, LANG. LC_ALL=C wins over a Chinese LANG and gives
// English; an empty LC_ALL counts as unset, so zh_TW in LC_MESSAGES decides and no file is
// written. An existing Lang.ini stays byte for byte, even one that holds only a comment.
TEST(ServiceLanguageTest, InstallAndRunShChooseEnglishOnceUnlessTheLocaleIsChinese) {
  struct Case {
    std::vector<std::string> locale;
    const char* before;  // Lang.ini before, nullptr: none
    const char* after;   // nullptr: none
  } cases[] = {
      {{}, nullptr, kEnglish.c_str()},
      {{"LANG=en_US.UTF-8"}, nullptr, kEnglish.c_str()},
      {{"LANG=zh_CN.UTF-8"}, nullptr, nullptr},
      {{"LC_ALL=C", "LANG=zh_CN.UTF-8"}, nullptr, kEnglish.c_str()},
      {{"LC_ALL=", "LC_MESSAGES=zh_TW.UTF-8", "LANG=en_US.UTF-8"}, nullptr, nullptr},
      {{"LANG=en_US.UTF-8"}, "[Language]\nIndex=-1\n", "[Language]\nIndex=-1\n"},
      {{"LANG=de_DE.UTF-8"}, "; chosen by hand\n", "; chosen by hand\n"},
  };
  const std::string script = std::string(PV_SOURCE_DIR) + "/scripts/choose-language.sh";
  for (const Case& c : cases) {
    std::string name;
    for (const auto& v : c.locale) name += v + " ";
    for (const bool install : {false, true}) {
      SCOPED_TRACE((install ? "INSTALL with " : "choose-language.sh with ") + name +
                   (c.before ? "and a Lang.ini" : "and no Lang.ini"));
      // Skips just the INSTALL half; the script is still checked for this locale.
      if (install && SystemdRunsHere()) continue;  // INSTALL would enable the unit in systemd
      TempDir dir;
      const fs::path data = dir.Path() / "data";
      fs::create_directories(data);
      if (c.before) WriteFile(data / "Lang.ini", c.before);
      std::vector<std::string> environment = c.locale;
      environment.push_back(kPath);
      const auto [code, output] = RunProgram(install ? Install(PORTVANE_BINARY, dir.Path(), data)
                                              : std::vector<std::string>{"/bin/bash", script, data.string()},
                                      environment, dir.Path() / "out.txt");
      ASSERT_EQ(code, 0) << output;
      if (c.after) {
        EXPECT_EQ(ReadFile(data / "Lang.ini"), c.after) << output;
      } else {
        // For a Chinese locale no file at all is expected, as the service answers in Chinese
        // without one.
        EXPECT_FALSE(fs::exists(data / "Lang.ini")) << output;
      }
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("Lang.ini.")) left.push_back(entry.path());
      EXPECT_TRUE(left.empty()) << "a temporary file is left: " << left.front();
    }
  }
}

// `cmake --install` puts each file beside its program or library; INSTALL of that
// copy puts the service's and its libraries' files in the data folder, replacing an
// older copy; the installed service then speaks English.
TEST(ServiceLanguageTest, AnInstalledServiceGetsItsLanguageFilesAndSpeaksEnglish) {
  if (SystemdRunsHere()) GTEST_SKIP() << "INSTALL would enable the unit in systemd";
  TempDir dir;
  const fs::path prefix = dir.Path() / "prefix";
  const fs::path libdir = prefix / PV_INSTALL_LIBDIR;
  const auto [installed, install_output] =
      RunProgram({PV_CMAKE, "--install", PV_BINARY_DIR, "--prefix", prefix.string()}, {kPath}, dir.Path() / "out.txt");
  ASSERT_EQ(installed, 0) << install_output;
  const fs::path sources = fs::path(PV_SOURCE_DIR) / "languages" / "1033";
  const std::pair<fs::path, const char*> placed[] = {{prefix / "bin", "portvane"},
                                                     {libdir, "libportlink"},
                                                     {libdir, "libscoutcmd"},
                                                     {libdir, "libportdeck"}};
  for (const auto& [folder, stem] : placed) {
    const fs::path file = folder / "Languages" / "1033" / (std::string(stem) + ".txt");
    EXPECT_EQ(ReadFile(file), ReadFile(sources / (std::string(stem) + ".txt"))) << file;
  }

  const fs::path data = dir.Path() / "data";
  // Different content placed beforehand shows that INSTALL overwrites a file, not just fills a
  // gap.
  WriteFile(data / "Languages" / "1033" / "portvane.txt", "CODE.FUNC.CONST.Copyright=an older copy\n");
  const auto [code, output] = RunProgram(Install(prefix / "bin" / "portvane", dir.Path(), data),
                                  {kPath, "LANG=en_US.UTF-8", "LD_LIBRARY_PATH=" + libdir.string()},
                                  dir.Path() / "out.txt");
  ASSERT_EQ(code, 0) << output;
  for (const char* stem : {"portvane", "libportlink", "libscoutcmd"}) {
    const std::string file = std::string(stem) + ".txt";
    EXPECT_EQ(ReadFile(data / "Languages" / "1033" / file), ReadFile(sources / file)) << file << "\n" << output;
  }
  EXPECT_EQ(ReadFile(data / "Lang.ini"), kEnglish) << output;

  HeldPort held;
  storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", Json{{"ServicePort", held.Port()}}.dump());
  // The started service inherits the variable from this process; it is removed right after the
  // start so that it does not reach later children.
  setenv("LD_LIBRARY_PATH", libdir.c_str(), 1);
  pv::testing::PortvaneProcess service(prefix / "bin" / "portvane", data, dir.Path() / "ports");
  service.Start();
  unsetenv("LD_LIBRARY_PATH");
  // Waiting for the reported port comes first, as the console may not hold the line about the busy
  // port before that.
  EXPECT_NE(ManagementPort(service), 0) << service.Output();
  const std::string line = "Port \"" + std::to_string(held.Port()) + "\" is already in use by another program.\n";
  EXPECT_NE(service.Output().find(line), std::string::npos) << service.Output();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
}

}  // namespace
}  // namespace pv
