/*
 * Turns each length-prefixed message of the stream into a tree of WireNode values, using the type
 * descriptions collected from earlier messages. Next has ReadMessage load a payload, then reads
 * its type identifier: a negative one leads to ReceiveDescription, which fills received_, another
 * to WalkTopLevel, from where WalkValue, WalkRecord and WalkInterface recurse. They share one
 * cursor, pos_, and one bound, end_, over message_; an interface value can narrow the bound or
 * load a further message midway. A misfit is thrown as WalkFailure and becomes an error in the
 * caller's message. Messages have to be walked in stream order, since a value needs its
 * descriptions first.
 */
#include "client/wire_walker.h"

#include <limits>
#include <utility>

#include "codec/type_registry.h"
#include "codec/wire_integers.h"

namespace velmorin::client {

namespace {

using codec::CodecError;
using codec::TypeDescription;
using codec::TypeId;

// The limit itself is refused: the comparisons use >=, so the largest length accepted is 2^33 - 1.
constexpr std::uint64_t kLengthLimit = std::uint64_t{1} << 33;  // payloads and runs
constexpr std::size_t kReadPiece = 1 << 20;  // a long payload is read in pieces

// Carries a failure out of the walk to Next, which turns it into a value.
struct WalkFailure {
  Error error;
  std::uint64_t offset;
};

std::string Decimal(std::uint64_t n) { return std::to_string(n); }

// A list, array or map claiming more entries than there are bytes left:
// "decoding <what>: length exceeds input size (<count> <unit>)".
Error ExceedsInput(const char* what, std::uint64_t count, const char* unit) {
  return CodecError(std::string("decoding ") + what + ": length exceeds input size (" +
                    Decimal(count) + " " + unit + ")");
}

// "#64". (Appending rather than adding to a literal keeps GCC 12 from a false
// -Wrestrict warning.)
std::string IdText(TypeId id) {
  std::string text = "#";
  text += std::to_string(id);
  return text;
}

// The field of a walked record with wire field number `field`, or null.
const WireNode* FieldNode(const WireNode& record, int field) {
  // A linear search is enough: WalkRecord appends children in ascending field order, with no
  // number twice. Null means the writer left the field out, which callers treat as "keep the
  // default", not as an error.
  for (const WireNode& child : record.children) {
    if (child.field == field) return &child;
  }
  return nullptr;
}

// An absent field leaves `out` as it was and counts as success. The range is tested on the 64-bit
// number before the cast, because narrowing first would turn 2^32 + 65 into a plausible 65.
Error TypeIdField(const WireNode& record, int field, const char* name, TypeId& out) {
  const WireNode* node = FieldNode(record, field);
  if (node == nullptr) return {};
  if (node->signed_value < std::numeric_limits<TypeId>::min() ||
      node->signed_value > std::numeric_limits<TypeId>::max()) {
    return Error::Text(std::string("value for \"") + name + "\" out of range");
  }
  out = static_cast<TypeId>(node->signed_value);
  return {};
}

// The common part is itself a record in field 0, with the name in its field 0 and the identifier
// in its field 1. Without it, the name and identifier keep their defaults.
Error CommonFromNode(const WireNode& record, codec::CommonDescription& out) {
  const WireNode* common = FieldNode(record, 0);
  if (common == nullptr) return {};
  if (const WireNode* name = FieldNode(*common, 0)) out.Name = name->text;
  return TypeIdField(*common, 1, "Id", out.Id);
}

}  // namespace

// The field numbers passed to FieldNode here are the positions in the description records on the
// wire, so they must follow that layout. Several members may end up set; WalkValue and TypeLabel
// then choose by their own order. On an error `out` is left partly filled, so callers should not
// use it.
Error DescriptionFromNode(const WireNode& node, TypeDescription& out) {
  out = {};
  Error e;
  if (const WireNode* n = FieldNode(node, 0)) {
    auto& d = out.Array.emplace();
    if ((e = CommonFromNode(*n, d.Common))) return e;
    if ((e = TypeIdField(*n, 1, "Elem", d.Elem))) return e;
    if (const WireNode* len = FieldNode(*n, 2)) d.Len = len->signed_value;
  }
  if (const WireNode* n = FieldNode(node, 1)) {
    auto& d = out.List.emplace();
    if ((e = CommonFromNode(*n, d.Common))) return e;
    if ((e = TypeIdField(*n, 1, "Elem", d.Elem))) return e;
  }
  if (const WireNode* n = FieldNode(node, 2)) {
    auto& d = out.Record.emplace();
    if ((e = CommonFromNode(*n, d.Common))) return e;
    if (const WireNode* fields = FieldNode(*n, 1)) {
      for (const WireNode& f : fields->children) {
        codec::FieldDescription& field = d.Field.emplace_back();
        if (const WireNode* name = FieldNode(f, 0)) field.Name = name->text;
        if ((e = TypeIdField(f, 1, "Id", field.Id))) return e;
      }
    }
  }
  if (const WireNode* n = FieldNode(node, 3)) {
    auto& d = out.Map.emplace();
    if ((e = CommonFromNode(*n, d.Common))) return e;
    if ((e = TypeIdField(*n, 1, "Key", d.Key))) return e;
    if ((e = TypeIdField(*n, 2, "Elem", d.Elem))) return e;
  }
  std::optional<codec::CustomDescription>* custom[] = {&out.SelfEncoded, &out.BytesEncoded,
                                                       &out.TextEncoded};
  // The three custom kinds share one layout and sit in fields 4, 5 and 6, so the order of the
  // array above must match: i = 1 reads field 5 into BytesEncoded.
  for (int i = 0; i < 3; ++i) {
    if (const WireNode* n = FieldNode(node, 4 + i)) {
      if ((e = CommonFromNode(*n, custom[i]->emplace().Common))) return e;
    }
  }
  return {};
}

// The pointer may refer to an entry of received_. The walk methods hold on to it while a nested
// interface value adds further descriptions, which works because std::map does not move its
// entries on insertion; a container that does would leave them dangling.
const TypeDescription* WireWalker::Find(TypeId id) const {
  if (const TypeDescription* builtin = codec::TypeRegistry::BuiltinDescription(id)) return builtin;
  auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

// Does not fail for an unknown identifier, so it can be used while building error texts.
std::string WireWalker::TypeLabel(TypeId id) const {
  static constexpr const char* kBuiltin[] = {"bool",  "int",    "uint",    "float",
                                             "bytes", "string", "complex", "interface"};
  static constexpr const char* kDescriptionRecords[] = {
      "TypeDescription",   "ArrayDescription", "CommonDescription",
      "SliceDescription",  "StructDescription", "FieldDescription",
      "[]FieldDescription", "MapDescription",  "CustomDescription"};
  if (id >= 1 && id <= 8) return kBuiltin[id - 1];
  // The table is indexed by distance from kTypeDescriptionId, so its nine names must stay in the
  // order of the identifiers, up to kCustomDescriptionId.
  if (id >= codec::kTypeDescriptionId && id <= codec::kCustomDescriptionId) {
    return kDescriptionRecords[id - codec::kTypeDescriptionId];
  }
  auto it = received_.find(id);
  if (it == received_.end()) return IdText(id);  // not (yet) described
  const TypeDescription& d = it->second;
  std::string name;
  // Same order of precedence as in WalkValue, so the label names the member by which a value would
  // be decoded.
  if (d.Array) name = d.Array->Common.Name;
  else if (d.Map) name = d.Map->Common.Name;
  else if (d.List) name = d.List->Common.Name;
  else if (d.Record) name = d.Record->Common.Name;
  else if (d.SelfEncoded) name = d.SelfEncoded->Common.Name;
  else if (d.BytesEncoded) name = d.BytesEncoded->Common.Name;
  else if (d.TextEncoded) name = d.TextEncoded->Common.Name;
  return name.empty() ? IdText(id) : name + " " + IdText(id);
}

// ---- framing -------------------------------------------------------------

bool WireWalker::StreamByte(std::uint8_t& byte) {
  // get() returns an int, which keeps a data byte FF (255) apart from the end of the stream. The
  // offset advances just for bytes that arrived.
  const int c = in_.get();
  if (c == std::char_traits<char>::eof()) return false;
  byte = static_cast<std::uint8_t>(c);
  ++stream_offset_;
  return true;
}

// Three outcomes: true with a whole payload loaded; false with `clean_end` set and `failure` still
// empty; or false with `failure` set. Callers therefore have to test `clean_end` before they look
// into `failure`.
bool WireWalker::ReadMessage(std::optional<FramingFailure>& failure, bool& clean_end) {
  clean_end = false;
  prefix_read_ = false;
  message_offset_ = stream_offset_;
  std::uint8_t first;
  if (!StreamByte(first)) {
    clean_end = true;
    return false;
  }
  std::uint64_t length = first;
  // A first byte up to 7F is the length itself. Above that it is a negated byte count, followed by
  // the number with its highest byte first: FE 01 00 gives n = 256 - 254 = 2 and length 256. F8
  // announces the maximum of 8 bytes; 80 to F7 would announce more and are refused.
  if (first > 0x7F) {
    const unsigned n = 256u - first;
    if (n > 8) {
      failure = FramingFailure{CodecError("encoded unsigned integer out of range"), message_offset_};
      return false;
    }
    length = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t b;
      if (!StreamByte(b)) {
        failure = FramingFailure{Error::Text("unexpected EOF"), stream_offset_};
        return false;
      }
      length = length << 8 | b;
    }
  }
  // Tested before prefix_read_ is set, so a refused length is reported as not announced, whereas a
  // payload cut short later is announced but not framed.
  if (length >= kLengthLimit) {
    failure = FramingFailure{Error::Text("invalid message length"), message_offset_};
    return false;
  }
  prefix_read_ = true;
  message_length_ = length;
  message_.clear();
  payload_offset_ = stream_offset_;
  // Storage grows with the bytes that really arrive, not with the claim.
  while (message_.size() < length) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, length - message_.size()));
    const std::size_t old = message_.size();
    // For a length of 2.5 MiB the pieces are 1, 1 and 0.5 MiB. A huge claim followed by a few
    // bytes costs one piece before the short read ends it, and the second resize cuts the buffer
    // back to what arrived.
    message_.resize(old + piece);
    in_.read(reinterpret_cast<char*>(message_.data() + old), static_cast<std::streamsize>(piece));
    const auto got = static_cast<std::size_t>(in_.gcount());
    stream_offset_ += got;
    message_.resize(old + got);
    if (got < piece) {
      failure = FramingFailure{Error::Text("unexpected EOF"), stream_offset_};
      return false;
    }
  }
  // An empty payload gets here as well and counts as a message; Next then fails with "EOF" when it
  // looks for the type identifier.
  pos_ = 0;
  end_ = message_.size();
  ++messages_;
  return true;
}

