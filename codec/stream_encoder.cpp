#include "codec/stream_encoder.h"
#include "codec/error_texts.h"

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

std::int64_t ReadSigned(const TypeInfo& t, const void* p) {
  switch (t.bits) {
    case 8:
      return *static_cast<const std::int8_t*>(p);
    case 16:
      return *static_cast<const std::int16_t*>(p);
    case 32:
      return *static_cast<const std::int32_t*>(p);
    default:
      return *static_cast<const std::int64_t*>(p);
  }
}

std::uint64_t ReadUnsigned(const TypeInfo& t, const void* p) {
  switch (t.bits) {
    case 8:
      return *static_cast<const std::uint8_t*>(p);
    case 16:
      return *static_cast<const std::uint16_t*>(p);
    case 32:
      return *static_cast<const std::uint32_t*>(p);
    default:
      return *static_cast<const std::uint64_t*>(p);
  }
}

// `bits` is the width of one number: of the value, or of each complex part.
double ReadFloat(unsigned bits, const void* p) {
  if (bits == 32) return *static_cast<const float*>(p);
  return *static_cast<const double*>(p);
}

std::complex<double> ReadComplex(const TypeInfo& t, const void* p) {
  const auto* part = static_cast<const std::uint8_t*>(p);
  const std::size_t width = t.bits / 8;
  return {ReadFloat(t.bits, part), ReadFloat(t.bits, part + width)};
}

// The value a reference of type `type` leads to, following references to any
// depth; null when one of them is absent.
const void* Dereference(const TypeInfo& type, const void* value) {
  const TypeInfo* t = &type;
  while (value != nullptr && t->kind == Kind::kOptional) {
    value = t->optional.get(value);
    t = &t->elem();
  }
  return value;
}

// Lays values out in a payload buffer, through raw pointers into room
// reserved ahead. The first failure is kept in `error` and stops the writing;
// the partial payload is then dropped by the caller. Finish() before the
// buffer is used again.
class ValueWriter {
 public:
  // With `splices`, runs of pre-encoded list elements of kMinSplice bytes or
  // more are recorded there instead of being copied.
  explicit ValueWriter(PayloadBuffer& buffer, std::vector<Splice>* splices = nullptr)
      : buffer_(buffer), splices_(splices) {
    Grow(0);
  }

  void Finish() { buffer_.SetEnd(cur_); }
  Error& error() { return error_; }

  void Signed(std::int64_t i) { Unsigned(SignedToUnsigned(i)); }
  void Byte(std::uint8_t b) {
    Ensure(1);
    *cur_++ = b;
  }

  // A record: its written fields with their deltas, then 00.
  bool Record(const RegisteredType& entry, const void* record) {
    const std::size_t count = entry.fields.size();
    if (count == 0 && !entry.type->fields.empty()) return NoExportedFields(entry);
    const RegisteredField* fields = entry.fields.data();
    std::size_t next = 0;  // number of the last written field plus one
    for (std::size_t i = 0; i < count; ++i) {
      const RegisteredField& field = fields[i];
      const TypeInfo* local = field.target;
      const void* value = field.info->get_const(record);
      if (field.local != local) {  // a reference: absent ones are left out
        value = Dereference(*field.local, value);
        if (value == nullptr) continue;
      }
      const std::uint64_t delta = i + 1 - next;
      if (local->kind == Kind::kString) {  // the common case stays in the loop
        const auto& text = *static_cast<const std::string*>(value);
        if (text.empty()) continue;
        Ensure(2 * kMaxUnsignedSize + text.size());
        cur_ += WriteUnsigned(cur_, delta);
        PutRun(text.data(), text.size());
      } else {
        switch (OtherField(field, *local, value, delta)) {
          case Outcome::kLeftOut:
            continue;
          case Outcome::kFailed:
            return false;
          case Outcome::kWritten:
            break;
        }
      }
      next = i + 1;
    }
    Byte(0);
    return true;
  }

  enum class Outcome { kLeftOut, kWritten, kFailed };

