#include "client/wire_dump.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "client/terminal_text.h"
#include "client/wire_walker.h"

namespace velmorin::client {

namespace {

using codec::TypeDescription;
using codec::TypeId;

constexpr std::size_t kBytesShown = 32;  // of a byte string, before "..."

std::string Offset(std::uint64_t offset) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08llx", static_cast<unsigned long long>(offset));
  return buffer;
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  char buffer[4];
  for (std::size_t i = 0; i < bytes.size() && i < kBytesShown; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i > 0) out += ' ';
    out += buffer;
  }
  if (bytes.size() > kBytesShown) out += " ...";
  return out;
}

std::string Float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Printer {
 public:
  Printer(const WireWalker& walker, std::ostream& out) : walker_(walker), out_(out) {}

  // Only what was read before the failure (at `limit`) is printed.
  void SetLimit(std::uint64_t limit) { limit_ = limit; }

  void Line(std::uint64_t offset, int indent, const std::string& text) {
    out_ << Offset(offset) << "  " << std::string(static_cast<std::size_t>(indent) * 2, ' ')
         << text << '\n';
  }
  void Line(int indent, const std::string& text) {
    out_ << std::string(10 + static_cast<std::size_t>(indent) * 2, ' ') << text << '\n';
  }

  void Description(TypeId id, const TypeDescription& d, const WireNode& node) {
    bool any = false;
    auto common = [](const codec::CommonDescription& c) {
      return Quoted(c.Name) + " #" + std::to_string(c.Id);
    };
    const std::uint64_t at = node.offset;
    if (d.Array) {
      any = true;
      Line(at, 1, "array " + common(d.Array->Common) + " of " + std::to_string(d.Array->Len) +
                      " x " + walker_.TypeLabel(d.Array->Elem));
    }
    if (d.List) {
      any = true;
      Line(at, 1, "list " + common(d.List->Common) + " of " + walker_.TypeLabel(d.List->Elem));
    }
    if (d.Record) {
      any = true;
      Line(at, 1, "record " + common(d.Record->Common) + ", " +
                      (d.Record->Field.empty() ? std::string("no fields")
                                               : Plural(d.Record->Field.size(), "field", "fields")));
      const WireNode* fields = FieldList(node);
      for (std::size_t i = 0; i < d.Record->Field.size(); ++i) {
        const codec::FieldDescription& f = d.Record->Field[i];
        std::string text = "field " + std::to_string(i) + " " + Quoted(f.Name) + ": " +
                           walker_.TypeLabel(f.Id);
        if (fields != nullptr && i < fields->children.size()) {
          Line(fields->children[i].offset, 2, text);
        } else {
          Line(2, text);
        }
      }
    }
    if (d.Map) {
      any = true;
      Line(at, 1, "map " + common(d.Map->Common) + " from " + walker_.TypeLabel(d.Map->Key) +
                      " to " + walker_.TypeLabel(d.Map->Elem));
    }
    const std::pair<const std::optional<codec::CustomDescription>*, const char*> custom[] = {
        {&d.SelfEncoded, "in its own form for this stream"},
        {&d.BytesEncoded, "as bytes"},
        {&d.TextEncoded, "as text"}};
    for (const auto& [member, how] : custom) {
      if (*member) {
        any = true;
        Line(at, 1, "self-encoded " + common((*member)->Common) + ", " + how);
      }
    }
    if (!any) Line(at, 1, "no member present: values of #" + std::to_string(id) + " cannot be read");
  }

  // A top-level value.
  void Value(const WireNode& node) {
    if (node.kind == WireNode::Kind::kRecord) {
      Fields(node, 1);
    } else {
      Node(node, 1, "value");
    }
  }

 private:
  static const WireNode* FieldList(const WireNode& description) {
    for (const WireNode& member : description.children) {
      if (member.field != 2) continue;  // Record
      for (const WireNode& f : member.children) {
        if (f.field == 1) return &f;  // Field
      }
    }
    return nullptr;
  }

  bool Shown(const WireNode& node) const { return node.offset < limit_; }

  void Fields(const WireNode& record, int indent) {
    bool any = false;
    for (const WireNode& child : record.children) {
      if (!Shown(child)) continue;
      any = true;
      Node(child, indent, child.label);
    }
    if (!any) Line(record.offset, indent, "(no fields set)");
  }

  void Node(const WireNode& node, int indent, const std::string& label) {
    using Kind = WireNode::Kind;
    const std::string head = label + " (" + walker_.TypeLabel(node.type) + ")";
    switch (node.kind) {
      case Kind::kBool:
        Line(node.offset, indent,
             head + ": " + (node.unsigned_value != 0 ? "true" : "false") +
                 (node.unsigned_value > 1 ? " (" + std::to_string(node.unsigned_value) + ")" : ""));
        return;
      case Kind::kInt:
        Line(node.offset, indent, head + ": " + std::to_string(node.signed_value));
        return;
      case Kind::kUint:
        Line(node.offset, indent, head + ": " + std::to_string(node.unsigned_value));
        return;
      case Kind::kFloat:
        Line(node.offset, indent, head + ": " + Float(node.real));
        return;
      case Kind::kComplex:
        Line(node.offset, indent,
             head + ": (" + Float(node.real) + ", " + Float(node.imag) + "i)");
        return;
      case Kind::kString:
        Line(node.offset, indent, head + ": " + Quoted(node.text));
        return;
      case Kind::kBytes:
      case Kind::kSelfEncoded:
        Line(node.offset, indent,
             head + ": " + Plural(node.text.size(), "byte", "bytes") +
                 (node.text.empty() ? "" : ": " + HexBytes(node.text)));
        return;
      case Kind::kInterface:
        Interface(node, indent, head);
        return;
      case Kind::kRecord:
        Line(node.offset, indent, head + ":");
        Fields(node, indent + 1);
        return;
      case Kind::kList:
      case Kind::kArray:
        Line(node.offset, indent, head + ": " + Plural(node.count, "element", "elements"));
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          if (!Shown(node.children[i])) continue;
          std::string index = "[";
          index += std::to_string(i);
          index += "]";
          Node(node.children[i], indent + 1, index);
        }
        return;
      case Kind::kMap:
        Line(node.offset, indent, head + ": " + Plural(node.count, "entry", "entries"));
        for (std::size_t i = 0; i < node.children.size(); i += 2) {
          if (Shown(node.children[i])) Node(node.children[i], indent + 1, "key");
          if (i + 1 < node.children.size() && Shown(node.children[i + 1])) {
            Node(node.children[i + 1], indent + 2, "element");
          }
        }
        return;
    }
  }

  void Interface(const WireNode& node, int indent, const std::string& head) {
    if (node.text.empty()) {
      Line(node.offset, indent, head + ": nil");
      return;
    }
    Line(node.offset, indent,
         head + ": holds " + Quoted(node.text) + " as " + walker_.TypeLabel(node.concrete));
    if (node.raw) {
      Line(indent + 1, Plural(node.data.size(), "byte", "bytes") + ": " + HexBytes(node.data) +
                           " (not decoded: " + node.note + ")");
    } else if (!node.children.empty() && Shown(node.children[0])) {
      const WireNode& value = node.children[0];
      if (value.kind == WireNode::Kind::kRecord) {
        Fields(value, indent + 1);
      } else {
        Node(value, indent + 1, "value");
      }
    }
  }

  const WireWalker& walker_;
  std::ostream& out_;
  std::uint64_t limit_ = UINT64_MAX;
};

}  // namespace

