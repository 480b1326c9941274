// The placeholder check of the language tests tells texts apart that would
// garble or fail when formatted with the built-in text's arguments.
#include <gtest/gtest.h>

#include "LanguageTestSupport.h"

namespace pv {
namespace {

TEST(ArgumentsOfTest, TellsPlaceholdersApartByKindAndArgument) {
  struct Case {
    const char* english;
    const char* built_in;
    bool same;
  } cases[] = {
      {"%s:%d connected", "%s:%d 已连接", true},
      {"Port \"%5d\" in use, 100%%", "端口\"%d\"已被其他程序占用", true},  // width and a literal percent
      {"%2$d at %1$s", "%s:%d", true},                                    // reordered by position
      {"%i tasks", "任务 %d", true},                                       // the same conversion
      {"%d:%s connected", "%s:%d 已连接", false},                           // order swapped
      {"%s connected", "%s:%d 已连接", false},                              // one missing
      {"%s:%d:%s", "%s:%d", false},                                        // one too many
      {"Task %s", "任务 %d", false},                                       // text for a number
      {"Task %ld", "任务 %d", false},                                      // another size
      {"%1$s %d", "%s %d", false},                                         // positions mixed with order
  };
  for (const Case& c : cases)
    EXPECT_EQ(ArgumentsOf(c.english) == ArgumentsOf(c.built_in), c.same) << c.english << " / " << c.built_in;
}

}  // namespace
}  // namespace pv
