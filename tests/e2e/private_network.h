// Gives the calling thread (and every thread and process it starts later) a
// network of its own: a new network namespace whose loopback interface is up.
// Port 8080 is then free whatever runs on the machine, and every test starts
// on a network without leftovers (no lingering connections on the port).
//
// Needs the right to create network namespaces (root); without it the reason
// is returned and the caller skips.
#pragma once

#include <string>

namespace velmorin::e2e {

// True on success; otherwise `why` says what failed.
bool EnterFreshNetwork(std::string* why);

}  // namespace velmorin::e2e
