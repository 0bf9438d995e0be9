/*
 * Turns a captured value stream into text by letting the codec's decoder walk it while a visitor
 * prints each thing reported. DumpStream reads the whole input into memory, then calls WalkValue
 * once per top-level value, with BeginValue before it and EndValue after it to reset and flush the
 * printer's state for that value. Names learned from descriptions stay for the rest of the stream,
 * so later lines can label types by name. ParseHexNotation stands apart and turns hand-written
 * hexadecimal into bytes.
 */
#include "client/wire_dump.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/terminal_text.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/value_walker.h"
#include "codec/wire_primitives.h"

namespace velmorin::client {

namespace {

using codec::TypeDescription;
using codec::TypeId;
using codec::WalkItem;

constexpr std::size_t kBytesShown = 32;  // of a byte string, before "..."

// Pads to eight digits and grows beyond them for larger offsets; the buffer has room for the
// sixteen digits of a 64-bit value.
std::string Offset(std::uint64_t offset) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08llx", static_cast<unsigned long long>(offset));
  return buffer;
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  char buffer[4];
  for (std::size_t i = 0; i < bytes.size() && i < kBytesShown; ++i) {
    // Without the cast a char of 0x80 and up could be sign-extended and print as ff.
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i > 0) out += ' ';
    out += buffer;
  }
  if (bytes.size() > kBytesShown) out += " ...";
  return out;
}

// to_chars without a precision gives the shortest text that reads back as the same double,
// whatever the locale: 0.1 prints as 0.1.
std::string Float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Type names as the stream itself gives them: built-in names, the names in
// the descriptions received so far, "#70" for a number never described.
class TypeNames {
 public:
  // The first member present, in this order, gives the name. With none present an empty name is
  // kept, which Label treats like a type never described.
  void Add(TypeId id, const TypeDescription& d) {
    std::string name;
    if (d.Array) name = d.Array->Common.Name;
    else if (d.Map) name = d.Map->Common.Name;
    else if (d.List) name = d.List->Common.Name;
    else if (d.Record) name = d.Record->Common.Name;
    else if (d.SelfEncoded) name = d.SelfEncoded->Common.Name;
    else if (d.BytesEncoded) name = d.BytesEncoded->Common.Name;
    else if (d.TextEncoded) name = d.TextEncoded->Common.Name;
    names_[id] = std::move(name);
  }

  std::string Label(TypeId id) const {
    static constexpr const char* kBuiltin[] = {"bool",  "int",    "uint",    "float",
                                               "bytes", "string", "complex", "interface"};
    static constexpr const char* kDescriptionRecords[] = {
        "TypeDescription",    "ArrayDescription",  "CommonDescription",
        "SliceDescription",   "StructDescription", "FieldDescription",
        "[]FieldDescription", "MapDescription",    "CustomDescription"};
    // The range checks guard the table lookups: `id - 1` fits only while the built-in identifiers
    // run from 1 without gaps in the order of kBuiltin. Zero and negative identifiers fall through
    // to the "#" form.
    if (id >= codec::kBoolId && id <= codec::kInterfaceId) return kBuiltin[id - 1];
    if (id >= codec::kTypeDescriptionId && id <= codec::kCustomDescriptionId) {
      return kDescriptionRecords[id - codec::kTypeDescriptionId];
    }
    std::string number = "#";
    number += std::to_string(id);
    auto it = names_.find(id);
    if (it == names_.end() || it->second.empty()) return number;
    return it->second + " " + number;
  }

 private:
  std::unordered_map<TypeId, std::string> names_;
};

// The offsets of the field descriptions in a description's record value.
class FieldOffsets final : public codec::ValueVisitor {
 public:
  // The depths are 0, 1, 2 and 3 in that order. The role test matters too, because the name and
  // identifier inside the common part also lie at depth 3, but as fields.
  void Item(const WalkItem& item) override {
    // TypeDescription > StructDescription > its Field list > the elements.
    if (item.role == WalkItem::Role::kElement && item.depth == 3) offsets.push_back(item.offset);
  }
  std::vector<std::uint64_t> offsets;
};

