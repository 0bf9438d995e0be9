// Where the gateway's history comes from: a source runs on a thread of its
// own and alone writes to the HistoryMirror it was made with, from that
// thread, in one of the mirror's three ways:
//   - Append(messages) for messages that follow what the mirror holds;
//   - Replace(messages) when the history is another one (a restarted server,
//     a stream that was trimmed or recreated): a new store with the next
//     epoch, which every event stream announces with "resync" and follows
//     again from index 0;
//   - Apply(history, check_held) for a whole history, as a chat server's
//     reply carries it: the mirror appends the suffix, or replaces;
// and says with SetStatus whether it reaches its history (the pages' status
// events, the 502 answers and /healthz follow it).
//
// The chat server's own source is ChatUpstream (web/chat_upstream.h), which
// polls the server; another source publishes the same way.
//
// Thread safety: Start, StopPolling and Stop are called from the gateway's
// thread, once each and in that order (Stop may come without the others).
#pragma once

namespace velmorin::web {

class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // Starts the source's thread.
  virtual void Start() = 0;
  // The gateway stops: the source publishes nothing more it would have to
  // wait for (no polls, no reconnecting).
  virtual void StopPolling() = 0;
  // Ends the source's thread.
  virtual void Stop() = 0;
};

}  // namespace velmorin::web
