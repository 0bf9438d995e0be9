// A generic reader of one direction of a connection: it walks a captured
// value stream message by message without any local record, takes in the
// type descriptions the writer sends and decodes every value by them, so that
// fields no local record knows are shown as well. Made for people who write
// a peer in another language and need to see what is on the wire.
//
// It applies the reading rules a receiving peer applies: message framing,
// descriptions for identifiers from 64 up and never twice, record fields by
// their deltas, lists and arrays by their counts, maps, texts, byte strings,
// self-encoded values and interface values (whose descriptions may arrive in
// the middle of a value, ending its message). The first thing that does not
// fit stops the walk with the same text a receiving decoder would give, and
// with the stream offset of the item that does not fit.
//
// Walking nests as deep as the values do, up to kMaxDepth levels (a record
// type that contains itself can nest as deep as its message is long).
//
// Not thread-safe; one walker per stream.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/description_records.h"
#include "codec/error.h"

namespace velmorin::client {

// One decoded value, with the stream offset of its first byte.
struct WireNode {
  enum class Kind : std::uint8_t {
    kBool,
    kInt,
    kUint,
    kFloat,
    kComplex,
    kBytes,
    kString,
    kInterface,  // `text` holds the concrete type's name; empty for nil
    kRecord,
    kList,
    kArray,
    kMap,  // children alternate key, element
    kSelfEncoded,
  };

  Kind kind = Kind::kUint;
  codec::TypeId type = 0;   // the wire type it was read as
  std::uint64_t offset = 0;
  std::string label;        // field name for record fields, empty otherwise
  int field = -1;           // wire field number for record fields

  std::uint64_t unsigned_value = 0;  // kBool, kUint
  std::int64_t signed_value = 0;     // kInt
  double real = 0;                   // kFloat, kComplex
  double imag = 0;                   // kComplex
  std::string text;                  // kBytes, kString, kSelfEncoded, kInterface name
  std::uint64_t count = 0;           // kList, kArray, kMap: as announced
  codec::TypeId concrete = 0;        // kInterface: the concrete type's identifier
  std::uint64_t concrete_offset = 0;
  bool raw = false;                  // kInterface: the value could not be decoded
  std::string data;                  // kInterface: its bytes when `raw`
  std::string note;                  // kInterface: why it could not be decoded
  std::vector<WireNode> children;
};

// One message of the stream as walked.
struct WalkedMessage {
  bool announced = false;  // its length prefix was read
  bool framed = false;     // all of its payload was read
  std::uint64_t offset = 0;       // of its length prefix
  std::uint64_t length = 0;       // payload bytes
  std::uint64_t payload_offset = 0;
  codec::TypeId id = 0;           // as announced: negative for a description
  bool is_description = false;
  codec::TypeDescription description;  // a description: as received
  WireNode description_node;           // a description: the record as walked
  WireNode value;                      // a value
  bool has_value = false;
  std::uint64_t trailing = 0;  // bytes after the end of the value (readers ignore them)
  std::uint64_t extra_messages = 0;  // further messages an interface value took
  // With `error` set: the length fields hold what the prefix announced.
  Error error;                  // the first thing that does not fit
  std::uint64_t error_offset = 0;
};

class WireWalker {
 public:
  static constexpr int kMaxDepth = 1000;

  explicit WireWalker(std::istream& in) : in_(in) {}

  // Walks the next message; false at the clean end of the stream (no byte
  // left before a length prefix). A message with `error` set ends the walk.
  bool Next(WalkedMessage& message);

  std::uint64_t offset() const { return stream_offset_; }
  std::uint64_t messages() const { return messages_; }

  // The description received for `id`, or the built-in one of a description
  // record; null when there is none.
  const codec::TypeDescription* Find(codec::TypeId id) const;
  // "string", "Message #66", "#70" (no name, or not described yet), ...
  std::string TypeLabel(codec::TypeId id) const;

 private:
  struct FramingFailure {
    Error error;
    std::uint64_t offset;
  };

  // Framing.
  bool ReadMessage(std::optional<FramingFailure>& failure, bool& clean_end);
  bool StreamByte(std::uint8_t& byte);

  // Numbers and runs inside the current message (or the current limit).
  std::uint64_t Here() const { return payload_offset_ + pos_; }
  std::size_t Unread() const { return end_ - pos_; }
  // `type_id`: the number is the type identifier that opens a unit.
  void ReadUnsigned(std::uint64_t& value, bool type_id = false);
  void ReadSigned(std::int64_t& value);

  // Values.
  // Walks the description of `id` that follows into `node` and `description`
  // and keeps it; a duplicate is reported at `id_offset`.
  void ReceiveDescription(codec::TypeId id, std::uint64_t id_offset, WireNode& node,
                          codec::TypeDescription& description, int depth);
  void WalkTopLevel(codec::TypeId id, std::uint64_t id_offset, WireNode& node);
  void WalkValue(codec::TypeId id, WireNode& node, int depth);
  void WalkRecord(codec::TypeId id, const codec::StructDescription& record, WireNode& node,
                  int depth);
  void WalkInterface(WireNode& node, int depth);
  void Length(std::uint64_t& n, const char* what);

  [[noreturn]] void Fail(Error error, std::uint64_t offset);

  std::istream& in_;
  std::uint64_t stream_offset_ = 0;
  std::uint64_t messages_ = 0;
  std::map<codec::TypeId, codec::TypeDescription> received_;

  std::uint64_t message_offset_ = 0;  // of the last length prefix read
  std::uint64_t message_length_ = 0;
  bool prefix_read_ = false;
  std::vector<std::uint8_t> message_;
  std::uint64_t payload_offset_ = 0;  // stream offset of message_[0]
  std::size_t pos_ = 0;
  std::size_t end_ = 0;  // end of the message, or of the interface value walked
  bool limited_ = false;
  WalkedMessage* current_ = nullptr;
};

// The description record decoded from a walked TypeDescription value; an
// identifier outside the 32-bit range gives the reader's overflow text.
Error DescriptionFromNode(const WireNode& node, codec::TypeDescription& out);

}  // namespace velmorin::client