// ---- numbers inside a message --------------------------------------------

void WireWalker::Fail(Error error, std::uint64_t offset) {
  // Leaves the walk by exception, so the recursive methods need no error returns. It is caught in
  // Next, or earlier in WalkInterface when the misfit lies within an interface value's own bytes.
  throw WalkFailure{std::move(error), offset};
}

// Same number format as the length prefix, but read from message_ and bounded by end_. The cursor
// moves after the checks have passed, and failures carry the offset of the number's first byte.
void WireWalker::ReadUnsigned(std::uint64_t& value, bool type_id) {
  const std::uint64_t at = Here();
  if (Unread() == 0) Fail(Error::Text("EOF"), at);
  const std::uint8_t first = message_[pos_];
  if (first <= 0x7F) {
    value = first;
    ++pos_;
    return;
  }
  const std::size_t n = 256u - first;
  if (n > 8) Fail(CodecError("encoded unsigned integer out of range"), at);
  // Unread() is at least 1 here, so the subtraction cannot wrap. With FE and one byte after it, n
  // = 2 exceeds 1 and the number is cut short.
  if (n > Unread() - 1) {
    // A receiving peer reads a unit's type identifier with its framing code,
    // which reports the cut short differently from a number inside a value.
    Fail(type_id ? Error::Text("unexpected EOF")
                 : CodecError("invalid uint data length " + Decimal(n) +
                              ": exceeds input size " + Decimal(Unread() - 1)),
         at);
  }
  ++pos_;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value << 8 | message_[pos_++];
}