  // A field of any kind but text, with its delta unless it is left out.
  [[gnu::noinline]] Outcome OtherField(const RegisteredField& field, const TypeInfo& local,
                                       const void* value, std::uint64_t delta) {
    switch (local.kind) {
      case Kind::kBool:
        if (!*static_cast<const bool*>(value)) return Outcome::kLeftOut;
        Ensure(kMaxUnsignedSize + 1);
        cur_ += WriteUnsigned(cur_, delta);
        *cur_++ = 1;
        return Outcome::kWritten;
      case Kind::kInt: {
        const std::int64_t v = ReadSigned(local, value);
        if (v == 0) return Outcome::kLeftOut;
        Ensure(2 * kMaxUnsignedSize);
        cur_ += WriteUnsigned(cur_, delta);
        cur_ += WriteUnsigned(cur_, SignedToUnsigned(v));
        return Outcome::kWritten;
      }
      case Kind::kUint: {
        const std::uint64_t v = ReadUnsigned(local, value);
        if (v == 0) return Outcome::kLeftOut;
        Ensure(2 * kMaxUnsignedSize);
        cur_ += WriteUnsigned(cur_, delta);
        cur_ += WriteUnsigned(cur_, v);
        return Outcome::kWritten;
      }
      case Kind::kFloat: {
        const double v = ReadFloat(local.bits, value);
        if (v == 0) return Outcome::kLeftOut;  // positive and negative zero
        Ensure(2 * kMaxUnsignedSize);
        cur_ += WriteUnsigned(cur_, delta);
        cur_ += WriteUnsigned(cur_, FloatToUnsigned(v));
        return Outcome::kWritten;
      }
      case Kind::kComplex: {
        const std::complex<double> v = ReadComplex(local, value);
        if (v == std::complex<double>()) return Outcome::kLeftOut;
        Ensure(3 * kMaxUnsignedSize);
        cur_ += WriteUnsigned(cur_, delta);
        cur_ += WriteUnsigned(cur_, FloatToUnsigned(v.real()));
        cur_ += WriteUnsigned(cur_, FloatToUnsigned(v.imag()));
        return Outcome::kWritten;
      }
      case Kind::kBytes: {
        const auto& bytes = *static_cast<const std::vector<std::uint8_t>*>(value);
        if (bytes.empty()) return Outcome::kLeftOut;
        Ensure(2 * kMaxUnsignedSize + bytes.size());
        cur_ += WriteUnsigned(cur_, delta);
        PutRun(bytes.data(), bytes.size());
        return Outcome::kWritten;
      }
      case Kind::kList: {
        const std::size_t n = local.list.size(value);
        if (n == 0) return Outcome::kLeftOut;  // absent and empty lists alike
        Unsigned(delta);
        if (!List(*field.type, local, value, n)) return Outcome::kFailed;
        return Outcome::kWritten;
      }
      case Kind::kRecord:  // never left out
        Unsigned(delta);
        if (!Record(*field.type, value)) return Outcome::kFailed;
        return Outcome::kWritten;
      default:
        Unsupported(local);
        return Outcome::kFailed;
    }
  }

  // A value in the form of its kind, written in full: nothing left out.
  bool Full(const RegisteredType& entry, const TypeInfo& type, const void* value) {
    const TypeInfo* local = &type;
    while (local->kind == Kind::kOptional) {
      value = local->optional.get(value);
      if (value == nullptr) return Fail(CodecError(texts::kNilElement, ErrorKind::kFailed));
      local = &local->elem();
    }
    switch (local->kind) {
      case Kind::kBool:
        Byte(*static_cast<const bool*>(value) ? 1 : 0);
        return true;
      case Kind::kInt:
        Signed(ReadSigned(*local, value));
        return true;
      case Kind::kUint:
        Unsigned(ReadUnsigned(*local, value));
        return true;
      case Kind::kFloat:
        Unsigned(FloatToUnsigned(ReadFloat(local->bits, value)));
        return true;
      case Kind::kComplex: {
        const std::complex<double> v = ReadComplex(*local, value);
        Unsigned(FloatToUnsigned(v.real()));
        Unsigned(FloatToUnsigned(v.imag()));
        return true;
      }
      case Kind::kString: {
        const auto& text = *static_cast<const std::string*>(value);
        Ensure(kMaxUnsignedSize + text.size());
        PutRun(text.data(), text.size());
        return true;
      }
      case Kind::kBytes: {
        const auto& bytes = *static_cast<const std::vector<std::uint8_t>*>(value);
        Ensure(kMaxUnsignedSize + bytes.size());
        PutRun(bytes.data(), bytes.size());
        return true;
      }
      case Kind::kRecord:
        return Record(entry, value);
      case Kind::kList:
        return List(entry, *local, value, local->list.size(value));
      default:
        return Unsupported(*local);
    }
  }