// Prints what the decoder reads, as it reads it.
class Printer final : public codec::ValueVisitor {
 public:
  // Indentation stops growing at this level; deeper lines show their level.
  static constexpr std::uint64_t kMaxIndent = 24;

  // `stream` must be the whole stream from offset 0 and outlive the printer: Description uses
  // stream offsets as indexes into it.
  Printer(std::string_view stream, std::ostream& out) : stream_(stream), out_(out) {}

  std::uint64_t messages() const { return messages_; }

  void Line(std::uint64_t offset, std::uint64_t indent, std::string_view text) {
    out_ << Offset(offset) << "  ";
    Indented(indent, text);
  }
  // For lines that have no offset of their own; ten blanks stand in for the eight digits and two
  // spaces of the other form.
  void Line(std::uint64_t indent, std::string_view text) {
    out_ << std::string(10, ' ');
    Indented(indent, text);
  }

  // A top-level value is about to be read.
  void BeginValue() {
    // Only the state of a single value is reset; the message count and the type names run on
    // through the stream.
    in_value_ = false;
    extra_messages_ = 0;
    top_is_record_ = false;
  }

  // The top-level value has been read, or failed.
  void EndValue(const codec::WalkResult& r) {
    // A message reported by Message but not followed by Announced has no line yet. Printing it
    // here puts it ahead of the error line DumpStream may add.
    if (pending_) {
      Line(pending_offset_, 0, MessageHead() + "no type identifier");
      pending_ = false;
    }
    if (extra_messages_ > 0) {
      Line(1, "(the value went on in " +
                  Plural(extra_messages_, "further message", "further messages") +
                  ", after descriptions inside an interface value)");
    }
    if (!r.error && r.trailing > 0) {
      Line(1, "(" + Plural(r.trailing, "byte", "bytes") +
                  " after the end of the value; readers ignore them)");
    }
  }

  // Nothing is printed yet, since the line must say whether a description or a value follows, and
  // only Announced knows that. Offset and length wait in the pending fields.
  void Message(std::uint64_t offset, std::uint64_t length) override {
    ++messages_;
    if (in_value_) ++extra_messages_;
    pending_ = true;
    pending_offset_ = offset;
    pending_length_ = length;
  }

  void Announced(TypeId id, std::uint64_t offset) override {
    if (!pending_) return;  // a unit inside an interface value's message
    pending_ = false;
    // `offset` is where the identifier starts, the first byte of the payload. With a one-byte
    // length prefix at 0 and a payload of 46 bytes, the identifier is at 1 and the message ends at
    // 47, where the next one begins.
    message_end_ = offset + pending_length_;
    // A negative identifier announces the description of its positive counterpart. Widening before
    // the negation keeps the lowest 32-bit value from overflowing.
    if (id < 0) {
      Line(pending_offset_, 0,
           MessageHead() + "description of #" + std::to_string(-static_cast<std::int64_t>(id)));
    } else {
      Line(pending_offset_, 0, MessageHead() + "value of " + names_.Label(id));
      // From here until the next BeginValue, further messages count as continuations of this
      // value. Descriptions sent ahead of the value come before this point and are not counted.
      in_value_ = true;
    }
  }