void WireWalker::ReadSigned(std::int64_t& value) {
  std::uint64_t u;
  ReadUnsigned(u);
  value = codec::UnsignedToSigned(u);
}

// On return the next `n` bytes lie within the current bound, so callers can copy them and advance
// without another check. Unread() respects a narrowed end_, so a run inside an interface value
// cannot reach past that value. The failure offset is that of the length, not of the run.
void WireWalker::Length(std::uint64_t& n, const char* failure) {
  const std::uint64_t at = Here();
  ReadUnsigned(n);
  if (n >= kLengthLimit || n > Unread()) Fail(CodecError(failure), at);
}

// ---- messages ------------------------------------------------------------

bool WireWalker::Next(WalkedMessage& message) {
  message = WalkedMessage{};
  // Lets WalkInterface count the further messages it loads. It is reset on each way out, as the
  // caller's object may not outlive the call.
  current_ = &message;
  limited_ = false;
  std::optional<FramingFailure> failure;
  bool clean_end = false;
  const bool read = ReadMessage(failure, clean_end);
  // The framing fields are copied before the walk starts, because an interface value may call
  // ReadMessage again and overwrite the members they come from.
  message.offset = message_offset_;
  message.framed = read;
  message.announced = prefix_read_;
  if (prefix_read_) {
    message.length = message_length_;
    message.payload_offset = payload_offset_;
  }
  if (!read) {
    current_ = nullptr;
    if (clean_end) return false;
    message.error = failure->error;
    message.error_offset = failure->offset;
    return true;
  }
  try {
    std::uint64_t u;
    const std::uint64_t id_offset = Here();
    ReadUnsigned(u, /*type_id=*/true);
    // The low 32 bits, as a signed 32-bit number, are the identifier.
    const auto id = static_cast<TypeId>(static_cast<std::uint32_t>(codec::UnsignedToSigned(u)));
    message.id = id;
    if (id < 0) {
      message.is_description = true;
      // Negated in unsigned arithmetic, since negating the smallest 32-bit number as signed would
      // overflow. -65 becomes 65; the smallest number stays negative and is refused by the range
      // test in ReceiveDescription.
      ReceiveDescription(static_cast<TypeId>(0u - static_cast<std::uint32_t>(id)),
                         payload_offset_, message.description_node, message.description, 1);
      // A description has to fill its message exactly, whereas bytes left after a value are merely
      // counted in `trailing`.
      if (Unread() > 0) Fail(Error::Text("extra data in buffer"), Here());
    } else {
      message.has_value = true;
      WalkTopLevel(id, id_offset, message.value);
      message.trailing = Unread();
    }
  } catch (WalkFailure& f) {
    message.error = std::move(f.error);
    message.error_offset = f.offset;
  }
  current_ = nullptr;
  return true;
}

