/*
 * Builds byte streams as a peer would send them, feeds them to a StreamDecoder and turns the
 * result of each call into text. Wire encodes numbers and texts, the description builders write
 * records through it with RecordOut, and Stream::Message puts a length before a finished payload.
 * The two runners differ in their source: one gives all bytes at once, the other reveals them one
 * by one. Within a run, one source and one decoder serve the steps in order, so a step starts
 * where the last one stopped.
 */
#include "decoder/decoder_test_support.h"

#include <sstream>

#include "tests/support/byte_notation.h"

namespace velmorin::codec::testing {

ByteVector Hex(std::string_view text) { return velmorin::testing::ParseByteNotation(text); }

// A value below 128 is its own byte. A larger one is a count byte, 256 minus the number of value
// bytes, then those bytes with the highest first and no leading zeros: 300 is 0x012C, so n is 2
// and the output is FE 01 2C.
Wire& Wire::U(std::uint64_t value) {
  if (value < 0x80) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  std::uint8_t buf[8];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) buf[n++] = static_cast<std::uint8_t>(v);
  bytes_.push_back(static_cast<std::uint8_t>(256 - n));
  for (int k = n - 1; k >= 0; --k) bytes_.push_back(buf[k]);
  return *this;
}

// The sign goes into bit 0: 65 becomes 130, and -65 is complemented to 64, shifted and marked as
// 129. Complementing instead of negating also covers the lowest int64, which has no positive
// counterpart.
Wire& Wire::I(std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  return U(value < 0 ? (~u << 1) | 1u : u << 1);
}