DumpOutcome DumpStream(std::istream& in, std::ostream& out) {
  WireWalker walker(in);
  Printer print(walker, out);
  DumpOutcome outcome;
  WalkedMessage m;
  for (;;) {
    // Messages are numbered as they lie in the stream, from 1.
    const std::uint64_t number = walker.messages() + 1;
    if (!walker.Next(m)) break;
    if (m.error) print.SetLimit(m.error_offset);
    const std::string head = "message " + std::to_string(number) + ", ";
    if (m.framed) {
      std::string what = "no type identifier";
      if (m.is_description) {
        what = "description of #" + std::to_string(-static_cast<std::int64_t>(m.id));
      } else if (m.has_value) {
        what = "value of " + walker.TypeLabel(m.id);
      }
      print.Line(m.offset, 0, head + Plural(m.length, "byte", "bytes") + ": " + what);
      if (m.is_description && !m.error) {
        print.Description(-m.id, m.description, m.description_node);
      } else if (m.has_value) {
        print.Value(m.value);
      }
      if (m.extra_messages > 0) {
        print.Line(1, "(the value went on in " +
                          Plural(m.extra_messages, "further message", "further messages") +
                          ", after descriptions inside an interface value)");
      }
      if (m.trailing > 0 && !m.error) {
        print.Line(1, "(" + Plural(m.trailing, "byte", "bytes") +
                          " after the end of the value; readers ignore them)");
      }
    } else if (m.announced) {
      print.Line(m.offset, 0, head + Plural(m.length, "byte", "bytes") + " announced");
    }
    if (m.error) {
      outcome.error = m.error;
      outcome.error_offset = m.error_offset;
      print.Line(m.error_offset, 0,
                 "error at offset " + std::to_string(m.error_offset) + ": " + m.error.text());
      break;
    }
  }
  outcome.messages = walker.messages();
  outcome.bytes = walker.offset();
  if (!outcome.error) {
    print.Line(walker.offset(), 0,
               "end of stream: " + Plural(outcome.messages, "message", "messages") + ", " +
                   Plural(outcome.bytes, "byte", "bytes"));
  }
  return outcome;
}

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
      out.append(notation.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      if (digit(c) < 0) return fail(i, std::string("unexpected '") + c + "'");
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
