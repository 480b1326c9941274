/*
 * Checks how texts are chosen between the built-in ones and a language file, and how the language
 * choice is stored. Lang.ini in the data folder holds an index, the index selects a folder under
 * Languages, and loading reads that folder's file into texts shared by the whole process. The
 * fixture therefore gives each test its own data folder and clears the loaded texts before and
 * after. The last two tests need no folder: they cover the locale variables and the registry of
 * built-in texts.
 */
#include "pv/Translate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "TempDir.h"
#include "pv/Base.h"

namespace pv {
namespace {

// Constructing this constant also registers its key and text, which the registry test at the end
// relies on. Text and Format look up the translation when called, so one constant serves under
// every language the tests load.
const TResourceString kConnected("LanResStr_TCPClient_Connected", "%s:%d 已连接");

class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataPath(dir_.Path());
    TTranslate::ClearTexts();
  }
  void TearDown() override {
    TTranslate::ClearTexts();
    SetDataPath("");
  }
  // Writes the choice and the language file first and loads last, because loading depends on both.
  // The folder must match the index: the tests pair 1 with "1033" and 0 with "2052".
  void UseLanguage(int index, const std::string& folder, const std::string& lines) {
    dir_.Write("Lang.ini", "[Language]\r\nIndex=" + std::to_string(index) + "\r\n");
    dir_.Write("Languages/" + folder + "/portvane.txt", lines);
    TTranslate::LoadLanguage("portvane");
  }
  test::TempDir dir_;
};

TEST_F(TranslateTest, WithoutLangIniEveryTextIsBuiltIn) {
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), -1);
  // The English file is there, but with no index chosen it is not loaded.
  dir_.Write("Languages/1033/portvane.txt", "CODE.TBridgeService.CONST.CreateBridge_00=english\n");
  EXPECT_FALSE(TTranslate::LoadLanguage("portvane"));
  EXPECT_EQ(TTranslate::TranslateConstStr("TBridgeService", "CreateBridge_00", "内置"), "内置");
  EXPECT_EQ(kConnected.Text(), "%s:%d 已连接");
  EXPECT_EQ(kConnected.Format("10.0.0.1", 4001), "10.0.0.1:4001 已连接");
}

TEST_F(TranslateTest, EnglishFileReplacesTheTextsItHolds) {
  UseLanguage(1, "1033",
              "!LanguageID=1033\n!LanguageName=English\r\n"
              "CODE.TBridgeService.CONST.CreateBridge_00=Bridge %s exists\r\n"
              "LanResStr_TCPClient_Connected=%s:%d connected\n"
              "Multi=one<BR>two\n"
              "Empty=\n");
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), 1);
  EXPECT_EQ(TTranslate::TranslateConstStr("TBridgeService", "CreateBridge_00", "内置"), "Bridge %s exists");
  // The file has no such key, so the default passed in the call is returned.
  EXPECT_EQ(TTranslate::TranslateConstStr("TBridgeService", "CreateBridge_01", "内置"), "内置");
  EXPECT_EQ(kConnected.Format("h", 80), "h:80 connected");
  EXPECT_EQ(TTranslate::TranslateString("Multi", ""), "one\ntwo");
  EXPECT_EQ(TTranslate::TranslateString("Empty", "默认"), "默认");  // an empty text keeps the default
  // Lines that start with an exclamation mark describe the file and are not kept as texts.
  EXPECT_EQ(TTranslate::TranslateString("!LanguageID", "x"), "x");
  EXPECT_EQ(TTranslate::TranslateStrFmt("CODE.TBridgeService.CONST.CreateBridge_00", "桥 %s", "COM5"),
            "Bridge COM5 exists");
  EXPECT_EQ(TTranslate::Copyright(), "Copyright (C) Portvane developers. All rights reserved.");
}

TEST_F(TranslateTest, ChineseFileOverridesTheBuiltInChinese) {
  UseLanguage(0, "2052", "LanResStr_TCPClient_Connected=%s:%d 连接成功\nCODE.FUNC.CONST.Copyright=版权\n");
  EXPECT_EQ(kConnected.Format("h", 1), "h:1 连接成功");
  EXPECT_EQ(TTranslate::Copyright(), "版权");
}

