/*
 * Works out which CPUs the process may run on and which of them share a cache or core with a given
 * CPU, and binds threads to them. CPU sets travel as ascending lists without duplicates, as
 * ParseCpuList and AllowedCpus return them; the binary searches, the set intersection and the
 * sizing of CpuMask depend on that order. Bad text and failed system calls end in exceptions,
 * except in the search for neighbours, where a malformed file merely passes the question on to the
 * next source.
 */
#include "pv/CpuAffinity.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace pv {
namespace {

// Highest CPU number accepted anywhere; the kernel's own limit is 8192.
constexpr int kMaxCpu = 8191;

// A cpu_set_t sized at run time, as the kernel may have more than 1024 CPUs.
class CpuMask {
 public:
  explicit CpuMask(int cpus) : count_(cpus), set_(CPU_ALLOC(cpus), &Free) {
    // CPU_ALLOC returns null on failure and does not clear the memory it gives, so both are dealt
    // with before a bit is read.
    if (!set_) throw std::bad_alloc();
    CPU_ZERO_S(Bytes(), set_.get());
  }
  // The last entry must be the highest, as it sets the size: {2, 5} makes room for CPUs 0 to 5. An
  // empty list gets room for one, since back() needs an element.
  explicit CpuMask(const CpuList& cpus) : CpuMask(cpus.empty() ? 1 : cpus.back() + 1) {
    for (int cpu : cpus) CPU_SET_S(size_t(cpu), Bytes(), set_.get());
  }
  size_t Bytes() const { return CPU_ALLOC_SIZE(count_); }
  cpu_set_t* Get() const { return set_.get(); }
  CpuList List() const {
    CpuList cpus;
    for (int cpu = 0; cpu < count_; ++cpu)
      if (CPU_ISSET_S(size_t(cpu), Bytes(), set_.get())) cpus.push_back(cpu);
    return cpus;
  }

 private:
  static void Free(cpu_set_t* set) { CPU_FREE(set); }
  int count_;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set_;
};

void Check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// A number of decimal digits only, at most kMaxCpu.
bool ParseNumber(std::string_view text, int& value) {
  if (text.empty() || text.size() > 4) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0 && value <= kMaxCpu;
}

std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The CPUs listed in `file` that are in `allowed`; empty when the file is
// missing, malformed or does not list `cpu` (then it says nothing about it).
CpuList SharedWith(int cpu, const std::filesystem::path& file, const CpuList& allowed) {
  CpuList listed;
  try {
    listed = ParseCpuList(ReadLine(file));
  } catch (const std::invalid_argument&) {
    return {};
  }
  if (!std::binary_search(listed.begin(), listed.end(), cpu)) return {};
  CpuList both;
  std::set_intersection(listed.begin(), listed.end(), allowed.begin(), allowed.end(), std::back_inserter(both));
  return both;
}

}  // namespace

CpuList ParseCpuList(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  CpuList cpus;
  if (text.empty()) return cpus;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    int first = 0, last = 0;
    // With no dash both bounds are the same item. "0-2,5" gives 0, 1, 2 and 5, while an empty item
    // or a reversed range such as "3-1" throws.
    if (!ParseNumber(item.substr(0, dash), first) ||
        !ParseNumber(dash == std::string_view::npos ? item : item.substr(dash + 1), last) || last < first)
      throw std::invalid_argument("not a CPU list: \"" + std::string(text) + "\"");
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::string FormatCpuList(const CpuList& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    // j moves to the end of a run of consecutive numbers, so {0, 1, 2, 5} becomes "0-2,5".
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

CpuList AllowedCpus() {
  for (int cpus = 1024;; cpus *= 2) {
    CpuMask mask(cpus);
    if (sched_getaffinity(0, mask.Bytes(), mask.Get()) == 0) return mask.List();
    // EINVAL means the kernel's mask is larger than this one, so the size doubles, from 1024 up to
    // 8192; a failure at that last size, or another error, throws.
    if (errno != EINVAL || cpus > kMaxCpu) Check(errno, "sched_getaffinity");
  }
}

CpuChoice ParseCpuChoice(std::string_view text) {
  if (text == "auto") return {true, -1};
  int cpu = 0;
  if (!ParseNumber(text, cpu))
    throw std::invalid_argument("\"" + std::string(text) + "\" is neither a CPU number nor \"auto\"");
  return {false, cpu};
}

int ResolveCpu(const CpuChoice& choice, const CpuList& allowed, int current) {
  const int cpu = choice.automatic ? current : choice.cpu;
  if (!std::binary_search(allowed.begin(), allowed.end(), cpu))
    throw std::invalid_argument("CPU " + std::to_string(cpu) + " is not one of the CPUs this process may use (" +
                                FormatCpuList(allowed) + ")");
  return cpu;
}

// Tries the level 2 cache first, then the core's hardware threads, and at last settles for the CPU
// alone. Without a cache folder the error code leaves the loop nothing to visit instead of
// throwing.
CpuList NeighbourCpus(int cpu, const CpuList& allowed, const std::filesystem::path& cpu_root) {
  const auto folder = cpu_root / ("cpu" + std::to_string(cpu));
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "cache", ignored)) {
    if (ReadLine(entry.path() / "level") != "2") continue;
    if (auto cpus = SharedWith(cpu, entry.path() / "shared_cpu_list", allowed); !cpus.empty()) return cpus;
  }
  // Older kernels name the core's hardware threads thread_siblings_list only.
  for (const char* name : {"core_cpus_list", "thread_siblings_list"})
    if (auto cpus = SharedWith(cpu, folder / "topology" / name, allowed); !cpus.empty()) return cpus;
  return {cpu};
}

void PinCallingThread(int cpu, const CpuList& others) {
  const CpuMask later(others);
  pthread_attr_t attr;
  Check(pthread_attr_init(&attr), "pthread_attr_init");
  // Starts from the present defaults, so that only the affinity changes for threads created later
  // without attributes of their own.
  int error = pthread_getattr_default_np(&attr);
  if (error == 0) error = pthread_attr_setaffinity_np(&attr, later.Bytes(), later.Get());
  if (error == 0) error = pthread_setattr_default_np(&attr);
  // Destroyed before the check, since Check throws; error still holds the first failure.
  pthread_attr_destroy(&attr);
  Check(error, "pthread_setattr_default_np");
  const CpuMask own(CpuList{cpu});
  Check(pthread_setaffinity_np(pthread_self(), own.Bytes(), own.Get()), "pthread_setaffinity_np");
}

}  // namespace pv
