// A management server in a process of its own, so that a test can stop
// (SIGSTOP) or kill it: it pushes numbered monitoring and trap records to every
// registered session as fast as they are taken, and answers server methods.
//
//   portdeck_fake_service <secret file> <port, 0 for any>
//
// It prints "PORT <n>" once it listens. Server methods answer after a short
// random pause; besides, "TDSBridgeManager.SetBridgeServiceProperties" with
// {"Pushing":false|true} pauses or resumes the pushes (answered once they
// obey; with "For":<ms> they pause by themselves after that long), and
// "TDSBridgeManager.GetHostIPs" answers what was pushed so far:
// {"Run":"<run>","Sent":{"<session>":{"<callback id>":n}}}.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "FakeManagementServer.h"
#include "pv/Protocol.h"

using namespace pv;
using namespace pv::portdeck::testing;

namespace {

// One record of the test's numbering: {"Run","Session","N"} with padding of
// varying length, so that the records differ in size as real ones do.
std::string NumberedRecord(const std::string& kind, const std::string& run, int session, int64_t n) {
  const size_t pad = static_cast<size_t>((n * 7919) % 2048);
  return "{\"CallbackId\":\"" + kind + "\",\"DataClass\":\"Test\",\"Event\":\"Numbered\",\"Data\":{\"Run\":\"" + run +
         "\",\"Session\":" + std::to_string(session) + ",\"N\":" + std::to_string(n) + ",\"Pad\":\"" +
         std::string(pad, 'p') + "\"}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <secret file> <port>\n", argv[0]);
    return 2;
  }
  // Sessions come and go by the thousand in a long run.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::ifstream file(argv[1]);
  std::stringstream secret;
  secret << file.rdbuf();
  std::string text = secret.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string run = std::to_string(::getpid());

  FakeManagementServer server(text, "127.0.0.1", false, static_cast<uint16_t>(std::stoi(argv[2])));
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> pushing{true};
  std::atomic<Clock::rep> pushing_until{0};  // 0: no end
  std::atomic<int> paused_pushers{0};
  auto pushes = [&] {
    const Clock::rep until = pushing_until;
    return pushing && (until == 0 || Clock::now().time_since_epoch().count() < until);
  };
  server.SetHandler([&](const std::string& method, const Json& params, FakeManagementServer::Callbacks&) -> Json {
    if (method == "TDSBridgeManager.GetHostIPs")
      return Json{{"Run", run}, {"Sent", server.NumberedSent()}}.dump();
    if (method == "TDSBridgeManager.SetBridgeServiceProperties") {
      const std::optional<Json> arg = TJSONFunc::ParseJSONObject(params.at(0).get<std::string>());
      const int64_t for_ms = arg ? TJSONFunc::GetIntegerDef(*arg, "For", 0) : 0;
      pushing_until = for_ms > 0 ? (Clock::now() + std::chrono::milliseconds(for_ms)).time_since_epoch().count() : 0;
      pushing = arg && TJSONFunc::GetBooleanDef(*arg, "Pushing", true);
      if (!pushing) FakeManagementServer::WaitFor([&] { return paused_pushers == 2; }, std::chrono::seconds(60));
      return true;
    }
    thread_local std::minstd_rand random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    const auto* info = protocol::FindServerMethod(method);
    if (info && info->result == protocol::ResultKind::kBoolean) return true;
    return "{}";
  });
  auto pusher = [&](const std::string& kind) {
    for (;;) {
      if (!pushes()) {
        ++paused_pushers;
        while (!pushes()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --paused_pushers;
      }
      // Bursts with short pauses: a busy bridge.
      for (int i = 0; i < 200; ++i)
        server.PushNumbered(kind, [&](int session, int64_t n) { return NumberedRecord(kind, run, session, n); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread monitoring(pusher, "Monitoring");
  std::thread trap(pusher, "Trap");
  std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  // Runs until it is killed; the test's end kills it.
  monitoring.join();
  trap.join();
}
