/*
 * Checks how a CPU is chosen from text, how kernel CPU lists are read and written, how
 * neighbouring CPUs are found, and how pinning affects threads. The first three parts work on
 * given values or on files in a temporary folder, so their results do not depend on the machine.
 * The pin test uses the real scheduler and the CPUs the process may use. It runs in a child
 * process, which reports back through its exit code and stderr.
 */
#include "pv/CpuAffinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

namespace pv {
namespace {

// Refusals come in two kinds. Text that is no number from 0 to 8191 and not exactly "auto" fails
// as a choice, while a readable number fails when the allowed list lacks it. Hence 8191 and 8192
// are refused with different messages.
TEST(CpuAffinityTest, ChoiceNamesAnAllowedCpuOrTheCurrentOne) {
  const CpuList allowed{0, 1, 2, 3, 6};
  const int current = 2;
  struct Case {
    const char* text;
    std::optional<int> cpu;  // none: refused
    const char* message;     // part of the refusal
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"6", 6, ""},
      {"auto", current, ""},
      {"5", std::nullopt, "CPU 5 is not one of the CPUs this process may use (0-3,6)"},
      {"8191", std::nullopt, "CPU 8191 is not one"},
      {"", std::nullopt, "\"\" is neither a CPU number nor \"auto\""},
      {"x", std::nullopt, "\"x\" is neither"},
      {"-1", std::nullopt, "neither"},
      {"+1", std::nullopt, "neither"},
      {" 1", std::nullopt, "neither"},
      {"1x", std::nullopt, "neither"},
      {"AUTO", std::nullopt, "neither"},
      {"8192", std::nullopt, "neither"},
      {"99999999999", std::nullopt, "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.cpu) {
      EXPECT_EQ(ResolveCpu(ParseCpuChoice(c.text), allowed, current), *c.cpu);
      continue;
    }
    try {
      // Both calls stand inside the try block because the refusal may come from reading the text
      // or from checking it against the allowed CPUs.
      ResolveCpu(ParseCpuChoice(c.text), allowed, current);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Reading sorts the numbers, and writing joins neighbours into ranges: "4,2,3" is read as 2, 3, 4
// and written back as "2-4".
TEST(CpuAffinityTest, KernelCpuListsReadAndWritten) {
  struct Case {
    const char* text;
    CpuList cpus;
    const char* written;
  };
  const Case cases[] = {
      {"0-3,8,10-11\n", {0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
      {"5", {5}, "5"},
      {"4,2,3", {2, 3, 4}, "2-4"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCpuList(c.text), c.cpus);
    EXPECT_EQ(FormatCpuList(c.cpus), c.written);
  }
  for (const char* bad : {"3-1", "a", "1,,2", "1-", "-2", "0-9000"})
    EXPECT_THROW(ParseCpuList(bad), std::invalid_argument) << bad;
}

// CPU 2 of a machine described by the files of a fake CPU folder.
TEST(CpuAffinityTest, NeighboursShareTheLevelTwoCacheElseTheCoreElseNone) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // The level-2 list, the level-3 list and the core list name different CPUs (2-3, 0-7 and 2,6),
  // so the result tells which of them was used.
  const Files caches{{"cpu2/cache/index0/level", "1\n"},
                     {"cpu2/cache/index0/shared_cpu_list", "2\n"},
                     {"cpu2/cache/index2/level", "2\n"},
                     {"cpu2/cache/index2/shared_cpu_list", "2-3\n"},
                     {"cpu2/cache/index3/level", "3\n"},
                     {"cpu2/cache/index3/shared_cpu_list", "0-7\n"},
                     {"cpu2/topology/core_cpus_list", "2,6\n"}};
  struct Case {
    const char* what;
    Files files;
    CpuList allowed;
    CpuList neighbours;
  };
  // With every CPU of the fake machine allowed, the sets come through unfiltered. The second row
  // allows only 0, 1, 2 and 6, which cuts the cache set 2-3 down to CPU 2.
  const CpuList all{0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"level-2 cache", caches, all, {2, 3}},
      {"only the allowed ones", caches, {0, 1, 2, 6}, {2}},
      {"no cache information: the core", {{"cpu2/topology/core_cpus_list", "2,6\n"}}, all, {2, 6}},
      {"an older kernel's name for the core", {{"cpu2/topology/thread_siblings_list", "2,6\n"}}, all, {2, 6}},
      {"a cache list without the CPU says nothing",
       {{"cpu2/cache/index2/level", "2\n"}, {"cpu2/cache/index2/shared_cpu_list", "0-1\n"}},
       all,
       {2}},
      {"nothing known", {}, all, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row keeps the files of one case from answering for the next.
    test::TempDir root;
    for (const auto& [name, text] : c.files) root.Write(name, text);
    EXPECT_EQ(NeighbourCpus(2, c.allowed, root.Path()), c.neighbours);
  }
}

// Runs in a child process of its own: the pin changes the defaults of the
// whole process. Returns what went wrong, empty when nothing did.
std::string PinAndLook(int cpu, const CpuList& others) {
  PinCallingThread(cpu, others);
  std::string failures;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  expect(AllowedCpus() == CpuList{cpu}, "the pinned thread may run on " + FormatCpuList(AllowedCpus()));
  // Each yield gives the scheduler a chance to move the thread, so a pin that does not hold has
  // 100 occasions to show.
  for (int i = 0; i < 100; ++i) {
    sched_yield();
    const int now = sched_getcpu();
    if (now != cpu) {
      expect(false, "the pinned thread ran on CPU " + std::to_string(now));
      break;
    }
  }
  // Started by the pinned thread, and by that thread in turn.
  CpuList child, grandchild;
  // Each thread is joined by the one that started it, so both lists are complete before they are
  // compared, and the captured references stay valid.
  std::thread([&] {
    child = AllowedCpus();
    std::thread([&] { grandchild = AllowedCpus(); }).join();
  }).join();
  expect(child == others, "a thread it started may run on " + FormatCpuList(child));
  expect(grandchild == others, "a thread started from that one may run on " + FormatCpuList(grandchild));
  return failures;
}

TEST(CpuAffinityTest, PinnedThreadRunsOnItsCpuAndTheThreadsStartedLaterOnTheOthers) {
  const CpuList allowed = AllowedCpus();
  // An empty list must end the test here, since back() and front() below need at least one
  // element.
  ASSERT_FALSE(allowed.empty());
  // The last allowed CPU for the pin, the first one beside it for the others:
  // a set that inheritance from the pinned thread would not give.
  const int cpu = allowed.back();
  // With CPUs 0-3 allowed, the pin takes 3 and the others get 0 and 3. With a single allowed CPU
  // both sets are the same, and the inheritance check can tell less.
  const CpuList others = allowed.size() > 1 ? CpuList{allowed.front(), cpu} : CpuList{cpu};
  // The child must exit with 0 and leave stderr empty, which the pattern ^$ demands. Failure texts
  // go to stderr so that they appear in the report of the parent process.
  EXPECT_EXIT(
      {
        const std::string failures = PinAndLook(cpu, others);
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace pv