 private:
  // Room for `count` more bytes at cur_.
  void Ensure(std::size_t count) {
    if (static_cast<std::size_t>(limit_ - cur_) < count) Grow(count);
  }
  [[gnu::noinline]] void Grow(std::size_t count) {
    if (cur_ != nullptr) buffer_.SetEnd(cur_);
    cur_ = buffer_.Reserve(count);
    limit_ = buffer_.storage() + buffer_.capacity();
  }
  void Unsigned(std::uint64_t x) {
    Ensure(kMaxUnsignedSize);
    cur_ += WriteUnsigned(cur_, x);
  }
  // Length and bytes of a text or byte string; the room is already there.
  void PutRun(const void* data, std::size_t size) {
    cur_ += WriteUnsigned(cur_, size);
    std::memcpy(cur_, data, size);
    cur_ += size;
  }

  // The count `n` of elements, then every element in full.
  bool List(const RegisteredType& entry, const TypeInfo& local, const void* list, std::size_t n) {
    const std::size_t before = static_cast<std::size_t>(cur_ - buffer_.storage());
    Unsigned(n);
    if (local.list.encoded_elements != nullptr) {
      if (local.list.encoded_elements(list, &ValueWriter::TakeRun, this)) return true;
      // Not kept encoded after all (nothing was written): the elements follow
      // the count one by one.
      cur_ = buffer_.storage() + before;
      Unsigned(n);
    }
    const auto at = local.list.at;
    if (entry.id == kBytesId) {  // a declared list of single bytes: a byte string
      Ensure(n);
      for (std::size_t i = 0; i < n; ++i) *cur_++ = *static_cast<const std::uint8_t*>(at(list, i));
      return true;
    }
    const RegisteredType& elem_entry = *entry.elem;
    const TypeInfo& elem = local.elem();
    if (elem.kind == Kind::kRecord && TextOnly(elem_entry)) {  // such as a chat history
      for (std::size_t i = 0; i < n; ++i) TextRecord(elem_entry, at(list, i));
      return true;
    }
    if (elem.kind == Kind::kRecord) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!Record(elem_entry, at(list, i))) return false;
      }
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!Full(elem_entry, elem, at(list, i))) return false;
    }
    return true;
  }

  static constexpr std::size_t kMinSplice = 512;

  // One run of pre-encoded elements: spliced when allowed and long enough,
  // otherwise copied.
  static void TakeRun(void* context, Bytes run) {
    auto& w = *static_cast<ValueWriter*>(context);
    if (w.splices_ != nullptr && run.size() >= kMinSplice) {
      const auto at =
          static_cast<std::size_t>(w.cur_ - w.buffer_.storage()) - PayloadBuffer::kReserved;
      w.splices_->push_back({at, run});
      return;
    }
    w.Ensure(run.size());
    std::memcpy(w.cur_, run.data(), run.size());
    w.cur_ += run.size();
  }

  // True for a record whose sent fields are all texts held directly (no
  // reference): its elements take the short path of TextRecord.
  static bool TextOnly(const RegisteredType& entry) {
    if (entry.fields.empty()) return false;
    for (const RegisteredField& f : entry.fields) {
      if (f.local->kind != Kind::kString) return false;
    }
    return true;
  }

  // Record() for a TextOnly record, which cannot fail.
  void TextRecord(const RegisteredType& entry, const void* record) {
    std::size_t next = 0;
    const std::size_t count = entry.fields.size();
    const RegisteredField* fields = entry.fields.data();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& text = *static_cast<const std::string*>(fields[i].info->get_const(record));
      if (text.empty()) continue;
      Ensure(2 * kMaxUnsignedSize + text.size());
      cur_ += WriteUnsigned(cur_, i + 1 - next);
      PutRun(text.data(), text.size());
      next = i + 1;
    }
    Byte(0);
  }

  bool NoExportedFields(const RegisteredType& entry) {
    return Fail(
        CodecError(texts::Concat({"type ", LocalTypeName(*entry.type), texts::kNoExportedFields}),
                   ErrorKind::kFailed));
  }

  bool Unsupported(const TypeInfo& local) {
    return Fail(CodecError(texts::Concat({texts::kCannotEncodeType, LocalTypeName(local)}),
                           ErrorKind::kFailed));
  }

  bool Fail(Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  PayloadBuffer& buffer_;
  std::vector<Splice>* splices_;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* limit_ = nullptr;
  Error error_;
};

