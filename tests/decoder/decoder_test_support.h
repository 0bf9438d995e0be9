// Helpers of the decoder tests: building peer streams byte by byte, sources
// that hand out bytes in different ways, and running a script of decoder
// calls whose outcomes are compared as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/byte_io.h"
#include "codec/description_records.h"
#include "codec/stream_decoder.h"
#include "codec/type_info.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::codec::testing {

using ByteVector = std::vector<std::uint8_t>;

// Bytes written as hexadecimal pairs and "quoted texts", blanks ignored:
// Hex("02 \"hi\" 00") is 02 68 69 00.
ByteVector Hex(std::string_view text);

// A payload (or any run of bytes) under construction.
class Wire {
 public:
  Wire& U(std::uint64_t value);       // unsigned number
  Wire& I(std::int64_t value);        // signed number
  Wire& Text(std::string_view text);  // length and bytes
  Wire& Raw(std::initializer_list<std::uint8_t> bytes);
  Wire& Raw(const ByteVector& bytes);
  Wire& Hex(std::string_view text);
  const ByteVector& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  ByteVector bytes_;
};

// Writes a record's field deltas: Field(n) before field n, End() for the
// terminator.
class RecordOut {
 public:
  explicit RecordOut(Wire& w) : w_(w) {}
  Wire& Field(int number) {
    w_.U(static_cast<std::uint64_t>(number - last_));
    last_ = number;
    return w_;
  }
  void End() { w_.U(0); }

 private:
  Wire& w_;
  int last_ = -1;
};

struct WireField {
  std::string name;
  std::int64_t id;
};

// Description payloads (the negative identifier and the TypeDescription).
Wire RecordDesc(std::int64_t id, std::string_view name, const std::vector<WireField>& fields);
Wire ListDesc(std::int64_t id, std::string_view name, std::int64_t elem);
Wire ArrayDesc(std::int64_t id, std::string_view name, std::int64_t elem, std::int64_t len);
Wire MapDesc(std::int64_t id, std::string_view name, std::int64_t key, std::int64_t elem);
// `member` 4, 5 or 6: SelfEncoded, BytesEncoded or TextEncoded.
Wire CustomDesc(std::int64_t id, std::string_view name, int member);
Wire EmptyDesc(std::int64_t id);  // no member present

// A whole stream: messages and raw bytes in order.
class Stream {
 public:
  Stream& Message(const Wire& payload);  // length prefix, then the payload
  Stream& Message(const ByteVector& payload);
  Stream& Raw(const ByteVector& bytes);
  Stream& Hex(std::string_view text) { return Raw(testing::Hex(text)); }
  Stream& Then(const Stream& other) { return Raw(other.bytes()); }
  const ByteVector& bytes() const { return bytes_; }

 private:
  ByteVector bytes_;
};

// Descriptions of `depth` list types, each the element of the one before,
// around an integer: first = []first+1, first+1 = []first+2, ...
Stream ListChain(int depth, std::int64_t first = 66);

// A source that has received only the first `revealed` bytes of a stream: a
// Take beyond them answers kPending until everything is revealed, and kEnd
// after that.
class RevealingSource final : public ByteSource {
 public:
  explicit RevealingSource(const ByteVector& bytes) : bytes_(bytes) {}
  SourceRead Take(std::size_t count) override;
  std::uint64_t Tell() const override { return position_; }
  void Seek(std::uint64_t position) override { position_ = static_cast<std::size_t>(position); }
  bool RevealOne() {
    if (revealed_ == bytes_.size()) return false;
    ++revealed_;
    return true;
  }

 private:
  const ByteVector& bytes_;
  std::size_t revealed_ = 0;
  std::size_t position_ = 0;
};

// A source whose reading fails with `text` after the given bytes.
class FailingSource final : public ByteSource {
 public:
  FailingSource(const ByteVector& bytes, std::string text)
      : inner_(bytes), text_(std::move(text)) {}
  SourceRead Take(std::size_t count) override {
    SourceRead r = inner_.Take(count);
    if (r.status == SourceRead::Status::kEnd) return {SourceRead::Status::kFailed, {}, text_};
    return r;
  }
  std::uint64_t Tell() const override { return inner_.Tell(); }
  void Seek(std::uint64_t position) override { inner_.Seek(position); }

