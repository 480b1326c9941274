// A deliverable's English file against the messages that the deliverable registers
// when it starts: every message has an English text, every English text takes the
// arguments of its built-in text, and the file holds nothing else. Built into one
// test per deliverable, with the deliverable's registration and file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LanguageTestSupport.h"
#include "pv/Translate.h"

namespace pv {
namespace {

constexpr const char* kEnglishFile = PV_ENGLISH_FILE;

// The file's lines as the language manager reads them: "key=text", header keys
// starting with "!".
struct FileEntries {
  std::vector<std::string> keys;  // in file order, repeats kept
  std::map<std::string, std::string> header;
  std::vector<std::string> malformed;
};

FileEntries ReadEntries(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file << " cannot be read";
  FileEntries entries;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      entries.malformed.push_back(line);
    } else if (line[0] == '!') {
      entries.header[line.substr(0, eq)] = line.substr(eq + 1);
    } else {
      entries.keys.push_back(line.substr(0, eq));
    }
  }
  return entries;
}

class LanguageFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterDeliverableMessages();
    ASSERT_TRUE(TTranslate::LoadLanguageFile(kEnglishFile)) << kEnglishFile;
  }
  static void TearDownTestSuite() { TTranslate::ClearTexts(); }
  // The English text of a key as the deliverable finds it, "" when there is none.
  static std::string English(const std::string& key) { return TTranslate::TranslateString(key, ""); }
};

// Named after the deliverable, so that the four suites' tests have names of their own.
using PV_LANGUAGE_SUITE = LanguageFileTest;

TEST_F(PV_LANGUAGE_SUITE, EveryRegisteredMessageHasAnEnglishText) {
  const auto registered = TTranslate::RegisteredTexts();
  ASSERT_GT(registered.size(), 1u) << "the deliverable registers its messages";
  for (const auto& [key, built_in] : registered)
    if (English(key).empty())
      ADD_FAILURE() << kEnglishFile << ": no English text for the message id \"" << key << "\" (built-in text \""
                    << built_in << "\"); add the line \"" << key << "=<English text>\"";
}

TEST_F(PV_LANGUAGE_SUITE, EveryEnglishTextTakesTheArgumentsOfItsBuiltInText) {
  for (const auto& [key, built_in] : TTranslate::RegisteredTexts()) {
    const std::string english = English(key);
    if (english.empty()) continue;  // reported by the test above
    EXPECT_TRUE(TTranslate::IsSafeFormat(english))
        << kEnglishFile << ": the text of \"" << key << "\" is no usable format: \"" << english << "\"";
    EXPECT_EQ(ArgumentsOf(english), ArgumentsOf(built_in))
        << kEnglishFile << ": the placeholders of \"" << key << "\" differ from the built-in text's\n  English:  \""
        << english << "\"\n  built-in: \"" << built_in << "\"";
  }
}

TEST_F(PV_LANGUAGE_SUITE, TheFileHoldsEachRegisteredIdOnceUnderItsLanguageHeader) {
  const auto registered = TTranslate::RegisteredTexts();
  FileEntries entries = ReadEntries(kEnglishFile);
  EXPECT_EQ(entries.header["!LanguageID"], "1033") << kEnglishFile;
  EXPECT_EQ(entries.header["!LanguageName"], "English (United States)") << kEnglishFile;
  EXPECT_TRUE(entries.malformed.empty()) << kEnglishFile << ": a line without \"key=\": " << entries.malformed.front();
  std::set<std::string> seen;
  for (const auto& key : entries.keys) {
    // The language manager takes the first of two lines: the second would be lost.
    EXPECT_TRUE(seen.insert(key).second) << kEnglishFile << ": \"" << key << "\" has two lines";
    EXPECT_TRUE(registered.count(key)) << kEnglishFile << ": \"" << key
                                       << "\" is no message id of this deliverable (misspelt, or no longer used)";
  }
}

}  // namespace
}  // namespace pv
