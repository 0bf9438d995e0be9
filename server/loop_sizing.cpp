#include "server/loop_sizing.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace velmorin::server {

namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<unsigned long long> ParseNumber(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where the cgroup v2 hierarchy is mounted.
std::string CgroupMount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> ..."
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string skip, mount_point;
    fields >> skip >> skip >> skip >> skip >> mount_point;
    if (!mount_point.empty()) return mount_point;
  }
  return "/sys/fs/cgroup";
}

// The cgroup v2 path of the process ("/" and below), from /proc/self/cgroup.
std::optional<std::string> OwnCgroup() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // The cgroup v2 line is "0::<path>".
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> CpusOfQuota(std::string_view cpu_max) {
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = ParseNumber(cpu_max.substr(0, blank));
  const auto period = ParseNumber(cpu_max.substr(blank + 1));
  // "max" is no quota; a period of 0 is not one the kernel takes.
  if (!quota || !period || *period == 0) return std::nullopt;
  const unsigned long long cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 20));
}

std::optional<unsigned> QuotaCpus(const std::string& mount, std::string cgroup) {
  if (cgroup.empty() || cgroup[0] != '/') return std::nullopt;
  std::optional<unsigned> fewest;
  for (;;) {
    const std::string folder = cgroup == "/" ? mount : mount + cgroup;
    if (const auto cpu_max = ReadFirstLine(folder + "/cpu.max")) {
      if (const auto cpus = CpusOfQuota(*cpu_max)) fewest = std::min(fewest.value_or(*cpus), *cpus);
    }
    if (cgroup == "/") break;
    const std::size_t slash = cgroup.rfind('/');
    cgroup = slash == 0 ? "/" : cgroup.substr(0, slash);
  }
  return fewest;
}

unsigned UsableCpus() {
  unsigned cpus = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = CPU_COUNT(&mask);
  if (cpus == 0) {
    // More CPUs than the set holds, or no answer: as many as are online.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  if (const auto cgroup = OwnCgroup()) {
    if (const auto quota = QuotaCpus(CgroupMount(), *cgroup)) cpus = std::min(cpus, *quota);
  }
  return std::max(1u, cpus);
}

unsigned LoopsForDescriptors(std::size_t free_descriptors) {
  const std::size_t loops = free_descriptors / 2 / kDescriptorsPerLoop;
  return static_cast<unsigned>(std::clamp<std::size_t>(loops, 1, 1u << 20));
}

std::optional<std::size_t> FreeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const std::size_t numbers =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (std::size_t{1} << 30)
          ? std::size_t{1} << 30
          : static_cast<std::size_t>(limit.rlim_cur);
  DIR* table = ::opendir("/proc/self/fd");
  if (table == nullptr) return std::nullopt;
  const int own = ::dirfd(table);
  // A new descriptor takes a number below the limit; those held above it
  // (inherited before the limit was lowered) take none of them.
  std::size_t taken = 0;
  while (const dirent* entry = ::readdir(table)) {
    const auto fd = ParseNumber(entry->d_name);
    if (fd && static_cast<int>(*fd) != own && *fd < numbers) ++taken;
  }
  ::closedir(table);
  return numbers > taken ? numbers - taken : 0;
}

unsigned ConnectionLoopCount() {
  unsigned loops = UsableCpus();
  if (const auto free = FreeDescriptors()) loops = std::min(loops, LoopsForDescriptors(*free));
  return loops;
}

}  // namespace velmorin::server
