// The real executable on a data folder of its own: a saved bridge to a fake
// device server comes up as a virtual port that carries data, SIGTERM stops the
// service in order, and the next start brings the same bridge back; a stop that
// meets clients changing the properties ends cleanly; the main loop pinned to a
// CPU, and the option refused or written into the unit.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Database.h"
#include "FakeDeviceServer.h"
#include "PortvaneProcess.h"
#include "Sanitizers.h"
#include "ServiceProcessSupport.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "pv/CpuAffinity.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

using testsupport::BridgeConfig;
using testsupport::FillLog;
using testsupport::FreeTcpPort;
using testsupport::SaveBridge;
using testsupport::ReadLine;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(PortvaneSmokeTest, SavedBridgeComesUpCarriesDataAndComesBackAfterRestart) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);  // makes the data folder
  pv::testing::FakeDeviceServer device;
  SaveBridge(data, device);
  const auto link = ports / "COM7";

  for (size_t run = 1; run <= 2; ++run) {
    service.Start();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(20)))
        << "run " << run << ": no port\n"
        << service.Output();
    ASSERT_TRUE(device.WaitForAccepts(run, std::chrono::seconds(20))) << "run " << run << "\n" << service.Output();

    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    device.ClearReceived();
    const std::string hello = "hello " + std::to_string(run);
    // The bridge forwards only once it has seen the application open the port.
    ASSERT_TRUE(WaitUntil([&] {
      if (write(fd, hello.data(), hello.size()) < 0) return false;
      return device.WaitForReceivedSize(hello.size(), std::chrono::milliseconds(200));
    })) << service.Output();
    close(fd);

    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
    EXPECT_TRUE(device.WaitForNoConnection()) << "the stop closes the bridge's connection";
  }

  auto log = storage::MakeLogDatabase(data);
  const auto stops = log->Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE ?1",
                                {std::string("%\"Event\":\"DDServiceStop\"%")});
  EXPECT_EQ(stops.front().Integer("n"), 2) << "each stop's last record is stored";
  const std::string text = service.Output();
  EXPECT_NE(text.find("Start, Used: "), std::string::npos) << text;
  EXPECT_NE(text.find("Stop"), std::string::npos);
}

TEST(PortvaneSmokeTest, ASecondServiceOnTheSameDataFolderIsRefusedAndTouchesNothing) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  pv::testing::PortvaneProcess first(PORTVANE_BINARY, data, ports);
  pv::testing::FakeDeviceServer device;
  SaveBridge(data, device);
  first.Start();
  const auto link = ports / "COM7";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(20)))
      << first.Output();
  ASSERT_TRUE(device.WaitForAccepts(1, std::chrono::seconds(20))) << first.Output();
  const auto target = std::filesystem::read_symlink(link);

  pv::testing::PortvaneProcess second(PORTVANE_BINARY, data, ports);
  second.Start();
  // Signal 0 sends nothing: this only waits for the second one to end.
  EXPECT_EQ(second.Stop(0, std::chrono::seconds(20)), 1) << "the second start ends at once\n" << first.Output();
  const std::string output = first.Output();  // both write to the one file
  const size_t reason = output.find("portvane: another service runs on the data folder " + data.string());
  ASSERT_NE(reason, std::string::npos) << output;
  EXPECT_NE(output.find(" (process " + std::to_string(first.Pid()) + ")\n", reason), std::string::npos) << output;
  EXPECT_EQ(std::filesystem::read_symlink(link), target) << "the first service's port is its own still";
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(device.AcceptCount(), 1u) << "no second bridge reached the device";
  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Output();
}

