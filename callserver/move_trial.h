// Whether moving connections off a busy loop paid.
//
// A loop that stays overloaded moves some of its connections to a less busy
// loop. That helps only when the loop was what held its callers back: the
// connections left to it are then answered sooner and call more often. When
// the callers set the pace themselves (a client that cannot send any
// faster, keeping both sides busy), the ones left call as often as before;
// the move only spread the same calls over more loops, each waking for
// fewer of them at a higher cost per call, and it is undone.
//
// The judgement compares the calls per connection of the loop over the two
// windows before the move with those over the first two whole windows after
// it. A loop that was the bottleneck would give each connection left
// connections / (connections - moved) times its calls; the move has paid
// when at least a quarter of that rise shows. A move judged paid is judged
// once more over the next two windows, since the callers' own pace can rise
// for a while by itself.
#pragma once

#include <cstddef>

namespace velmorin::callserver {

struct MoveTrial {
  double calls_per_connection = 0;  // per second, over the window before the move
  std::size_t connections = 0;      // the loop's, before the move
  std::size_t moved = 0;            // how many it moved
};

// True when the move has paid, given the calls per connection per second of
// the connections left, over the first whole window after the move. A move
// judged against a window without calls (its load came from something else)
// is kept, as is one that took every connection.
bool MovePaid(const MoveTrial& trial, double calls_per_connection_after);

}  // namespace velmorin::callserver
