// Unloading the library frees its connections and wakes their blocked readers:
// nothing can hang or crash the host. Loaded with dlopen, so this binary does not
// link it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeDeviceServer.h"
#include "PortlinkLoader.h"

namespace {

using namespace std::chrono_literals;

TEST(PortlinkUnload, UnloadClosesConnectionsWithoutHanging) {
  char tmpl[] = "/tmp/portlink-unload-XXXXXX";
  setenv("PORTVANE_DATA_DIR", mkdtemp(tmpl), 1);
  pv::testing::FakeDeviceServer server;
  void* lib = dlopen(PORTLINK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<bool (*)(const char*)>(dlsym(lib, "Open"));
  auto trigger = reinterpret_cast<bool (*)(const char*)>(dlsym(lib, "Trigger"));
  ASSERT_TRUE(open && trigger);
  for (int i = 0; i < 2; ++i) {
    const std::string json = "{\"UniqueID\":\"u" + std::to_string(i) +
                              "\",\"WorkMode\":\"TCPClient\",\"RealCom\":\"True\",\"IP\":\"127.0.0.1\",\"Port\":\"" +
                              std::to_string(server.Port()) + "\",\"BoundIP\":\"\"}";
    ASSERT_TRUE(open(json.c_str()));
    ASSERT_TRUE(server.WaitForAccepts(size_t(i + 1)));
  }
  // The second connection replaced the first at the server; the library keeps
  // reconnecting the first, so a reader and a connect task are both busy now.
  auto unloaded = std::async(std::launch::async, [lib] { return dlclose(lib); });
  ASSERT_EQ(unloaded.wait_for(10s), std::future_status::ready) << "dlclose hangs";
  EXPECT_EQ(unloaded.get(), 0);
  EXPECT_TRUE(server.WaitForNoConnection());
  // The library is gone: a fresh load starts from nothing.
  EXPECT_EQ(dlopen(PORTLINK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

struct CloseFromCallback {
  pv::test::PortlinkLibrary* library;
  std::string close_json;
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  static bool Read(void* ctx, const uint8_t*, uint32_t, const char*) {
    auto* self = static_cast<CloseFromCallback*>(ctx);
    std::lock_guard lock(self->mutex);
    if (!self->closed) {
      self->library->close(self->close_json.c_str());
      self->closed = true;
      self->cv.notify_all();
    }
    return true;
  }
};

// The host unloads the library as soon as a Close from inside a callback has
// returned: the thread that called it is still on its way out of the library.
TEST(PortlinkUnload, UnloadRightAfterAFreeFromInsideACallback) {
  char tmpl[] = "/tmp/portlink-unload-XXXXXX";
  setenv("PORTVANE_DATA_DIR", mkdtemp(tmpl), 1);
  pv::testing::FakeDeviceServer server;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    pv::test::PortlinkLibrary library;
    ASSERT_TRUE(library.Load()) << dlerror();
    const std::string id = "round" + std::to_string(round);
    CloseFromCallback closer{&library, pv::test::FreeText(id)};
    ASSERT_TRUE(library.open(pv::test::ConnectionText(id, "127.0.0.1", server.Port()).c_str()));
    library.reg_read(id.c_str(), {&CloseFromCallback::Read, &closer});
    library.trigger(("{\"UniqueID\":\"" + id + "\",\"Bridge\":{\"Opened\":true}}").c_str());
    ASSERT_TRUE(server.WaitForAccepts(size_t(round + 1)));
    ASSERT_TRUE(server.Send(std::vector<uint8_t>{0x01}));
    {
      std::unique_lock lock(closer.mutex);
      ASSERT_TRUE(closer.cv.wait_for(lock, 10s, [&] { return closer.closed; }));
    }
    ASSERT_TRUE(library.Unload());
  }
}

}  // namespace