// A disabled bridge keeps its port while the service runs; after a kill its
// link would lead to whichever program gets that pty number next.
TEST(PortvaneSmokeTest, AfterAKillTheNextStartLeavesNoLinkOfTheKilledRun) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);
  pv::testing::FakeDeviceServer device;
  const uint16_t port = SaveBridge(data, device);
  service.Start();
  ASSERT_TRUE(service.WaitReady(port)) << service.Output();
  const auto link = ports / "COM7";
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << service.Output();
  protocol::RpcClient client;
  client.Open("127.0.0.1", port, service.Secret(), Json());
  EXPECT_EQ(client.CallServerMethod("CreateBridge", BridgeConfig("COM7", device, false).dump()), false);
  client.Close();
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << "kept while the service runs";

  const pid_t killed = service.Pid();
  ASSERT_EQ(service.Stop(SIGKILL), 128 + SIGKILL);
  const auto temporary = ports / (".portvane-links~" + std::to_string(killed) + ".1");
  { std::ofstream(temporary) << "COM7\t/dev/pts/1\n"; }  // as a kill between write and rename leaves it

  service.Start();
  ASSERT_TRUE(service.WaitReady(port)) << service.Output();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
}

int StopRecords(const std::filesystem::path& data) {
  auto log = storage::MakeLogDatabase(data);
  return static_cast<int>(log->Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE ?1",
                                     {std::string("%\"Event\":\"DDServiceStop\"%")})
                              .front()
                              .Integer("n"));
}

TEST(PortvaneSmokeTest, StopWhileClientsChangeThePropertiesEndsInOrderEveryTime) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const int port = FreeTcpPort();
  const std::string properties = Json{{"ServicePort", port}}.dump();
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, dir.Path() / "ports");
  storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", properties);
  constexpr int kRounds = 20;
  constexpr int kClients = 4;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    service.Start();
    ASSERT_TRUE(service.WaitReady(static_cast<uint16_t>(port))) << service.Output();
    const std::string secret = service.Secret();
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        while (!done) {
          try {
            protocol::RpcClient client;
            client.Open("127.0.0.1", static_cast<uint16_t>(port), secret, Json());
            for (;;) {
              client.CallServerMethod("SetBridgeServiceProperties", properties);
              ++changes;
            }
          } catch (const std::exception&) {
            // Refused while stopping, or the service is gone: connect again
            // until the round ends, so that the stop meets a change at every step.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return changes >= 2 * kClients; })) << service.Output();
    const int status = service.Stop(SIGTERM, std::chrono::seconds(10));
    done = true;
    for (auto& client : clients) client.join();
    ASSERT_EQ(status, 0) << service.Output();
    EXPECT_EQ(StopRecords(data), round) << "the stop record is stored";
  }
  EXPECT_EQ(service.Output().find("Stop Service Error"), std::string::npos) << service.Output();
}

// A client that asks for every log record and reads the answer without keeping it.
class LogReader {
 public:
  LogReader(uint16_t port, const std::string& secret) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const auto hello = protocol::ParseMessage(ReadLine(fd_));
    const std::string nonce = std::get<protocol::RpcRequest>(hello).params["Nonce"];
    Send(protocol::BuildRequest(1, protocol::kAuthenticateMethod, Json::array({protocol::ComputeProof(secret, nonce)})));
    ReadLine(fd_);
    // A client application: the end of another session does not close this one.
    Send(protocol::BuildRequest(2, protocol::kSetPropertiesMethod, Json::array({Json{{"AppName", "LogReader"}}})));
    ReadLine(fd_);
    Send(protocol::BuildRequest(3, "TDSBridgeManager.GetLogs", Json::array({"{}"})));
  }
  ~LogReader() { close(fd_); }
  // Reads the answer to its end; its size.
  size_t Drain() {
    size_t size = 0;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return size;
      size += static_cast<size_t>(n);
      if (buffer[n - 1] == '\n') return size;
    }
  }

 private:
  void Send(const std::string& message) {
    const std::string framed = protocol::Frame(message);
    if (send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
      throw std::runtime_error("send");
  }
  int fd_ = -1;
};

// VmRSS or VmHWM of the process, in bytes.
size_t MemoryOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The service on a free port, started on a data folder whose log FillLog wrote.
struct ServiceWithLargeLog {
  TempDir dir;
  const std::filesystem::path data = dir.Path() / "data";
  const uint16_t port = static_cast<uint16_t>(FreeTcpPort());
  pv::testing::PortvaneProcess service{PORTVANE_BINARY, data, dir.Path() / "ports"};

