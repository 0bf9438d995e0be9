// A history reply read from a known point on: the messages before index
// `from` are walked past without being built, so a caller that already holds
// them (a mirror, a chat window) pays for the new messages only.
//
// Every reply of the chat service carries the whole history, which only ever
// grows, so what a holder of the first `from` messages lacks is the suffix.
// To tell a server whose history is different (a new process) from one whose
// history has grown, the caller hands in copies of the messages it holds just
// before `from` (at least the last one); each is compared with the reply's
// message at the same index, and a reply shorter than `from` or differing in
// any of them does not continue what the caller holds. The caller then asks
// for the whole history again (from 0).
//
// It reads the body of any reply record whose `History` field is the list of
// messages (GetHistoryReply, SendMessageReply), matching fields by name and
// passing over fields it does not know, as the record decoder does. The walk
// goes through the codec's value walker, so it accepts exactly the streams the
// decoder accepts and fails with the decoder's texts; a `History`, message,
// `Sender` or `Content` of another kind than the reply records declare fails
// with a text that names it.
//
// Use it as the reply of a call: CallClient::Start<HistoryTail>(method, args,
// timeout, HistoryTail(from, held)). Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "codec/error.h"
#include "codec/stream_decoder.h"
#include "shared/message.h"

namespace velmorin::client {

class HistoryTail {
 public:
  HistoryTail() = default;  // the whole history, nothing to compare
  // Keeps the messages from `from` on; `held` are the caller's copies of the
  // messages at [from - held.size(), from), compared with the reply's.
  HistoryTail(std::size_t from, std::vector<shared::Message> held);

  // Reads the reply body that `decoder` holds next (the call client calls it).
  Error ReadFrom(codec::StreamDecoder& decoder);

  // The whole history's length in the reply.
  std::size_t length() const { return length_; }
  // Whether the reply holds at least `from` messages and each held message
  // equals the reply's at its index: the caller's messages are its prefix.
  bool continues() const { return continues_; }
  // The reply's messages from `from` on (only when continues()).
  const std::vector<shared::Message>& messages() const { return messages_; }
  std::vector<shared::Message>& messages() { return messages_; }
  // The reply's `Success` field (false when the reply has none).
  bool success() const { return success_; }
  std::size_t from() const { return from_; }

 private:
  class Walk;

  // The index of the first held message.
  std::size_t held_from() const { return from_ - held_.size(); }

  std::size_t from_ = 0;
  std::vector<shared::Message> held_;
  std::size_t length_ = 0;
  bool continues_ = true;
  bool success_ = false;
  std::vector<shared::Message> messages_;
};

}  // namespace velmorin::client