// Stores the description after it has been walked and converted in full, so a failing one leaves
// received_ unchanged. Identifiers it refers to are not looked up here: a type may mention one
// described later, or itself, and WalkValue reports a gap when a value needs it.
void WireWalker::ReceiveDescription(TypeId id, std::uint64_t id_offset, WireNode& node,
                                    TypeDescription& description, int depth) {
  if (id < codec::kFirstUserId || received_.count(id) != 0) {
    Fail(CodecError("duplicate type received"), id_offset);
  }
  const std::uint64_t start = Here();
  WalkRecord(codec::kTypeDescriptionId, *Find(codec::kTypeDescriptionId)->Record, node, depth);
  if (Error e = DescriptionFromNode(node, description)) Fail(std::move(e), start);
  received_.emplace(id, description);
}

void WireWalker::WalkTopLevel(TypeId id, std::uint64_t id_offset, WireNode& node) {
  const TypeDescription* d = Find(id);  // a description record's, or a received one
  // The basic kinds are decoded by the switch in WalkValue and need no description, so a null from
  // Find is an error just for identifiers outside this range.
  const bool builtin_kind = id >= codec::kBoolId && id <= codec::kInterfaceId;
  if (!builtin_kind && d == nullptr) {
    Fail(CodecError("unknown type id or corrupted data"), id_offset);
  }
  if (d != nullptr && d->Record) {
    WalkRecord(id, *d->Record, node, 1);
    return;
  }
  // A value that is not a record: the byte 00, then the value in full.
  const std::uint64_t at = Here();
  // For example, the string "hi" at top level is 00 02 68 69: the zero, the length 2, then the
  // text. Inside a record or list the zero is absent, which is why WalkValue does not expect it.
  std::uint64_t zero;
  ReadUnsigned(zero);
  if (zero != 0) Fail(CodecError("decode: corrupted data: non-zero delta for singleton"), at);
  WalkValue(id, node, 1);
}