  void Description(TypeId id, const TypeDescription& d, std::uint64_t at) override {
    // Added before anything is printed, so that a type that refers to itself is labelled with its
    // name. A type described only later still shows as a bare number.
    names_.Add(id, d);
    bool any = false;
    auto common = [](const codec::CommonDescription& c) {
      return Quoted(c.Name) + " #" + std::to_string(c.Id);
    };
    if (d.Array) {
      any = true;
      Line(at, 1,
           "array " + common(d.Array->Common) + " of " + std::to_string(d.Array->Len) + " x " +
               names_.Label(d.Array->Elem));
    }
    if (d.List) {
      any = true;
      Line(at, 1, "list " + common(d.List->Common) + " of " + names_.Label(d.List->Elem));
    }
    if (d.Record) {
      any = true;
      Line(at, 1,
           "record " + common(d.Record->Common) + ", " +
               (d.Record->Field.empty() ? std::string("no fields")
                                        : Plural(d.Record->Field.size(), "field", "fields")));
      // The decoded description carries no offsets for its fields, so its bytes are walked a
      // second time to collect them. `at` is passed on as the base, which makes the collected
      // offsets stream offsets.
      FieldOffsets fields;
      // Keeps the unsigned subtraction below from wrapping and the view inside the stream. When
      // the test fails the fields are still listed, but without offsets.
      if (at <= message_end_ && message_end_ <= stream_.size()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream_.data());
        codec::WalkDescriptionRecord(codec::Bytes(bytes + at, message_end_ - at), at, fields);
      }
      for (std::size_t i = 0; i < d.Record->Field.size(); ++i) {
        const codec::FieldDescription& f = d.Record->Field[i];
        const std::string text =
            "field " + std::to_string(i) + " " + Quoted(f.Name) + ": " + names_.Label(f.Id);
        if (i < fields.offsets.size()) {
          Line(fields.offsets[i], 2, text);
        } else {
          Line(2, text);
        }
      }
    }
    if (d.Map) {
      any = true;
      Line(at, 1,
           "map " + common(d.Map->Common) + " from " + names_.Label(d.Map->Key) + " to " +
               names_.Label(d.Map->Elem));
    }
    const std::pair<const std::optional<codec::CustomDescription>*, const char*> custom[] = {
        {&d.SelfEncoded, "in its own form for this stream"},
        {&d.BytesEncoded, "as bytes"},
        {&d.TextEncoded, "as text"}};
    // The three self-encoded forms share one description type, so one loop prints whichever are
    // present; the pointers avoid copying the optionals.
    for (const auto& [member, how] : custom) {
      if (*member) {
        any = true;
        Line(at, 1, "self-encoded " + common((*member)->Common) + ", " + how);
      }
    }
    if (!any)
      Line(at, 1, "no member present: values of #" + std::to_string(id) + " cannot be read");
  }

  void Item(const WalkItem& item) override {
    using Kind = WalkItem::Kind;
    // Any item proves that the record opened last is not empty; a record item sets the flag again
    // through Opened.
    open_record_ = false;
    if (item.depth == 0 && item.kind == Kind::kRecord) {
      // A top-level record shows its fields only.
      top_is_record_ = true;
      Opened(item, 0);
      return;
    }
    // Depth 0 of a plain value is moved in by one, under its message line. A top-level record
    // prints no line, so its fields at depth 1 need no shift and land on the same level. A map's
    // element goes one level deeper than its key.
    const std::uint64_t indent =
        item.depth + (top_is_record_ ? 0 : 1) + (item.role == WalkItem::Role::kMapElement ? 1 : 0);
    const std::string head = Label(item) + " (" + names_.Label(item.type) + ")";
    switch (item.kind) {
      case Kind::kBool:
        // Any nonzero number reads as true; one above 1 is added in parentheses, so 2 prints as
        // "true (2)".
        Line(item.offset, indent,
             head + ": " + (item.number != 0 ? "true" : "false") +
                 (item.number > 1 ? " (" + std::to_string(item.number) + ")" : ""));
        return;
      case Kind::kInt:
        // `number` holds the unsigned form from the wire and has to be converted back to the
        // signed value; the float cases below convert theirs likewise.
        Line(item.offset, indent,
             head + ": " + std::to_string(codec::UnsignedToSigned(item.number)));
        return;
      case Kind::kUint:
        Line(item.offset, indent, head + ": " + std::to_string(item.number));
        return;
      case Kind::kFloat:
        Line(item.offset, indent, head + ": " + Float(codec::UnsignedToFloat(item.number)));
        return;
      case Kind::kComplex:
        Line(item.offset, indent,
             head + ": (" + Float(codec::UnsignedToFloat(item.number)) + ", " +
                 Float(codec::UnsignedToFloat(item.imag)) + "i)");
        return;
      case Kind::kString:
        Line(item.offset, indent, head + ": " + Quoted(Text(item.bytes)));
        return;
      case Kind::kBytes:
      case Kind::kSelfEncoded:
        Line(item.offset, indent,
             head + ": " + Plural(item.bytes.size(), "byte", "bytes") +
                 (item.bytes.empty() ? "" : ": " + HexBytes(Text(item.bytes))));
        return;
      case Kind::kInterface:
        // For an interface, `bytes` is the name of the concrete type, and an empty name means nil.
        if (item.bytes.empty()) {
          Line(item.offset, indent, head + ": nil");
          return;
        }
        Line(item.offset, indent,
             head + ": holds " + Quoted(Text(item.bytes)) + " as " + names_.Label(item.concrete));
        // Readers pass over the concrete value unread; so does the dump.
        Line(item.data_offset, indent + 1,
             Plural(item.data.size(), "byte", "bytes") +
                 (item.data.empty() ? "" : ": " + HexBytes(Text(item.data))));
        return;
      case Kind::kRecord:
        Line(item.offset, indent, head + ":");
        // One level deeper than the record's own line, so that "(no fields set)" appears where a
        // field would.
        Opened(item, indent + 1);
        return;
      case Kind::kList:
      case Kind::kArray:
        // Only the count is printed here; the elements arrive as items of their own.
        Line(item.offset, indent, head + ": " + Plural(item.number, "element", "elements"));
        return;
      case Kind::kMap:
        Line(item.offset, indent, head + ": " + Plural(item.number, "entry", "entries"));
        return;
    }
  }

  void Leave(WalkItem::Kind kind) override {
    // The flag is still set only if no item came since the record was opened. It is then cleared,
    // so that an outer record whose one field is an empty record does not print the note a second
    // time.
    if (kind == WalkItem::Kind::kRecord && open_record_) {
      Line(open_offset_, open_indent_, "(no fields set)");
    }
    open_record_ = false;
  }

 private:
  // A view, not a copy: it is valid as long as the bytes it points to.
  static std::string_view Text(codec::Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  static std::string Label(const WalkItem& item) {
    switch (item.role) {
      case WalkItem::Role::kValue:
        return "value";
      case WalkItem::Role::kField:
        return std::string(item.field_name);
      case WalkItem::Role::kElement: {
        std::string index = "[";
        index += std::to_string(item.position);
        index += "]";
        return index;
      }
      case WalkItem::Role::kKey:
        return "key";
      case WalkItem::Role::kMapElement:
        return "element";
    }
    return "";
  }

  std::string MessageHead() const {
    return "message " + std::to_string(messages_) + ", " +
           Plural(pending_length_, "byte", "bytes") + ": ";
  }

  // A record whose fields, if any, follow at `indent`.
  void Opened(const WalkItem& item, std::uint64_t indent) {
    open_record_ = true;
    open_offset_ = item.offset;
    // Indent 0 comes from a top-level record, whose fields print at level 1.
    open_indent_ = indent == 0 ? 1 : indent;
  }

  void Indented(std::uint64_t indent, std::string_view text) {
    // Level 24 gives 48 blanks; level 25 gives the same 48 and then "level 25: ". The cap keeps
    // deeply nested values from producing ever longer lines.
    if (indent <= kMaxIndent) {
      out_ << std::string(static_cast<std::size_t>(indent) * 2, ' ') << text << '\n';
    } else {
      out_ << std::string(kMaxIndent * 2, ' ') << "level " << indent << ": " << text << '\n';
    }
  }

  std::string_view stream_;
  std::ostream& out_;
  TypeNames names_;
  std::uint64_t messages_ = 0;
  bool pending_ = false;  // a message whose identifier has not been read yet
  std::uint64_t pending_offset_ = 0;
  std::uint64_t pending_length_ = 0;
  // Stream offset just past the message announced last; it bounds the second walk in Description.
  std::uint64_t message_end_ = 0;
  bool in_value_ = false;
  std::uint64_t extra_messages_ = 0;
  bool top_is_record_ = false;
  bool open_record_ = false;  // a record reported, none of its fields yet
  std::uint64_t open_offset_ = 0;
  std::uint64_t open_indent_ = 0;
};

}  // namespace

