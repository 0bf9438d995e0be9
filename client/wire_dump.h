// `velmorin dump`: prints a captured value stream (one direction of a
// connection) in a readable form, one item per line, each with the stream
// offset (hexadecimal) of its first byte:
//
//   00000000  message 1, 46 bytes: description of #64
//   00000002    record "Request" #64, 2 fields
//   00000007      field 0 "ServiceMethod": string
//   ...
//   0000002f  message 2, 26 bytes: value of Request #64
//   00000032    ServiceMethod (string): "ChatServer.GetHistory"
//
// Values are read by the codec's own decoder, walking each top-level value by
// the descriptions the stream itself carries (as SkipValue reads it), so every
// field shows, whether or not any local record has it, and the dump accepts
// exactly what the decoder accepts. The first item that does not fit stops
// the dump with a line giving its offset and the decoder's text. Nesting of
// any depth is shown: indentation stops growing at a fixed level, and deeper
// lines give their level as a number. An interface value's concrete value is
// shown as its bytes, which readers pass over unread.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "client/call_result.h"
#include "codec/error.h"
#include "codec/type_registry.h"

namespace velmorin::client {

struct DumpOutcome {
  std::uint64_t messages = 0;  // messages read in full
  std::uint64_t bytes = 0;     // bytes read
  Error error;                 // empty when the stream was read to its end
  std::uint64_t error_offset = 0;
};

// Everything `in` holds until its end. A failed read (an I/O error of the
// file underneath) stops it and leaves `in.bad()` set; nothing is thrown.
std::string ReadWholeStream(std::istream& in);

// `registry` names types in two of the decoder's texts; by default a fresh
// one, which names no type of the stream. Reads `in` with ReadWholeStream.
DumpOutcome DumpStream(std::istream& in, std::ostream& out,
                       codec::TypeRegistry* registry = nullptr);

// Bytes written as hexadecimal digit pairs, blanks and line breaks ignored,
// with "quoted texts" standing for their bytes:
//   1A FF 80 01 15 "ChatServer.GetHistory" 00
// An error names what is wrong and where (counted in characters).
Result<std::string> ParseHexNotation(std::string_view notation);

}  // namespace velmorin::client
