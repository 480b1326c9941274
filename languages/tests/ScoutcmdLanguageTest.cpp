// libscoutcmd's messages and English file; the built library, loaded by a program
// in another folder, speaks the language that Lang.ini in the data folder names.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "LanguageTestSupport.h"
#include "Messages.h"
#include "TempDir.h"

namespace pv {

void RegisterDeliverableMessages() { scout::RegisterMessages(); }

namespace {

using SetDeviceNameFn = bool (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                 const uint8_t*, uint32_t, const uint8_t*, uint32_t, char**);

// The failure text of SetDeviceName with a device type of two bytes, from the
// library loaded afresh with `data` as its data folder.
std::string WrongDeviceTypeText(const std::string& data) {
  return InChild([&]() -> std::string {
    setenv("PORTVANE_DATA_DIR", data.c_str(), 1);
    void* library = dlopen(PV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return dlerror();
    auto set_name = reinterpret_cast<SetDeviceNameFn>(dlsym(library, "SetDeviceName"));
    auto free_text = reinterpret_cast<void (*)(char*)>(dlsym(library, "ScoutcmdFree"));
    if (!set_name || !free_text) return "missing export";
    const uint8_t type[2] = {1, 2}, ip[4] = {127, 0, 0, 1}, mac[6] = {}, name[21] = {}, serial[21] = {};
    char* message = nullptr;
    if (set_name(type, 2, ip, 4, mac, 6, name, 21, serial, 21, &message)) return "accepted";
    const std::string text = message ? message : "no message";
    free_text(message);
    return text;
  });
}

TEST(ScoutcmdLanguageTest, TheLoadedLibrarySpeaksTheLanguageThatLangIniNames) {
  struct Case {
    const char* lang_ini;  // nullptr: none
    const char* expected;
  } cases[] = {
      {nullptr, "设备类型参数长度出错"},
      {"[Language]\r\nIndex=1\r\n", "The device type must be 1 byte."},
  };
  for (const Case& c : cases) {
    test::TempDir data;  // no language folder: the file beside the library serves
    if (c.lang_ini) data.Write("Lang.ini", c.lang_ini);
    EXPECT_EQ(WrongDeviceTypeText(data.Path()), c.expected) << (c.lang_ini ? c.lang_ini : "no Lang.ini");
  }
}

}  // namespace
}  // namespace pv