// ---- values --------------------------------------------------------------

void WireWalker::WalkValue(TypeId id, WireNode& node, int depth) {
  node.type = id;
  node.offset = Here();
  // Top-level values start at depth 1, so level 1000 is still accepted and 1001 fails.
  if (depth > kMaxDepth) {
    Fail(Error::Text("values nested deeper than " + Decimal(kMaxDepth) + " levels"), Here());
  }
  using Kind = WireNode::Kind;
  switch (id) {
    case codec::kBoolId:
      node.kind = Kind::kBool;
      // The number is kept as sent, without checking that it is 0 or 1.
      ReadUnsigned(node.unsigned_value);
      return;
    case codec::kIntId:
      node.kind = Kind::kInt;
      ReadSigned(node.signed_value);
      return;
    case codec::kUintId:
      node.kind = Kind::kUint;
      ReadUnsigned(node.unsigned_value);
      return;
    case codec::kFloatId: {
      node.kind = Kind::kFloat;
      std::uint64_t u;
      ReadUnsigned(u);
      node.real = codec::UnsignedToFloat(u);
      return;
    }
    case codec::kComplexId: {
      node.kind = Kind::kComplex;
      std::uint64_t re, im;
      ReadUnsigned(re);
      ReadUnsigned(im);
      node.real = codec::UnsignedToFloat(re);
      node.imag = codec::UnsignedToFloat(im);
      return;
    }
    case codec::kBytesId:
    case codec::kStringId: {
      node.kind = id == codec::kBytesId ? Kind::kBytes : Kind::kString;
      std::uint64_t n;
      Length(n, "slice length too large");
      node.text.assign(reinterpret_cast<const char*>(&message_[pos_]), n);
      pos_ += n;
      return;
    }
    case codec::kInterfaceId:
      node.kind = Kind::kInterface;
      WalkInterface(node, depth);
      return;
    default:
      break;
  }

  const TypeDescription* d = Find(id);
  if (d == nullptr) Fail(CodecError("bad data: undefined type " + TypeLabel(id)), node.offset);
  // The first member present decides, in this order.
  if (d->Array) {
    node.kind = Kind::kArray;
    ReadUnsigned(node.count);
    // A negative Len converts to a huge unsigned number that a count could equal; the Len > 0
    // tests below then keep the loop from running.
    if (node.count != static_cast<std::uint64_t>(d->Array->Len)) {
      Fail(CodecError("length mismatch in array skip"), node.offset);
    }
    if (d->Array->Len > 0 && node.count > Unread()) {
      Fail(ExceedsInput("array or slice", node.count, "elements"), node.offset);
    }
    for (std::uint64_t i = 0; d->Array->Len > 0 && i < node.count; ++i) {
      WalkValue(d->Array->Elem, node.children.emplace_back(), depth + 1);
    }
  } else if (d->Map) {
    node.kind = Kind::kMap;
    ReadUnsigned(node.count);
    if (node.count > Unread()) {
      Fail(ExceedsInput("map", node.count, "entries"), node.offset);
    }
    for (std::uint64_t i = 0; i < node.count; ++i) {
      const std::uint64_t at = Here();
      // The check above asks for just one byte per entry, so the bytes can still run out midway.
      // Stopping here matters because a record accepts the end of the message as its own end and
      // would otherwise yield empty entries up to the announced count.
      if (Unread() == 0) {
        Fail(ExceedsInput("map", node.count, "entries"), at);
      }
      WalkValue(d->Map->Key, node.children.emplace_back(), depth + 1);
      WalkValue(d->Map->Elem, node.children.emplace_back(), depth + 1);
    }
  } else if (d->List) {
    node.kind = Kind::kList;
    ReadUnsigned(node.count);
    if (node.count > Unread()) {
      // Every element takes at least one byte.
      Fail(ExceedsInput("array or slice", node.count, "elements"), node.offset);
    }
    for (std::uint64_t i = 0; i < node.count; ++i) {
      if (Unread() == 0) {
        Fail(ExceedsInput("array or slice", node.count, "elements"), Here());
      }
      WalkValue(d->List->Elem, node.children.emplace_back(), depth + 1);
    }
  } else if (d->Record) {
    WalkRecord(id, *d->Record, node, depth);
  } else if (d->SelfEncoded || d->BytesEncoded || d->TextEncoded) {
    node.kind = Kind::kSelfEncoded;
    std::uint64_t n;
    Length(n, "self-encoded value: length too large for buffer");
    node.text.assign(reinterpret_cast<const char*>(&message_[pos_]), n);
    pos_ += n;
  } else {
    // Reached by a description with no member set. Such a description is accepted on arrival and
    // fails when a value of its type is walked.
    Fail(CodecError("bad data: ignore can't handle type " + TypeLabel(id)), node.offset);
  }
}

