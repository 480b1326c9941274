// The real executable on a data folder of its own: a saved bridge to a fake
// device server comes up as a virtual port that carries data, SIGTERM stops the
// service in order, and the next start brings the same bridge back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Database.h"
#include "FakeDeviceServer.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

extern char** environ;

namespace pv {
namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class RunningService {
 public:
  RunningService(const std::filesystem::path& data, const std::filesystem::path& ports, const std::string& output) {
    std::vector<std::string> words{PORTVANE_BINARY, "--data-dir=" + data.string(), "--port-dir=" + ports.string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20));
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
};

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PortvaneSmokeTest, SavedBridgeComesUpCarriesDataAndComesBackAfterRestart) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  std::filesystem::create_directories(data);
  const std::string output = (dir.Path() / "portvane.out").string();
  pv::testing::FakeDeviceServer device;
  {
    auto cfg = storage::MakeConfigDatabase(data);
    const Json bridge{{"PortName", "COM7"},
                      {"PortEnable", "True"},
                      {"WorkMode", "TCPClient"},
                      {"StrictBaudrate", "False"},
                      {"TCPClients", Json::array({Json{{"Host", device.Host()},
                                                       {"Port", std::to_string(device.Port())},
                                                       {"BoundIP", ""},
                                                 {"RealCom", "False"}}})}};
    storage::SaveBridge(*cfg, "COM7", true, bridge.dump());
    storage::WriteConfigs(*cfg, "BridgeService", Json{{"ServicePort", FreeTcpPort()}}.dump());
  }
  const auto link = ports / "COM7";

  for (size_t run = 1; run <= 2; ++run) {
    RunningService service(data, ports, output);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(20)))
        << "run " << run << ": no port\n"
        << ReadFile(output);
    ASSERT_TRUE(device.WaitForAccepts(run, std::chrono::seconds(20))) << "run " << run << "\n" << ReadFile(output);

    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    device.ClearReceived();
    const std::string hello = "hello " + std::to_string(run);
    // The bridge forwards only once it has seen the application open the port.
    ASSERT_TRUE(WaitUntil([&] {
      if (write(fd, hello.data(), hello.size()) < 0) return false;
      return device.WaitForReceivedSize(hello.size(), std::chrono::milliseconds(200));
    })) << ReadFile(output);
    close(fd);

    EXPECT_EQ(service.Terminate(), 0) << ReadFile(output);
    EXPECT_TRUE(device.WaitForNoConnection()) << "the stop closes the bridge's connection";
  }

  auto log = storage::MakeLogDatabase(data);
  const auto stops = log->Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE ?1",
                                {std::string("%\"Event\":\"DDServiceStop\"%")});
  EXPECT_EQ(stops.front().Integer("n"), 2) << "each stop's last record is stored";
  const std::string text = ReadFile(output);
  EXPECT_NE(text.find("Start, Used: "), std::string::npos) << text;
  EXPECT_NE(text.find("Stop"), std::string::npos);
}

}  // namespace
}  // namespace pv
