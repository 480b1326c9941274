#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pv/Base.h"
#include "pv/Translate.h"

namespace pv {
namespace {

// The program lies in its own folder and the probe library in "lib/" below it.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kDataDirEnvironment);
    lib_dir_ = GetAppPath() + "lib/";
    Write(GetAppPath() + "Lang.ini", "[Language]\nIndex=1\n");
    Write(lib_dir_ + "Lang.ini", "[Language]\nIndex=0\n");
    Write(lib_dir_ + "Languages/1033/libpv_probe.txt", "Key=english\n");
    handle_ = dlopen((lib_dir_ + "libpv_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
    std::filesystem::remove(GetAppPath() + "Lang.ini");
    std::filesystem::remove(lib_dir_ + "Lang.ini");
    std::filesystem::remove_all(lib_dir_ + "Languages");
  }
  static void Write(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << text;
  }
  template <typename F>
  F Symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  std::string lib_dir_;
  void* handle_ = nullptr;
};

TEST_F(ModuleTest, ALibrarySeesItsHostsFolderAndItsOwn) {
  EXPECT_EQ(Symbol<const char* (*)()>("ProbeAppPath")(), GetAppPath());
  EXPECT_EQ(Symbol<const char* (*)()>("ProbeDLLPath")(), lib_dir_);
  EXPECT_STREQ(Symbol<const char* (*)()>("ProbeDLLName")(), "libpv_probe.so");
  // Lang.ini comes from the program's folder, not the library's.
  EXPECT_EQ(Symbol<int (*)()>("ProbeLanguageIndex")(), 1);
  // The language file: not in the data folder, so from the library's own folder.
  EXPECT_STREQ(Symbol<const char* (*)(const char*)>("ProbeText")("Key"), "english");
  // The library's texts are its own: the program's copy has loaded nothing.
  EXPECT_EQ(TTranslate::TranslateString("Key", "built-in"), "built-in");
}

}  // namespace
}  // namespace pv