void WireWalker::WalkRecord(TypeId id, const codec::StructDescription& record, WireNode& node,
                            int depth) {
  node.kind = WireNode::Kind::kRecord;
  node.type = id;
  node.offset = Here();
  if (depth > kMaxDepth) {
    Fail(Error::Text("values nested deeper than " + Decimal(kMaxDepth) + " levels"), Here());
  }
  // Names are checked before the first delta is read, so a type with an unnamed field fails even
  // for a value that sends no fields.
  for (const codec::FieldDescription& f : record.Field) {
    if (f.Name.empty()) {
      Fail(CodecError("empty name for remote field of type " + record.Common.Name), node.offset);
    }
  }
  const auto fields = static_cast<std::int64_t>(record.Field.size());
  std::int64_t current = -1;
  while (Unread() > 0) {
    const std::uint64_t at = Here();
    std::uint64_t delta;
    ReadUnsigned(delta);
    // With the top bit set, the casts to a signed number below would turn negative.
    if (delta >> 63) Fail(CodecError("decode: corrupted data: negative delta"), at);
    if (delta == 0) return;  // the terminator
    // Written as a subtraction because current + delta could overflow for a huge delta. With 3
    // fields and current = -1, delta 3 passes (-1 >= 0 is false) and selects field 2; delta 4
    // gives -1 >= -1 and fails.
    if (current >= fields - static_cast<std::int64_t>(delta)) {
      Fail(CodecError("bad data: field numbers out of bounds"), at);
    }
    current += static_cast<std::int64_t>(delta);
    const codec::FieldDescription& f = record.Field[static_cast<std::size_t>(current)];
    // The reference stays good during the recursion, since the next sibling is added after
    // WalkValue has returned.
    WireNode& child = node.children.emplace_back();
    child.label = f.Name;
    child.field = static_cast<int>(current);
    WalkValue(f.Id, child, depth + 1);
  }
  // The end of the message ends the record too; the terminator may be missing.
}

