// The list-element form of a record whose sent fields are all texts (such as
// a chat message), made and read back from the record's local type alone.
//
// The bytes are exactly what the stream encoder writes for such a record as a
// list element: each non-empty text field as its field delta, its length and
// its bytes, then the terminator 00. They hold no type identifier, so they
// are the same on every stream, and making them asks nothing of the type
// registry (so it numbers no type): a store can keep a record's element bytes
// from the moment the record arrives, before any stream has described it.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/type_info.h"

namespace velmorin::codec {

// A text record is a record whose sent fields are all texts held directly,
// at least one of them: the records these functions serve.

// Appends the element bytes of `record` (of `type`, a text record) to `out`.
void AppendTextRecordElement(const TypeInfo& type, const void* record,
                             std::vector<std::uint8_t>& out);

// Bytes AppendTextRecordElement would append for `record`.
std::size_t TextRecordElementSize(const TypeInfo& type, const void* record);

// Sets the text fields of `record` (of `type`, a text record, all fields
// empty) from element bytes made by AppendTextRecordElement. False when the
// bytes are not such an element; `record` may then hold part of them.
bool ReadTextRecordElement(const TypeInfo& type, std::span<const std::uint8_t> bytes, void* record);

}  // namespace velmorin::codec
