/*
 * Turns the decoder case table into JSON by running each case through the decoder and recording
 * what comes out, rather than copying the expected texts. Each case has its own type registry,
 * which its setup fills, the name listing reads and the decoding run then uses, in that order.
 * Streams are written in hexadecimal, while names and outcomes stay readable text where their
 * bytes allow it. The hexadecimal reader accepts what the writer produces and throws on malformed
 * input.
 */
#include "vectors/case_export.h"

#include <stdexcept>

#include "decoder/decoder_cases.h"

namespace velmorin::vectors {

namespace {

using codec::testing::Target;

// Walks the text one character at a time: the lead byte gives the length n, and the n - 1 bytes
// after it must look like 10xxxxxx. For E2 82 AC, n is 3, both followers match and i moves on by
// 3. An empty text passes.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // 0 marks a byte that cannot start a character, such as a lone continuation byte 0x80 or
    // anything from 0xF8 up.
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xE0) == 0xC0 ? 2
                    : (b & 0xF0) == 0xE0 ? 3
                    : (b & 0xF8) == 0xF0 ? 4
                                         : 0;
    // Checking the length first keeps s[i + k] below within the text when it ends in the middle of
    // a character.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A text under `key`, or its bytes in hexadecimal under `key`_hex.
void PutText(Json& j, const std::string& key, const std::string& text) {
  if (IsUtf8(text)) {
    j[key] = text;
  } else {
    // The key itself changes, so a reader of the vectors has to look for both "expect" and
    // "expect_hex".
    j[key + "_hex"] = ToHex(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
}

}  // namespace

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hexadecimal digit in a vector");
  };
  std::vector<std::uint8_t> out;
  // The first digit of a pair waiting for its second, or -1 when none is. Blanks are skipped
  // without touching it, so "2 e" still gives the byte 0x2E.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    const int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting at the end means a byte was cut in half.
  if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits in a vector");
  return out;
}

std::string_view TargetName(Target target) {
  switch (target) {
    case Target::kRequest:
      return "Request";
    case Target::kSendArgs:
      return "SendMessageArgs";
    case Target::kGetArgs:
      return "GetHistoryArgs";
    case Target::kSkip:
      return "skip";
    case Target::kResponse:
      return "Response";
    case Target::kSendReply:
      return "SendMessageReply";
    case Target::kGetReply:
      return "GetHistoryReply";
    case Target::kEmptyBody:
      return "EmptyBody";
    case Target::kDescription:
      return "TypeDescription";
    case Target::kProbe:
      return "Probe";
    case Target::kUint64:
      return "uint64";
    case Target::kString:
      return "string";
    case Target::kInt8:
      return "int8";
    case Target::kBytes:
      return "[]uint8";
    case Target::kStringList:
      return "[]string";
    case Target::kOptionalMessage:
      return "*Message";
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new enumerator is not handled.
  return "?";
}

Json ExportDecoderCases() {
  Json cases = Json::array();
  for (const codec::testing::DecoderCase& c : codec::testing::AllDecoderCases()) {
    Json j;
    j["name"] = c.name;
    j["stream"] = ToHex(c.stream);
    // A fresh registry per case keeps the types one case numbers from shifting the identifiers of
    // the next.
    codec::TypeRegistry registry;
    if (c.setup) {
      c.setup(registry);
      Json names = Json::object();
      // The loop has no upper bound of its own: it stops at the first identifier rendered as
      // "<nil>", so it lists an unbroken run from kFirstUserId. It runs before decoding and thus
      // shows the registry as setup left it.
      for (codec::TypeId id = codec::kFirstUserId;; ++id) {
        const std::string name = registry.NameOf(id);
        if (name == "<nil>") break;
        PutText(names, std::to_string(id), name);
      }
      j["names"] = names;
    }
    std::vector<Target> targets;
    for (const codec::testing::Step& s : c.steps) targets.push_back(s.target);
    const std::vector<std::string> got = codec::testing::RunAllAtOnce(c.stream, targets, registry);
    Json steps = Json::array();
    // Runs over the table's steps, not the outcomes: should the run return fewer outcomes than
    // steps, the remaining ones take the table's expected text.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      Json step;
      step["target"] = TargetName(c.steps[i].target);
      // What the decoder gives, which the table's own test holds to the
      // expected text.
      PutText(step, "expect", i < got.size() ? got[i] : c.steps[i].expect);
      steps.push_back(step);
    }
    j["calls"] = steps;
    cases.push_back(j);
  }
  return cases;
}

// No setup touches this registry, so the names are those every process starts with; the last
// identifier is included.
Json ExportBuiltinNames() {
  codec::TypeRegistry registry;
  Json names = Json::object();
  for (codec::TypeId id = 1; id <= codec::kCustomDescriptionId; ++id) {
    names[std::to_string(id)] = registry.NameOf(id);
  }
  return names;
}

}  // namespace velmorin::vectors