TEST_F(TranslateTest, AnIndexThatNamesNoLanguageKeepsTheBuiltInTexts) {
  // Covers an index too high, a negative one, one that is no number and an empty one. Loading
  // reports false for each, and no text changes.
  for (const char* index : {"7", "-3", "abc", ""}) {
    dir_.Write("Lang.ini", std::string("[Language]\nIndex=") + index + "\n");
    EXPECT_FALSE(TTranslate::LoadLanguage("portvane")) << index;
    EXPECT_EQ(kConnected.Text(), "%s:%d 已连接");
  }
  // An Index key counts only within the [Language] section; under another section it reads as if
  // nothing were set.
  dir_.Write("Lang.ini", "[Other]\nIndex=1\n");
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), -1);
}

TEST_F(TranslateTest, SetCurrentLanguageWritesMinusOneForTheFirstEntry) {
  dir_.Write("Lang.ini", "; kept\r\n[Other]\r\nKey=1\r\n");
  // Choosing entry 0 stores -1, so the index read back is -1 and not the 0 passed in.
  TTranslate::SetCurrentLanguage(0);
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), -1);
  EXPECT_EQ(dir_.Read("Lang.ini"), "; kept\r\n[Other]\r\nKey=1\r\n[Language]\r\nIndex=-1\r\n");
  TTranslate::SetCurrentLanguage(1);
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), 1);
  // The second choice changes the existing Index line instead of adding another, and the comment
  // and the other section stay as they were.
  EXPECT_EQ(dir_.Read("Lang.ini"), "; kept\r\n[Other]\r\nKey=1\r\n[Language]\r\nIndex=1\r\n");
  SetDataPath(dir_.File("missing/folder"));
  EXPECT_THROW(TTranslate::SetCurrentLanguage(1), std::runtime_error);
}

// A translation comes from a file, so its placeholders are checked against the actual arguments,
// here a text and a number. On any mismatch the whole translation is dropped in favour of the
// built-in text, not just the placeholder at fault.
TEST_F(TranslateTest, ATranslationThatDoesNotFitItsArgumentsFallsBackToTheBuiltInText) {
  struct Case {
    const char* translation;
    const char* expected;
  } cases[] = {
      {"%s:%d ok", "h:80 ok"},                // fits
      {"%2$d at %1$s", "80 at h"},            // reordered
      {"%d:%d", "h:80 已连接"},               // a number where the text is
      {"%s:%s:%s", "h:80 已连接"},            // more arguments than given
      {"%n%s", "h:80 已连接"},                // writes to memory in C
      {"%*d", "h:80 已连接"},                 // width from the arguments
      {"%999999999s%d", "h:80 已连接"},       // a huge width
      {"%s:%.99999d", "h:80 已连接"},         // a huge precision
      {"100% %s", "h:80 已连接"},             // a stray percent
      {"%s:%d %", "h:80 已连接"},             // a percent at the end
  };
  for (const auto& c : cases) {
    // Loads again for each case, so the translation from the case before is replaced.
    UseLanguage(1, "1033", std::string("LanResStr_TCPClient_Connected=") + c.translation + "\n");
    EXPECT_EQ(kConnected.Format("h", 80), c.expected) << c.translation;
  }
  // When the built-in text itself does not fit, it is given as it stands.
  EXPECT_EQ(TTranslate::Format("%d", "%d", "text"), "%d");
  // The translation fits, so the second format "x" is not used; the doubled percent sign prints as
  // one.
  EXPECT_EQ(TTranslate::Format("100%% of %s", "x", "it"), "100% of it");
}

TEST_F(TranslateTest, UnregisteredIdsGiveTheIdItself) {
  EXPECT_EQ(TTranslate::LoadResString("ResStr_Nobody"), "ResStr_Nobody");
  // Registering an id makes its text available at once, without loading a language; the array form
  // below does the same for several entries.
  TTranslate::RegisterTranslateResourceString("ResStr_Late", "晚");
  EXPECT_EQ(TTranslate::LoadResString("ResStr_Late"), "晚");
  const TTranslate::TResourceEntry entries[] = {{"ResStr_A", "甲"}, {"ResStr_B", "乙"}};
  TTranslate::RegisterTranslateResourceString(entries);
  EXPECT_EQ(TTranslate::LoadResString("ResStr_B"), "乙");
  EXPECT_EQ(TTranslate::ConstKey("FUNC", "SetDeviceName_05"), "CODE.FUNC.CONST.SetDeviceName_05");
}