 private:
  MemorySource inner_;
  std::string text_;
};

// A local record with a field of every kind the decoder reads into.
struct Probe {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::vector<std::uint8_t> Raw;
  std::string S;
  std::vector<std::uint16_t> L16;
  std::optional<shared::Message> Opt;
  std::vector<shared::Message> Msgs;
  shared::Message Inner;
  std::vector<std::vector<std::string>> Nested;
  std::string hidden;  // never travels
};

constexpr auto DescribeRecord(Tag<Probe>) {
  return Record<Probe>(
      "testing", "Probe", Field<&Probe::B>("B"), Field<&Probe::I8>("I8"), Field<&Probe::I16>("I16"),
      Field<&Probe::I32>("I32"), Field<&Probe::I64>("I64"), Field<&Probe::U8>("U8"),
      Field<&Probe::U16>("U16"), Field<&Probe::U32>("U32"), Field<&Probe::U64>("U64"),
      Field<&Probe::F32>("F32"), Field<&Probe::F64>("F64"), Field<&Probe::Raw>("Raw"),
      Field<&Probe::S>("S"), Field<&Probe::L16>("L16"), Field<&Probe::Opt>("Opt"),
      Field<&Probe::Msgs>("Msgs"), Field<&Probe::Inner>("Inner"), Field<&Probe::Nested>("Nested"),
      Field<&Probe::hidden>("hidden"));
}

// What a step of a script reads.
enum class Target {
  kRequest,
  kSendArgs,
  kGetArgs,
  kSkip,
  kResponse,
  kSendReply,
  kGetReply,
  kEmptyBody,
  kDescription,
  kProbe,
  kUint64,
  kString,
  kInt8,
  kBytes,
  kStringList,
  kOptionalMessage,
};

// The calls a stored input makes: its first byte chooses them, two bits per
// call, repeating every four calls, among four reads. As a server reads a
// client: a Request header, SendMessageArgs, GetHistoryArgs, or a dropped
// value; as a client reads a server: the replies instead.
using CallChoices = std::array<Target, 4>;
inline constexpr CallChoices kServerCalls = {Target::kRequest, Target::kSendArgs, Target::kGetArgs,
                                             Target::kSkip};
inline constexpr CallChoices kClientCalls = {Target::kResponse, Target::kSendReply,
                                             Target::kGetReply, Target::kSkip};
inline Target ChosenCall(const CallChoices& choices, std::uint8_t selector, std::size_t index) {
  return choices[(selector >> (2 * (index % 4))) & 3];
}

// A fresh, zeroed local value of a target's type.
struct AnyValue {
  const TypeInfo* type = nullptr;
  std::shared_ptr<void> value;
};
AnyValue MakeTarget(Target target);

// A value rendered field by field: Request{ServiceMethod="x" Seq=1}.
std::string Render(const TypeInfo& type, const void* value);

// The outcome of one call as text: "error: TEXT", "skipped", or the value.
std::string Outcome(const Error& e, const AnyValue& target, bool skip);

struct Step {
  Target target;
  std::string expect;  // an Outcome
};

// Runs the steps on a stream given all at once; returns one outcome per step.
std::vector<std::string> RunAllAtOnce(const ByteVector& stream, const std::vector<Target>& steps,
                                      TypeRegistry& registry);
// Runs the steps with the stream revealed one byte at a time: each call is
// repeated after every byte until it no longer asks for input.
std::vector<std::string> RunByteByByte(const ByteVector& stream, const std::vector<Target>& steps,
                                       TypeRegistry& registry);

// "error: " + text
std::string Err(std::string_view text);
// "error: codec: " + text
std::string CodecErr(std::string_view text);

}  // namespace velmorin::codec::testing