// Reads the type name, any descriptions, the concrete identifier, a byte count and then the value.
// An empty name is nil and nothing follows it.
void WireWalker::WalkInterface(WireNode& node, int depth) {
  std::uint64_t n;
  const std::uint64_t at = Here();
  ReadUnsigned(n);
  if (n >= kLengthLimit || n > Unread()) {
    Fail(CodecError("bad interface encoding: name too large for buffer"), at);
  }
  node.text.assign(reinterpret_cast<const char*>(&message_[pos_]), n);
  pos_ += n;
  if (n == 0) return;  // nil

  // Descriptions of the concrete type may come first; each ends a message
  // (or, in the same message, is followed by the length of the next unit).
  for (;;) {
    if (Unread() == 0) {
      if (limited_) Fail(Error::Text("unexpected EOF"), Here());
      std::optional<FramingFailure> failure;
      bool clean_end = false;
      // Replaces message_, the cursor and the bound, so the enclosing values carry on in the new
      // message once this one is done. What they have gathered so far is unaffected, as nodes hold
      // copies of their bytes. Inside a limited value this would destroy the bytes being walked,
      // hence the test before it.
      if (!ReadMessage(failure, clean_end)) {
        if (clean_end) Fail(Error::Text("unexpected EOF"), offset());
        throw WalkFailure{failure->error, failure->offset};
      }
      if (current_ != nullptr) ++current_->extra_messages;
    }
    std::uint64_t u;
    const std::uint64_t id_offset = Here();
    ReadUnsigned(u, /*type_id=*/true);
    const auto id = static_cast<TypeId>(static_cast<std::uint32_t>(codec::UnsignedToSigned(u)));
    if (id >= 0) {
      node.concrete = id;
      node.concrete_offset = id_offset;
      break;
    }
    // Refusing descriptions here also means that a value given up and shown as raw bytes has added
    // nothing to received_.
    if (limited_) Fail(Error::Text("a description inside an interface value's data"), Here());
    WireNode description;
    TypeDescription walked;
    ReceiveDescription(static_cast<TypeId>(0u - static_cast<std::uint32_t>(id)), Here(),
                       description, walked, depth + 1);
    if (Unread() > 0) {
      std::uint64_t unit;
      ReadUnsigned(unit);  // the length of the next unit; not needed
    }
  }

  std::uint64_t d;
  const std::uint64_t data_at = Here();
  ReadUnsigned(d);
  if (d >= kLengthLimit || d > Unread()) {
    Fail(CodecError("bad interface encoding: data length too large for buffer"), data_at);
  }
  // The concrete value in top-level form, within its d bytes. Readers pass
  // over these bytes without looking at them, so a value that does not
  // decode is shown as bytes rather than stopping the walk.
  const std::size_t value_end = pos_ + static_cast<std::size_t>(d);
  const std::size_t saved_end = end_;
  const bool saved_limited = limited_;
  const std::size_t value_start = pos_;
  end_ = value_end;
  limited_ = true;
  try {
    // Walked into a local node and moved over on success, so a failed attempt leaves no
    // half-filled child behind.
    WireNode value;
    WalkTopLevel(node.concrete, node.concrete_offset, value);
    node.children.push_back(std::move(value));
  } catch (WalkFailure& f) {
    node.raw = true;
    node.note = f.error.text();
    node.data.assign(reinterpret_cast<const char*>(&message_[value_start]),
                     static_cast<std::size_t>(d));
    node.children.clear();
  }
  // Continues after exactly `d` bytes, whether the value was decoded, failed midway or left some
  // unread. Restoring the bound and the flag here also undoes what a nested interface value had
  // set when it was left by an exception.
  pos_ = value_end;
  end_ = saved_end;
  limited_ = saved_limited;
}

}  // namespace velmorin::client