std::string ReadWholeStream(std::istream& in) {
  // Read through istream::read, which turns a failing buffer's exception
  // into badbit; iterating the buffer directly would let it escape.
  std::string whole;
  char chunk[64 * 1024];
  // The last, partial chunk makes read fail although it delivered bytes, hence the gcount test.
  // For 70000 bytes the first read takes 65536, the second fails with 4464, which are appended
  // before the loop stops.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    whole.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return whole;
}

DumpOutcome DumpStream(std::istream& in, std::ostream& out, codec::TypeRegistry* registry) {
  const std::string stream = ReadWholeStream(in);
  // The outcome returned here has no error set and looks like that of an empty stream, so a caller
  // has to test `in.bad()` to tell them apart.
  if (in.bad()) return {};  // the caller says the read failed; half a stream is not shown
  // The source refers to the bytes of `stream`, as does the printer, so `stream` is const and
  // declared before both.
  codec::MemorySource source(
      codec::Bytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  // Names in two skipping texts come from a registry; a fresh one names no
  // type of 64 and up, so the dump's texts depend on the stream alone.
  codec::TypeRegistry fresh;
  codec::StreamDecoder decoder(source, registry != nullptr ? *registry : fresh);
  Printer print(stream, out);
  DumpOutcome outcome;
  for (;;) {
    print.BeginValue();
    const codec::WalkResult r = decoder.WalkValue(print);
    // Taken before either exit of the loop, so the count is right for a clean end and for an error
    // alike.
    outcome.bytes = r.offset;
    if (r.end_of_stream) break;
    print.EndValue(r);
    if (r.error) {
      outcome.error = r.error;
      outcome.error_offset = r.error_offset;
      // Printed after EndValue, which may first have to write the line of the message that failed.
      print.Line(r.error_offset, 0,
                 "error at offset " + std::to_string(r.error_offset) + ": " + r.error.text());
      break;
    }
  }
  outcome.messages = print.messages();
  if (!outcome.error) {
    print.Line(outcome.bytes, 0,
               "end of stream: " + Plural(outcome.messages, "message", "messages") + ", " +
                   Plural(outcome.bytes, "byte", "bytes"));
  }
  return outcome;
}

// Positions in errors count from 1. For the input 1A "ab" 0 the lone digit has index 8, so the
// error names character 9; the bytes gathered until then are dropped.
Result<std::string> ParseHexNotation(std::string_view notation) {
  std::string out;
  auto fail = [&](std::size_t at, const std::string& why) -> Result<std::string> {
    return {Failure::kReply, Error::Text(why + " at character " + std::to_string(at + 1))};
  };
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < notation.size()) {
    const char c = notation[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ',') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = notation.find('"', i + 1);
      if (close == std::string_view::npos) return fail(i, "unclosed text");
      // Copied as it stands, with no escapes: a backslash is an ordinary byte, and a double quote
      // has to be written as the pair 22.
      out.append(notation.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      if (digit(c) < 0) return fail(i, std::string("unexpected '") + c + "'");
      // The second digit must follow directly, so "1 A" is refused, while pairs may touch: "1AFF"
      // is two bytes.
      if (i + 1 >= notation.size() || digit(notation[i + 1]) < 0) {
        return fail(i, "a hexadecimal byte needs two digits");
      }
      out.push_back(static_cast<char>(digit(c) * 16 + digit(notation[i + 1])));
      i += 2;
    }
  }
  return out;
}

}  // namespace velmorin::client