// Payload storage kept between values; more is given back after the value.
constexpr std::size_t kKeptPayloadCapacity = 64 * 1024;

}  // namespace

StreamEncoder::StreamEncoder(ByteSink& sink, TypeRegistry& registry, PayloadBuffer* scratch)
    : sink_(sink),
      registry_(registry),
      type_description_(registry.Resolve(TypeOf<TypeDescription>())),
      payload_(scratch != nullptr ? scratch : &own_payload_) {}

void StreamEncoder::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

Error StreamEncoder::WriteValue(const TypeInfo& type, const void* value, ValueLifetime lifetime) {
  if (value == nullptr) return CodecError(texts::kNilValue, ErrorKind::kFailed);
  std::lock_guard lock(mu_);
  error_ = Error();
  payload_->Reset();
  splices_.clear();

  const TypeInfo* local = &type;
  while (local->kind == Kind::kOptional) {
    value = local->optional.get(value);
    if (value == nullptr) return CodecError(texts::kNilValue, ErrorKind::kFailed);
    local = &local->elem();
  }

  const RegisteredType* entry = EnsureDescribed(*local);
  if (error_) return std::move(error_);

  ValueWriter writer(*payload_, lifetime == ValueLifetime::kUntilSent ? &splices_ : nullptr);
  writer.Signed(entry->id);
  bool ok;
  if (local->kind == Kind::kRecord) {
    ok = writer.Record(*entry, value);
  } else {
    writer.Byte(0);  // the delta 0 before a single value
    ok = writer.Full(*entry, *local, value);
  }
  writer.Finish();
  Error result = ok ? EmitMessage(sink_, *payload_, splices_, pieces_) : std::move(writer.error());
  splices_.clear();
  // A value of exceptional length does not keep its storage.
  payload_->ResetAndTrim(kKeptPayloadCapacity);
  return result;
}

const RegisteredType* StreamEncoder::EnsureDescribed(const TypeInfo& type) {
  if (auto it = described_.find(&type); it != described_.end() && it->second.complete) {
    return it->second.entry;
  }
  const RegisteredType& entry = registry_.Resolve(type);
  if (entry.id == 0) {
    Fail(CodecError(texts::Concat({texts::kCannotEncodeType, LocalTypeName(type)}),
                    ErrorKind::kFailed));
    return &entry;
  }
  if (!entry.described()) {
    described_.emplace(&type, Described{&entry, true});
    return &entry;
  }
  walked_.clear();
  Describe(entry);
  if (!error_) {
    for (const RegisteredType* walked : walked_) described_.at(walked->type).complete = true;
  }
  return &entry;
}

// Sends the description of `entry` unless the stream has it, then those of
// the types inside it. Types the stream already has are walked through too,
// so that a description lost to an earlier failure below them is found.
void StreamEncoder::Describe(const RegisteredType& entry) {
  if (!walked_.insert(&entry).second) return;
  auto it = described_.find(entry.type);
  if (it == described_.end()) {
    if (Error error = WriteDescription(entry)) {
      Fail(std::move(error));
      return;  // not recorded: sent again before the next value needing it
    }
    it = described_.emplace(entry.type, Described{&entry, false}).first;
  } else if (it->second.complete) {
    return;
  }
  if (error_) return;  // the value has failed: the types inside wait for the next one
  for (const RegisteredField& field : entry.fields) {
    if (field.type->described()) Describe(*field.type);
  }
  if (entry.elem != nullptr && entry.elem->described()) Describe(*entry.elem);
}

Error StreamEncoder::WriteDescription(const RegisteredType& entry) {
  payload_->Reset();
  ValueWriter writer(*payload_);
  writer.Signed(-static_cast<std::int64_t>(entry.id));
  const bool ok = writer.Record(type_description_, &entry.description);
  writer.Finish();
  if (!ok) {
    payload_->Reset();
    return std::move(writer.error());
  }
  return EmitMessage(sink_, *payload_);
}

}  // namespace velmorin::codec