  ServiceWithLargeLog() {
    storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", Json{{"ServicePort", port}}.dump());
    FillLog(*storage::MakeLogDatabase(data), 64000);  // about 22 MB as an answer
    service.Start();
  }
};

TEST(PortvaneSmokeTest, AStopWithManyLogReadsUnderWayIsQuickAndStoresItsRecord) {
  ServiceWithLargeLog s;
  auto& [dir, data, port, service] = s;
  ASSERT_TRUE(service.WaitReady(port)) << service.Output();
  // Fifty sessions ask for the whole log and read nothing of it.
  std::vector<std::unique_ptr<LogReader>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(std::make_unique<LogReader>(port, service.Secret()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(service.Stop(SIGTERM, std::chrono::seconds(60)), 0) << service.Output();
  // Well above a stop on a loaded machine, well below one that waits for the readers
  // (half a minute); the stop's own goal is measured in the service benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::min(testsupport::kSlowdown * std::chrono::seconds(8),
                                                                 std::chrono::seconds(20)));
  EXPECT_EQ(StopRecords(data), 1) << "the stop record is stored";
}

TEST(PortvaneSmokeTest, ConcurrentLogReadsTakeLittleMemoryAndGiveItBack) {
  if (pv::testing::kSanitized) GTEST_SKIP() << "a sanitizer's own memory use hides the service's";
  ServiceWithLargeLog s;
  auto& [dir, data, port, service] = s;
  ASSERT_TRUE(service.WaitReady(port)) << service.Output();
  const std::string secret = service.Secret();
  LogReader(port, secret).Drain();  // the first reading settles the caches
  const size_t before = MemoryOf(service.Pid(), "VmRSS");
  std::ofstream(("/proc/" + std::to_string(service.Pid()) + "/clear_refs").c_str()) << "5";  // resets the peak
  constexpr int kReaders = 16;
  // Connected one after the other, then read at once.
  std::vector<std::unique_ptr<LogReader>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<LogReader>(port, secret));
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (auto& reader : readers)
    threads.emplace_back([&] {
      if (reader->Drain() > 20'000'000) ++whole;
    });
  for (auto& t : threads) t.join();
  readers.clear();
  EXPECT_EQ(whole, kReaders);
  const size_t peak = MemoryOf(service.Pid(), "VmHWM");
  EXPECT_LT(peak, before + 64 * 1024 * 1024) << "before " << before << ", peak " << peak;
  EXPECT_TRUE(WaitUntil([&] { return MemoryOf(service.Pid(), "VmRSS") < before + 16 * 1024 * 1024; }))
      << "before " << before << ", after " << MemoryOf(service.Pid(), "VmRSS");
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
}

// The CPUs each thread of the process may run on, by thread id.
std::map<pid_t, CpuList> ThreadCpus(pid_t pid) {
  std::map<pid_t, CpuList> threads;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0)
        threads[std::stoi(task.path().filename().string())] =
            ParseCpuList(line.substr(line.find_first_not_of(" \t", 18)));
  }
  return threads;
}