TEST_F(TranslateTest, ChooseLanguageOnceWritesEnglishOnlyWhereNothingWasChosen) {
  // The result tells whether a choice was written. A Chinese locale needs none, so the call
  // returns false and leaves the folder untouched.
  EXPECT_FALSE(TTranslate::ChooseLanguageOnce("zh_CN.UTF-8"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Lang.ini"))) << "Chinese is the built-in language";
  EXPECT_TRUE(TTranslate::ChooseLanguageOnce("en_US.UTF-8"));
  EXPECT_EQ(dir_.Read("Lang.ini"), "[Language]\r\nIndex=1\r\n");
  EXPECT_EQ(TTranslate::CurrentLanguageIndex(), 1);

  // An index of -1 counts as a choice already made, so the "C" locale does not turn it into
  // English.
  dir_.Write("Lang.ini", "[Language]\nIndex=-1\n");
  EXPECT_FALSE(TTranslate::ChooseLanguageOnce("C"));
  EXPECT_EQ(dir_.Read("Lang.ini"), "[Language]\nIndex=-1\n") << "a choice made is never changed";
  // Counts the entries of the data folder; the single one is Lang.ini.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1) << "no temporary file left";

  SetDataPath(dir_.File("missing/folder"));
  // Where a choice has to be written and cannot be, the call throws instead of returning false.
  EXPECT_THROW(TTranslate::ChooseLanguageOnce("en_US"), std::runtime_error);
}

// Each row sets the three variables, then checks the locale found and the language index derived
// from it: 0 for the Chinese locales, 1 for the others, including no locale at all. In the fourth
// row LC_ALL wins, so "zh_TW" gives 0 although both other variables name English.
TEST(TranslateLocaleTest, TheLocaleOfMessagesIsTheFirstOfLcAllLcMessagesAndLangThatIsSet) {
  struct Case {
    const char* lc_all;  // nullptr: not set
    const char* lc_messages;
    const char* lang;
    const char* locale;
    int language;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", 1},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8", 0},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", "en_GB.UTF-8", 1},
      {"zh_TW", "en_GB.UTF-8", "en_US.UTF-8", "zh_TW", 0},
      {"", "", "zh_SG", "zh_SG", 0},  // set but empty counts as not set
      {"C.UTF-8", nullptr, "zh_CN", "C.UTF-8", 1},
  };
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // An optional keeps "not set" apart from "set but empty", so the environment can be restored
  // exactly; the variables belong to the whole process and other tests would see a change.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) saved.push_back(getenv(name) ? std::optional<std::string>(getenv(name)) : std::nullopt);
  for (const Case& c : cases) {
    const char* values[] = {c.lc_all, c.lc_messages, c.lang};
    // A null entry removes the variable, so nothing carries over from the previous row or from the
    // caller's environment.
    for (int i = 0; i < 3; ++i) values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
    EXPECT_EQ(TTranslate::MessagesLocale(), c.locale);
    EXPECT_EQ(TTranslate::LanguageOfLocale(TTranslate::MessagesLocale()), c.language) << c.locale;
  }
  for (int i = 0; i < 3; ++i) saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
}

TEST(TranslateRegistryTest, RegisteredTextsHoldEveryKeyOfTheModuleWithTheCopyrightLine) {
  // Registered under the class and constant name, the text is found below under the full key that
  // ConstKey builds from them.
  TTranslate::RegisterTranslateConstStr("FUNC", "SetDeviceName_05", "失败");
  const auto texts = TTranslate::RegisteredTexts();
  EXPECT_EQ(texts.at("CODE.FUNC.CONST.SetDeviceName_05"), "失败");
  EXPECT_EQ(texts.at("LanResStr_TCPClient_Connected"), "%s:%d 已连接");  // by the constant above
  EXPECT_EQ(texts.at(std::string(TTranslate::kCopyrightKey)), TTranslate::Copyright());
}

}  // namespace
}  // namespace pv
