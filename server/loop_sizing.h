// How many connection loops the server runs: one per CPU the process may
// use, as few as its descriptors leave room for, and never fewer than one.
//
// The CPUs the process may use are those of its CPU affinity mask (taskset,
// a container's cpuset), reduced to its cgroup's CPU quota where one is set
// (cgroup v2 cpu.max, at its own level or any level above; a quota of 1.5
// CPUs counts as 2). A loop more than the process can run at once only adds
// wake-ups.
//
// Descriptors: each loop holds two (its eventfd, and its ring or epoll
// instance). The loops take at most half of the descriptors the process can
// still open when they are set up, so that a low limit leaves the other half
// to connections rather than to loops that would have nothing to serve.
//
// Reading the mask, the cgroup files or the descriptor table can fail (no
// /proc, no cgroup v2): what cannot be read sets no bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin::server {

// Descriptors each connection loop holds.
inline constexpr unsigned kDescriptorsPerLoop = 2;

// The CPUs the calling thread may run on, bounded by its cgroup's quota; at
// least 1.
unsigned UsableCpus();

// The whole CPUs a cpu.max line ("<quota> <period>", or "max <period>")
// grants, rounded up; nothing when it sets no quota or cannot be read.
std::optional<unsigned> CpusOfQuota(std::string_view cpu_max);

// The whole CPUs that the quotas of cgroup `cgroup` (a path such as
// "/system.slice/x.service") and of every cgroup above it grant, the
// hierarchy being mounted at `mount`: the smallest of them; nothing when none
// sets a quota.
std::optional<unsigned> QuotaCpus(const std::string& mount, std::string cgroup);

// How many loops `free_descriptors` leave room for: at most half of them go
// to loops; at least 1.
unsigned LoopsForDescriptors(std::size_t free_descriptors);

// How many more descriptors the process may open now: its soft limit less
// the descriptors it holds. Nothing when either cannot be read.
std::optional<std::size_t> FreeDescriptors();

// The number of loops to run: min(UsableCpus(), LoopsForDescriptors(...)).
unsigned ConnectionLoopCount();

}  // namespace velmorin::server
