#include "codec/text_record_element.h"

#include <cstring>
#include <string>

#include "codec/wire_primitives.h"

namespace velmorin::codec {

namespace {

// The unsigned encoding at the front of `bytes`; false when it is cut short.
bool TakeUnsigned(std::span<const std::uint8_t>& bytes, std::uint64_t& value) {
  const UnsignedRead r = ReadUnsignedAt(bytes.data(), bytes.size());
  if (r.status != UnsignedRead::Status::kOk) return false;
  value = r.value;
  bytes = bytes.subspan(r.size);
  return true;
}

// Calls `visit(delta, text)` for each non-empty text field of `record`, in
// order, with its field delta.
template <class Visit>
void ForEachWrittenText(const TypeInfo& type, const void* record, Visit&& visit) {
  // `number` is the field's wire number plus one, `next` that of the last
  // written field plus one: the delta is their difference.
  std::size_t number = 0, next = 0;
  for (const FieldInfo& f : type.fields) {
    if (!IsExportedName(f.name)) continue;
    const auto& text = *static_cast<const std::string*>(f.get_const(record));
    ++number;
    if (text.empty()) continue;
    visit(number - next, text);
    next = number;
  }
}

}  // namespace

std::size_t TextRecordElementSize(const TypeInfo& type, const void* record) {
  std::size_t size = 1;  // the terminator
  ForEachWrittenText(type, record, [&](std::size_t delta, const std::string& text) {
    size += UnsignedSize(delta) + UnsignedSize(text.size()) + text.size();
  });
  return size;
}

void AppendTextRecordElement(const TypeInfo& type, const void* record,
                             std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + TextRecordElementSize(type, record));
  std::uint8_t* p = out.data() + start;
  ForEachWrittenText(type, record, [&](std::size_t delta, const std::string& text) {
    p += WriteUnsigned(p, delta);
    p += WriteUnsigned(p, text.size());
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  });
  *p = 0;
}

bool ReadTextRecordElement(const TypeInfo& type, std::span<const std::uint8_t> bytes,
                           void* record) {
  std::size_t number = 0;  // wire number of the last field read, plus one
  for (;;) {
    std::uint64_t delta;
    if (!TakeUnsigned(bytes, delta)) return false;
    if (delta == 0) return bytes.empty();
    if (delta > type.fields.size()) return false;
    number += delta;
    // The field with wire number `number - 1` among the sent ones.
    const FieldInfo* field = nullptr;
    std::size_t seen = 0;
    for (const FieldInfo& f : type.fields) {
      if (!IsExportedName(f.name)) continue;
      if (++seen == number) {
        field = &f;
        break;
      }
    }
    std::uint64_t length;
    if (field == nullptr || !TakeUnsigned(bytes, length) || length > bytes.size()) return false;
    auto& text = *static_cast<std::string*>(field->get(record));
    text.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
    bytes = bytes.subspan(static_cast<std::size_t>(length));
  }
}

}  // namespace velmorin::codec
