// libportlink's messages and English file; the built library, loaded by a program
// in another folder, speaks the language that Lang.ini in the data folder names.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "LanguageTestSupport.h"
#include "Support.h"
#include "TempDir.h"

namespace pv {

void RegisterDeliverableMessages() { portlink::LoadMessages(); }

namespace {

// The failure text of a RealCom request on a connection without RealCom, from the
// library loaded afresh with `data` as its data folder.
std::string NotRealComText(const std::string& data) {
  return InChild([&]() -> std::string {
    setenv("PORTVANE_DATA_DIR", data.c_str(), 1);
    void* library = dlopen(PV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return dlerror();
    auto open = reinterpret_cast<bool (*)(const char*)>(dlsym(library, "Open"));
    auto set_request = reinterpret_cast<bool (*)(const char*)>(dlsym(library, "RealCom_SetRequest"));
    auto last_error = reinterpret_cast<const char* (*)()>(dlsym(library, "PortlinkLastError"));
    auto close = reinterpret_cast<bool (*)(const char*)>(dlsym(library, "Close"));
    if (!open || !set_request || !last_error || !close) return "missing export";
    // Registered but not connected: it waits for its serial port to open.
    if (!open(R"({"UniqueID":"lang-test","WorkMode":"TCPClient","RealCom":false,"IP":"127.0.0.1","Port":"9","BoundIP":"",)"
              R"("DisconnectWhenSerialPortClosed":true,"SerialPortOpened":false})"))
      return std::string("Open failed: ") + last_error();
    const std::string text = set_request(R"({"UniqueID":"lang-test","RealCom":{"BaudRate":"9600"}})")
                                 ? "accepted"
                                 : last_error();
    close(R"({"UniqueID":"lang-test","CloseType":"Free"})");
    return text;
  });
}

TEST(PortlinkLanguageTest, TheLoadedLibrarySpeaksTheLanguageThatLangIniNames) {
  struct Case {
    const char* lang_ini;  // nullptr: none
    const char* expected;
  } cases[] = {
      {nullptr, "lang-test不是RealCom模式"},
      {"[Language]\r\nIndex=-1\r\n", "lang-test不是RealCom模式"},
      {"[Language]\r\nIndex=1\r\n", "lang-test is not in RealCom mode"},
  };
  for (const Case& c : cases) {
    test::TempDir data;  // no language folder: the file beside the library serves
    if (c.lang_ini) data.Write("Lang.ini", c.lang_ini);
    EXPECT_EQ(NotRealComText(data.Path()), c.expected) << (c.lang_ini ? c.lang_ini : "no Lang.ini");
  }
}

}  // namespace
}  // namespace pv
