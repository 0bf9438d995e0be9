/*
 * Builds the gateway's JSON bodies and reads what clients send: request bodies, content types and
 * indices. The rendering functions fill an ordered object field by field and pass it to Dump, so
 * the order of the assignments is the order on the wire. The parsing functions report bad input
 * through their return value, and nothing is kept between calls.
 */
#include "web/json_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace velmorin::web {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string Dump(const ordered_json& value) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. The
  // default error handler would throw on a byte that is not UTF-8.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string MessageJson(const shared::Message& message) {
  ordered_json value = ordered_json::object();
  value["Sender"] = message.Sender;
  value["Content"] = message.Content;
  return Dump(value);
}

std::string ErrorJson(std::string_view text) {
  ordered_json value = ordered_json::object();
  value["error"] = std::string(text);
  return Dump(value);
}

std::string SendResultJson(std::size_t length) {
  ordered_json value = ordered_json::object();
  value["Success"] = true;
  value["Length"] = length;
  return Dump(value);
}

std::string HealthJson(std::string_view why_not, std::size_t messages, double seconds_since_answer,
                       const SourceHealth* source) {
  ordered_json value = ordered_json::object();
  value["status"] = why_not.empty() ? "ok" : "unavailable";
  if (!why_not.empty()) value["reason"] = std::string(why_not);
  value["messages"] = messages;
  // A negative time stands for no answer yet.
  value["lastAnswerSeconds"] =
      seconds_since_answer < 0 ? ordered_json(nullptr) : ordered_json(seconds_since_answer);
  if (source != nullptr) {
    value["source"] = {{"address", source->address},
                       {"reachable", source->reachable},
                       {"epoch", source->epoch},
                       {"lagMessages", source->lag}};
  }
  return Dump(value);
}

Outcome<shared::SendMessageArgs> ParseMessageBody(std::string_view body) {
  // The parser checks UTF-8 inside strings as well as the syntax.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse shows only as a discarded value, so this test comes first.
  if (value.is_discarded()) return Error::Text("malformed JSON or invalid UTF-8");
  if (!value.is_object()) return Error::Text("the body must be a JSON object");
  shared::SendMessageArgs args;
  for (auto [name, field] :
       {std::pair{"Sender", &args.Sender}, std::pair{"Content", &args.Content}}) {
    const auto found = value.find(name);
    if (found == value.end()) return Error::Text(std::string("missing field \"") + name + "\"");
    if (!found->is_string()) {
      return Error::Text(std::string("field \"") + name + "\" must be a string");
    }
    *field = found->get<std::string>();
  }
  return args;
}

bool IsJsonContentType(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole text.
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view kJson = "application/json";
  // The four-iterator form also compares lengths, so "application/jsonp" does not match; the cast
  // keeps tolower defined for bytes above 127.
  return std::equal(media.begin(), media.end(), kJson.begin(), kJson.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::optional<std::size_t> ParseIndex(std::string_view text) {
  // Nineteen digits give at most 9999999999999999999, which fits 64 bits; longer texts are
  // refused, leading zeros included.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit: "12a" leaves at before end and is refused.
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace velmorin::web
