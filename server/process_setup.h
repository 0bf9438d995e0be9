// Process-level preparations the entry makes before anything else.
#pragma once

namespace velmorin::server {

// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so
// that no socket opened later can take the number of a standard stream: a
// console line would otherwise be written into a client's connection. A
// standard output closed this way then swallows its lines, as a failed write
// would have dropped them.
void KeepStandardDescriptorsOpen();

// Makes every thread allocate from one heap (the allocator would otherwise
// give threads heaps of their own, up to eight per CPU). The server's threads
// allocate little once its connections have made a call, so they seldom
// meet there; and one heap gives back what is freed when memory is returned
// to the system (a thread's own heap keeps its topmost free memory), and
// keeps each stored message close to its own size on a machine of any size.
void UseOneHeap();

// Raises the soft limit on open descriptors to the hard limit, so that the
// number of simultaneous connections is bounded by what the system allows
// the process, not by a conservative default. Failure is ignored.
void RaiseOpenFileLimit();

}  // namespace velmorin::server
