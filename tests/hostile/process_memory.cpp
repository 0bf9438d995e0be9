/*
 * Takes figures on a process from the text files and descriptor links under its /proc folder,
 * opening them anew on each call and keeping nothing between calls. The numeric readers return an
 * empty optional when the figure cannot be had. The descriptor listing instead returns text,
 * joining two sources: the links name socket inodes, and the TCP tables, loaded first, say what
 * state those inodes are in.
 */
#include "tests/hostile/process_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace velmorin::hostile {

namespace {

// A "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::size_t> StatusKilobytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Including the colon makes the whole name match, so a longer name with the same beginning is
    // passed over.
    if (line.rfind(name + ":", 0) != 0) continue;
    try {
      // stoull skips the blanks and stops before "kB": "VmRSS:   1234 kB" gives 1234 * 1024 =
      // 1263616.
      return std::stoull(line.substr(name.size() + 1)) * kKiB;
    } catch (...) {
      return std::nullopt;
    }
  }
  // Also reached when the file cannot be opened, since the first getline then fails.
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> ResidentBytes(pid_t pid) { return StatusKilobytes(pid, "VmRSS"); }

std::optional<std::size_t> MappedBytes(pid_t pid) { return StatusKilobytes(pid, "VmSize"); }

std::optional<std::size_t> OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

namespace {

// Socket inode -> "state local-port -> remote-port", from the process's view
// of its network namespace.
std::map<std::string, std::string> TcpSockets(pid_t pid) {
  static const char* const kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  std::map<std::string, std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto port = [](const std::string& address) {
        const std::size_t colon = address.rfind(':');
        // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives "8080".
        return colon == std::string::npos
                   ? address
                   : std::to_string(std::stoul(address.substr(colon + 1), nullptr, 16));
      };
      // The state is hexadecimal too and indexes kStates: "0A" is 10, LISTEN. A number past the
      // table shows as "?".
      const unsigned long number = std::stoul(state, nullptr, 16);
      out[inode] = std::string(number < std::size(kStates) ? kStates[number] : "?") + " " +
                   port(local) + " -> " + port(remote) + " queues " + queues;
    }
  }
  return out;
}

}  // namespace

std::string DescribeDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::map<std::string, std::string> sockets = TcpSockets(pid);
  // Keyed by number, so that 10 sorts after 9 whatever order readdir gives.
  std::map<int, std::string> lines;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return "no " + folder;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    // readlink writes no terminating zero, so the line is built from the length n; a failed call
    // leaves it empty.
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    std::string line(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    // socket:[12345]
    if (line.starts_with("socket:[")) {
      // Drops the 8 characters before the inode and the closing bracket: "socket:[12345]" has 14,
      // so 14 - 9 = 5 are kept. Sockets absent from the TCP tables keep their plain line.
      if (auto it = sockets.find(line.substr(8, line.size() - 9)); it != sockets.end()) {
        line += " " + it->second;
      }
    }
    lines[std::atoi(entry->d_name)] = line;
  }
  ::closedir(dir);
  std::string out;
  for (const auto& [fd, line] : lines) out += std::to_string(fd) + ": " + line + "\n";
  return out;
}

std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: fields are counted
  // after its closing parenthesis. utime and stime are fields 14 and 15.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoull(field);
  }
  // Ticks become seconds: at 100 ticks a second, 250 ticks are 2.5.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velmorin::hostile
