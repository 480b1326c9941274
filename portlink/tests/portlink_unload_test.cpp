// Unloading the library frees its connections and wakes their blocked readers:
// nothing can hang the host. Loaded with dlopen, so this binary does not link it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "FakeDeviceServer.h"
#include "portlink.h"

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

}  // namespace