Wire& Wire::Text(std::string_view text) {
  U(text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

Wire& Wire::Raw(std::initializer_list<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Wire& Wire::Raw(const ByteVector& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Wire& Wire::Hex(std::string_view text) { return Raw(testing::Hex(text)); }

namespace {

// An empty name or a zero id is left out and the next delta covers the gap: without a name, the id
// gets delta 2 instead of 1. The terminator is written in either case.
void PutCommon(Wire& w, std::string_view name, std::int64_t id) {
  RecordOut common(w);
  if (!name.empty()) common.Field(0).Text(name);
  if (id != 0) common.Field(1).I(id);
  common.End();
}

// A description payload: the negative identifier, then the TypeDescription
// with its member number `member`, a record holding the common part as field 0
// and whatever `rest` writes after it.
template <class Rest>
Wire Describe(std::int64_t id, int member, std::string_view name, Rest rest) {
  Wire w;
  w.I(-id);
  RecordOut type(w);
  type.Field(member);
  RecordOut inner(w);
  inner.Field(0);
  PutCommon(w, name, id);
  // The callback gets the RecordOut that wrote field 0, so its deltas go on from there and
  // Field(1) writes 1. It must not call End, which follows here for both records, inner first.
  rest(inner);
  inner.End();
  type.End();
  return w;
}

}  // namespace

Wire RecordDesc(std::int64_t id, std::string_view name, const std::vector<WireField>& fields) {
  return Describe(id, 2, name, [&](RecordOut& record) {
    if (fields.empty()) return;
    Wire& w = record.Field(1).U(fields.size());
    for (const WireField& f : fields) {
      // Each element is a record with its own delta count, and its terminator is written even when
      // name and id are both left out.
      RecordOut field(w);
      if (!f.name.empty()) field.Field(0).Text(f.name);
      if (f.id != 0) field.Field(1).I(f.id);
      field.End();
    }
  });
}

Wire ListDesc(std::int64_t id, std::string_view name, std::int64_t elem) {
  return Describe(id, 1, name, [&](RecordOut& list) {
    if (elem != 0) list.Field(1).I(elem);
  });
}

Wire ArrayDesc(std::int64_t id, std::string_view name, std::int64_t elem, std::int64_t len) {
  return Describe(id, 0, name, [&](RecordOut& array) {
    if (elem != 0) array.Field(1).I(elem);
    if (len != 0) array.Field(2).I(len);
  });
}

Wire MapDesc(std::int64_t id, std::string_view name, std::int64_t key, std::int64_t elem) {
  return Describe(id, 3, name, [&](RecordOut& map) {
    if (key != 0) map.Field(1).I(key);
    if (elem != 0) map.Field(2).I(elem);
  });
}

// With depth 3 and first 66, type 66 has element 67, 67 has 68, and 68 has kIntId. A depth of 0
// gives an empty stream.
Stream ListChain(int depth, std::int64_t first) {
  Stream s;
  for (int i = 0; i < depth; ++i) {
    const std::int64_t id = first + i;
    s.Message(ListDesc(id, "", i + 1 == depth ? kIntId : id + 1));
  }
  return s;
}

Wire CustomDesc(std::int64_t id, std::string_view name, int member) {
  return Describe(id, member, name, [](RecordOut&) {});
}

Wire EmptyDesc(std::int64_t id) {
  Wire w;
  w.I(-id).U(0);
  return w;
}

Stream& Stream::Message(const Wire& payload) { return Message(payload.bytes()); }

// The prefix takes one byte or several, depending on the size: 5 gives 05, 200 gives FF C8. An
// empty payload becomes the single byte 00.
Stream& Stream::Message(const ByteVector& payload) {
  Wire prefix;
  prefix.U(payload.size());
  Raw(prefix.bytes());
  return Raw(payload);
}

Stream& Stream::Raw(const ByteVector& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

SourceRead RevealingSource::Take(std::size_t count) {
  // More is asked for than the stream has left. While bytes are hidden the answer must be
  // kPending, or the end would show too early, and the position stays put for a retry. Only kEnd
  // moves it to the end.
  if (count > bytes_.size() - position_) {
    if (revealed_ < bytes_.size()) return {SourceRead::Status::kPending, {}, {}};
    position_ = bytes_.size();
    return {SourceRead::Status::kEnd, {}, {}};
  }
  // The stream has enough bytes, but perhaps not revealed yet: with 1 of 3 revealed, Take(2) at
  // position 0 is pending.
  if (position_ + count > revealed_) return {SourceRead::Status::kPending, {}, {}};
  Bytes out(bytes_.data() + position_, count);
  position_ += count;
  return {SourceRead::Status::kOk, out, {}};
}

namespace {

template <class T>
AnyValue Fresh() {
  // The parentheses value-initialize the object, so plain numbers start at zero, and the
  // shared_ptr<void> still destroys it as a T.
  return {&TypeOf<T>(), std::make_shared<T>()};
}

// Calls itself for fields, elements and the content of optionals. The value must really have the
// described type, because the casts are unchecked.
void RenderTo(std::ostringstream& out, const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::kBool:
      out << (*static_cast<const bool*>(value) ? "true" : "false");
      return;
    case Kind::kInt: {
      std::int64_t v = 0;
      // The cast must match the stored width, or the read would take in neighbouring bytes.
      // Widening to 64 bits also makes an int8_t print as a number, not a character.
      switch (type.bits) {
        case 8:
          v = *static_cast<const std::int8_t*>(value);
          break;
        case 16:
          v = *static_cast<const std::int16_t*>(value);
          break;
        case 32:
          v = *static_cast<const std::int32_t*>(value);
          break;
        default:
          v = *static_cast<const std::int64_t*>(value);
          break;
      }
      out << v;
      return;
    }
    case Kind::kUint: {
      std::uint64_t v = 0;
      switch (type.bits) {
        case 8:
          v = *static_cast<const std::uint8_t*>(value);
          break;
        case 16:
          v = *static_cast<const std::uint16_t*>(value);
          break;
        case 32:
          v = *static_cast<const std::uint32_t*>(value);
          break;
        default:
          v = *static_cast<const std::uint64_t*>(value);
          break;
      }
      out << v;
      return;
    }
    // The default format keeps six significant digits: 1.0 prints as 1, 3.14159265 as 3.14159.
    case Kind::kFloat:
      if (type.bits == 32) {
        out << *static_cast<const float*>(value);
      } else {
        out << *static_cast<const double*>(value);
      }
      return;
    case Kind::kString:
      out << '"' << *static_cast<const std::string*>(value) << '"';
      return;
    case Kind::kBytes: {
      out << "bytes[";
      for (std::uint8_t b : *static_cast<const std::vector<std::uint8_t>*>(value)) {
        out << static_cast<int>(b) << ' ';
      }
      out << ']';
      return;
    }
    case Kind::kRecord: {
      out << type.name << '{';
      bool first = true;
      for (const FieldInfo& f : type.fields) {
        if (!IsExportedName(f.name)) continue;
        if (!first) out << ' ';
        first = false;
        out << f.name << '=';
        RenderTo(out, f.type(), f.get_const(value));
      }
      out << '}';
      return;
    }
    case Kind::kList: {
      out << '[';
      const std::size_t n = type.list.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out << ' ';
        RenderTo(out, type.elem(), type.list.at(value, i));
      }
      out << ']';
      return;
    }
    case Kind::kOptional: {
      const void* inner = type.optional.get(value);
      if (inner == nullptr) {
        out << "nil";
      } else {
        out << '&';
        RenderTo(out, type.elem(), inner);
      }
      return;
    }
    default:
      out << '?';
      return;
  }
}

}  // namespace

AnyValue MakeTarget(Target target) {
  switch (target) {
    case Target::kRequest:
      return Fresh<protocol::Request>();
    case Target::kSendArgs:
      return Fresh<shared::SendMessageArgs>();
    case Target::kGetArgs:
      return Fresh<shared::GetHistoryArgs>();
    // A skip stores nothing, so type and value stay null; Call and Outcome test for a skip before
    // they use them.
    case Target::kSkip:
      return {};
    case Target::kResponse:
      return Fresh<protocol::Response>();
    case Target::kSendReply:
      return Fresh<shared::SendMessageReply>();
    case Target::kGetReply:
      return Fresh<shared::GetHistoryReply>();
    case Target::kEmptyBody:
      return Fresh<protocol::EmptyBody>();
    case Target::kDescription:
      return Fresh<TypeDescription>();
    case Target::kProbe:
      return Fresh<Probe>();
    case Target::kUint64:
      return Fresh<std::uint64_t>();
    case Target::kString:
      return Fresh<std::string>();
    case Target::kInt8:
      return Fresh<std::int8_t>();
    case Target::kBytes:
      return Fresh<std::vector<std::uint8_t>>();
    case Target::kStringList:
      return Fresh<std::vector<std::string>>();
    case Target::kOptionalMessage:
      return Fresh<std::optional<shared::Message>>();
  }
  return {};
}

std::string Render(const TypeInfo& type, const void* value) {
  std::ostringstream out;
  RenderTo(out, type, value);
  return out.str();
}

// The order matters: a failed skip must report its error, and a skip must return before Render,
// since its type is null.
std::string Outcome(const Error& e, const AnyValue& target, bool skip) {
  if (e) return "error: " + e.text();
  if (skip) return "skipped";
  return Render(*target.type, target.value.get());
}

std::string Err(std::string_view text) { return "error: " + std::string(text); }
std::string CodecErr(std::string_view text) { return "error: codec: " + std::string(text); }

namespace {

Error Call(StreamDecoder& decoder, Target target, const AnyValue& value) {
  if (target == Target::kSkip) return decoder.SkipValue();
  return decoder.ReadValue(*value.type, value.value.get());
}

}  // namespace

std::vector<std::string> RunAllAtOnce(const ByteVector& stream, const std::vector<Target>& steps,
                                      TypeRegistry& registry) {
  MemorySource source(stream);
  StreamDecoder decoder(source, registry);
  std::vector<std::string> out;
  for (Target t : steps) {
    AnyValue value = MakeTarget(t);
    Error e = Call(decoder, t, value);
    // This source holds all its bytes from the start, so a request for more gets a text of its
    // own. The script goes on, keeping one outcome per step.
    if (decoder.NeedsInput()) {
      out.push_back("needs input from a memory source");
      continue;
    }
    out.push_back(Outcome(e, value, t == Target::kSkip));
  }
  return out;
}

std::vector<std::string> RunByteByByte(const ByteVector& stream, const std::vector<Target>& steps,
                                       TypeRegistry& registry) {
  RevealingSource source(stream);
  StreamDecoder decoder(source, registry);
  std::vector<std::string> out;
  for (Target t : steps) {
    AnyValue value = MakeTarget(t);  // the same target for every repetition
    // The call comes before any reveal, because bytes already revealed may be enough. Each further
    // pass reveals one byte, so the loop ends at the latest when none is left to reveal.
    for (;;) {
      Error e = Call(decoder, t, value);
      if (!decoder.NeedsInput()) {
        out.push_back(Outcome(e, value, t == Target::kSkip));
        break;
      }
      if (!source.RevealOne()) {
        out.push_back("needs input after the whole stream");
        break;
      }
    }
  }
  return out;
}

}  // namespace velmorin::codec::testing
