// Passing over a run of records whose fields are all read by one fixed rule
// each (a number, two numbers, or a length and that many bytes): the common
// shape of a list of small records, such as a chat history. It is the fast
// lane of skipping, walking past list elements, and reading list elements
// that are counted but not kept.
//
// Contract: PassFlatRecords consumes only records that are read in full
// without any failure, and stops in front of the first record in which
// anything would fail (or when no byte is left before a record). The caller
// then reads that record by its general rules, which fail on it with their
// own texts, so the fast lane never decides an outcome or an error text: it
// only finds where well-formed records end. Rules are those of the general
// readers: a field delta below 2^63 that stays inside the record's fields, a
// delta of 0 or the end of the message ends a record, numbers in any valid
// unsigned form that fits the message, lengths below `value_length` and
// within the message.
//
// Pure function of its arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmorin::codec {

// How one field of a flat record is passed over.
enum class FlatField : std::uint8_t {
  kNumber,          // one unsigned number (bool, integers, floating point)
  kTwoNumbers,      // complex
  kLengthPrefixed,  // text, byte string, self-encoded bytes
};

// Passes over at most `count` consecutive records of `fields` starting at
// `*cursor` (before `end`); returns how many it passed, `*cursor` after them.
std::uint64_t PassFlatRecords(std::span<const FlatField> fields, std::uint64_t value_length,
                              std::uint64_t count, const std::uint8_t** cursor,
                              const std::uint8_t* end);

}  // namespace velmorin::codec
