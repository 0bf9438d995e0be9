// What a running process holds and has used, read from /proc/<pid>: its
// resident memory, its address space, its open descriptors and its CPU time. The hostile-peer tests
// compare these before and after a scenario to see that one peer costs the server only what it
// really sent, and that everything is given back when it leaves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace velmorin::hostile {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// VmRSS: the bytes of the process's memory that are resident.
std::optional<std::size_t> ResidentBytes(pid_t pid);
// VmSize: the bytes of address space the process has mapped.
std::optional<std::size_t> MappedBytes(pid_t pid);
// The number of entries of /proc/<pid>/fd.
std::optional<std::size_t> OpenDescriptors(pid_t pid);
// One line per open descriptor: its number, what it refers to, and for a TCP
// socket its state and ports. Said when a descriptor outlives its scenario.
std::string DescribeDescriptors(pid_t pid);
// The CPU time the process has used so far, user and system, in seconds.
std::optional<double> CpuSeconds(pid_t pid);

}  // namespace velmorin::hostile
