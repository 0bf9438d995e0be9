// Every error text of the value stream codec, in one place. The texts that
// arise while a peer's stream is read reach that peer unchanged, so they are
// part of the protocol: the codec builds its errors from here, and the fuzz
// targets and the client compare against here, instead of keeping copies.
//
// Texts named k...Text are whole texts without the codec prefix; those named
// k... alone follow the codec prefix (CodecError adds it). Texts that carry
// data are built by the functions below.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "codec/error.h"

namespace velmorin::codec::texts {

// ---- without the codec prefix ------------------------------------------------

// The stream ended before a message, an empty message came where a value is
// due, or a number inside a value is missing.
inline constexpr std::string_view kEofText = "EOF";
// The stream ended inside a length prefix or a message, or between messages
// once a description has been taken in; an identifier cut off.
inline constexpr std::string_view kUnexpectedEofText = "unexpected EOF";
inline constexpr std::string_view kInvalidMessageLengthText = "invalid message length";
inline constexpr std::string_view kExtraDataText = "extra data in buffer";
inline constexpr std::string_view kNestingDepthText = "invalid nesting depth";

// ---- after the codec prefix --------------------------------------------------

// The encoder's.
inline constexpr std::string_view kMessageTooBig = "encoder: message too big";
inline constexpr std::string_view kNilValue = "cannot encode nil value";
inline constexpr std::string_view kNilElement = "cannot encode nil element";
inline constexpr std::string_view kCannotEncodeType = "cannot encode values of type ";
inline constexpr std::string_view kNoExportedFields =
    " has no exported fields";  // after "type <name>"

// The decoder's.
inline constexpr std::string_view kUnsignedOutOfRange = "encoded unsigned integer out of range";
inline constexpr std::string_view kDuplicateType = "duplicate type received";
inline constexpr std::string_view kDescriptionsUnreadable = "type descriptions cannot be read";
inline constexpr std::string_view kNegativeDelta = "decode: corrupted data: negative delta";
inline constexpr std::string_view kFieldOutOfBounds = "bad data: field numbers out of bounds";
inline constexpr std::string_view kUnknownTypeId = "unknown type id or corrupted data";
inline constexpr std::string_view kNonZeroSingletonDelta =
    "decode: corrupted data: non-zero delta for singleton";
inline constexpr std::string_view kSliceLengthTooLarge = "slice length too large";
inline constexpr std::string_view kSkipNegativeDelta =
    "ignore decode: corrupted data: negative delta";
inline constexpr std::string_view kArrayLengthMismatch = "length mismatch in array skip";
inline constexpr std::string_view kInterfaceNameTooLarge =
    "bad interface encoding: name too large for buffer";
inline constexpr std::string_view kInterfaceDataTooLarge =
    "bad interface encoding: data length too large for buffer";
inline constexpr std::string_view kSelfEncodedTooLarge =
    "self-encoded value: length too large for buffer";
inline constexpr std::string_view kMoreInputNeeded = "more input needed";
inline constexpr std::string_view kDecodingFailed = "decoding failed";

// Beginnings of the texts that end with data (built below).
inline constexpr std::string_view kUintDataLength = "invalid uint data length ";
inline constexpr std::string_view kListExceedsInput =
    "decoding array or slice: length exceeds input size (";
inline constexpr std::string_view kMapExceedsInput = "decoding map: length exceeds input size (";
inline constexpr std::string_view kUndefinedType = "bad data: undefined type ";
inline constexpr std::string_view kCannotSkipType = "bad data: ignore can't handle type ";
inline constexpr std::string_view kEmptyFieldName = "empty name for remote field of type ";
inline constexpr std::string_view kWrongFieldType = "wrong type (";
inline constexpr std::string_view kNotAStruct = "type mismatch in decoder: want struct type ";
inline constexpr std::string_view kNoFieldsMatched =
    "type mismatch: no fields matched compiling decoder for ";
inline constexpr std::string_view kIncompatibleTopLevel = "decoding into local type ";
inline constexpr std::string_view kCannotDecodeInto = "cannot decode into ";

// ---- texts with data ----------------------------------------------------------

inline std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// A number announcing `n` bytes where only `m` are left.
inline Error UintDataLength(std::uint64_t n, std::uint64_t m) {
  return CodecError(
      Concat({kUintDataLength, std::to_string(n), ": exceeds input size ", std::to_string(m)}));
}
// A list or array of `count` elements that runs past its message.
inline Error ListExceedsInput(std::uint64_t count) {
  return CodecError(Concat({kListExceedsInput, std::to_string(count), " elements)"}));
}
// A map of `count` entries that runs past its message.
inline Error MapExceedsInput(std::uint64_t count) {
  return CodecError(Concat({kMapExceedsInput, std::to_string(count), " entries)"}));
}
// A text or byte string of local type `type_name` whose length `n` does not fit.
inline Error BadSliceLength(std::string_view type_name, std::uint64_t n) {
  return CodecError(Concat({"bad ", type_name, " slice length: ", std::to_string(n)}));
}
// A list of `count` elements of `size` bytes too big for local storage.
inline Error SliceTooBig(std::string_view elem_name, std::uint64_t count, std::uint64_t size) {
  return CodecError(Concat({elem_name, " slice too big: ", std::to_string(count), " elements of ",
                            std::to_string(size), " bytes"}),
                    ErrorKind::kLimit);
}
// A number too large for the local field `field_name`; no codec prefix.
inline Error OutOfRange(std::string_view field_name) {
  return Error::Of(ErrorKind::kBadData, Concat({"value for \"", field_name, "\" out of range"}));
}

// ---- the texts without the prefix, each with its kind ---------------------------
// Code tells these apart by kind: "EOF" and "unexpected EOF" each arise both
// where the stream ends and where a message ends too early.

// The stream ended cleanly where a message could begin.
inline Error EndOfStream() { return Error::Of(ErrorKind::kEndOfStream, kEofText); }
// The stream ended inside a length prefix or a message, or between the
// descriptions ahead of a value and the value.
inline Error StreamCutOff() { return Error::Of(ErrorKind::kCutOff, kUnexpectedEofText); }
// A number due inside a message after its last byte (also an empty message
// where a value is due).
inline Error NumberMissing() { return Error::Of(ErrorKind::kBadData, kEofText); }
// A number read by the framing rules cut off by the end of its message.
inline Error NumberCutOff() { return Error::Of(ErrorKind::kBadData, kUnexpectedEofText); }
inline Error InvalidMessageLength() {
  return Error::Of(ErrorKind::kLimit, kInvalidMessageLengthText);
}
inline Error ExtraData() { return Error::Of(ErrorKind::kBadData, kExtraDataText); }
inline Error NestingTooDeep() { return Error::Of(ErrorKind::kLimit, kNestingDepthText); }
// A call that stopped for want of input and took no effect.
// Given on every read that finds a request incomplete, so its text is made
// once.
inline Error MoreInputNeeded() {
  static const std::string text = std::string(kErrorPrefix).append(kMoreInputNeeded);
  return Error::Fixed(ErrorKind::kMoreInput, text);
}

// Whether `text` is one the codec's decoder can give: what the fuzz targets
// accept from it (a peer must never see any other text).
inline bool IsDecoderText(std::string_view t) {
  for (std::string_view e : {kEofText, kUnexpectedEofText, kInvalidMessageLengthText,
                             kExtraDataText, kNestingDepthText}) {
    if (t == e) return true;
  }
  if (t.starts_with("value for \"") && t.ends_with("\" out of range")) return true;
  if (!t.starts_with(kErrorPrefix)) return false;
  t.remove_prefix(kErrorPrefix.size());
  for (std::string_view e :
       {kUnsignedOutOfRange, kDuplicateType, kNegativeDelta, kFieldOutOfBounds, kUnknownTypeId,
        kNonZeroSingletonDelta, kSliceLengthTooLarge, kSkipNegativeDelta, kArrayLengthMismatch,
        kInterfaceNameTooLarge, kInterfaceDataTooLarge, kSelfEncodedTooLarge}) {
    if (t == e) return true;
  }
  for (std::string_view p :
       {kUintDataLength, kListExceedsInput, kMapExceedsInput, kUndefinedType, kCannotSkipType,
        kEmptyFieldName, kWrongFieldType, kNotAStruct, kNoFieldsMatched, kIncompatibleTopLevel}) {
    if (t.starts_with(p)) return true;
  }
  // "bad <type> slice length: n" and "<type> slice too big: ..."
  if (t.starts_with("bad ") && t.find(" slice length: ") != std::string_view::npos) return true;
  return t.find(" slice too big: ") != std::string_view::npos;
}

}  // namespace velmorin::codec::texts