TEST(PortvaneSmokeTest, PinnedMainLoopRunsOnItsCpuAndEveryOtherThreadBesideIt) {
  const CpuList allowed = AllowedCpus();
  // The last CPU: not where a process starts by default on an idle machine.
  for (const std::string& choice : {std::to_string(allowed.back()), std::string("auto")}) {
    SCOPED_TRACE(choice);
    TempDir dir;
    const auto data = dir.Path() / "data";
    pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, dir.Path() / "ports");
    pv::testing::FakeDeviceServer device;
    SaveBridge(data, device);
    service.Start({"--pin-cpu=" + choice});
    // Connected: the bridge's connection has its receive thread.
    ASSERT_TRUE(device.WaitForAccepts(1, std::chrono::seconds(20))) << service.Output();
    const auto threads = ThreadCpus(service.Pid());
    ASSERT_TRUE(threads.count(service.Pid())) << "the main thread is listed";
    const CpuList main = threads.at(service.Pid());
    ASSERT_EQ(main.size(), 1u) << FormatCpuList(main);
    if (choice != "auto") {
      EXPECT_EQ(main.front(), allowed.back());
    }
    const CpuList others = NeighbourCpus(main.front(), allowed);
    EXPECT_GE(threads.size(), 2u) << "threads beside the main one to look at";
    for (const auto& [tid, cpus] : threads)
      if (tid != service.Pid()) {
        EXPECT_EQ(FormatCpuList(cpus), FormatCpuList(others)) << "thread " << tid;
      }
    EXPECT_TRUE(WaitUntil([&] {
      return service.Output().find("main loop on CPU " + std::to_string(main.front()) + ", other threads on CPUs " +
                                   FormatCpuList(others)) != std::string::npos;
    })) << service.Output();
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
  }
}

// Runs the executable to its end on `cpus`; its exit code and what it wrote.
std::pair<int, std::string> RunToEnd(std::vector<std::string> words, const CpuList& cpus,
                                     const std::filesystem::path& output) {
  words.insert(words.begin(), PORTVANE_BINARY);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    sched_setaffinity(0, sizeof set, &set);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(PortvaneSmokeTest, PinCpuRefusedWithItsReasonAndWrittenIntoTheUnit) {
  const CpuList allowed = AllowedCpus();
  ASSERT_LT(allowed.back(), CPU_SETSIZE);
  // Started on the first CPU only, so that the last one, when there are two, is
  // a CPU of the machine the process may not use.
  const CpuList first{allowed.front()};
  const std::string outside = std::to_string(allowed.size() > 1 ? allowed.back() : allowed.back() + 1);
  TempDir dir;
  const auto data = "--data-dir=" + (dir.Path() / "data").string();
  const auto ports = "--port-dir=" + (dir.Path() / "ports").string();
  const auto units = dir.Path() / "units";
  std::filesystem::create_directories(units);
  const auto unit_dir = "--unit-dir=" + units.string();
  const auto unit = units / "BridgeService.service";

  struct Case {
    std::vector<std::string> words;
    int code;
    std::string output;  // part of it
  };
  const Case cases[] = {
      {{data, ports, "--pin-cpu=x"}, 2, "portvane: --pin-cpu: \"x\" is neither a CPU number nor \"auto\"\n"},
      {{data, ports, "--pin-cpu="}, 2, "portvane: --pin-cpu: \"\" is neither"},
      {{data, ports, "--pin-cpu=" + outside}, 2,
       "portvane: --pin-cpu: CPU " + outside + " is not one of the CPUs this process may use (" +
           FormatCpuList(first) + ")\n"},
      {{"INSTALL", unit_dir, data, "--pin-cpu=-1"}, 2, "portvane: --pin-cpu: \"-1\" is neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    const auto [code, output] = RunToEnd(c.words, first, dir.Path() / "out.txt");
    EXPECT_EQ(code, c.code) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  EXPECT_FALSE(std::filesystem::exists(unit)) << "a refused option installs nothing";

  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "INSTALL would enable the unit in systemd";
  for (const std::string& choice : {std::string("auto"), outside}) {
    const auto [code, output] = RunToEnd({"INSTALL", unit_dir, data, "--port-group=dialout", "--pin-cpu=" + choice},
                                         first, dir.Path() / "out.txt");
    ASSERT_EQ(code, 0) << output;
    std::ifstream in(unit);
    std::stringstream text;
    text << in.rdbuf();
    // Chosen at each start, on the machine the service runs on: written as given.
    EXPECT_NE(text.str().find(" --port-group=dialout --pin-cpu=" + choice + "\n"), std::string::npos) << text.str();
  }
}

}  // namespace
}  // namespace pv
