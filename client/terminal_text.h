// Showing texts that came over the wire. Chat texts are byte strings of any
// content, written by other people: printed raw, a text could move the
// cursor, recolour or retitle the reader's terminal, or fake a line from
// someone else with an embedded line feed. So texts are shown through these
// functions, which keep ordinary text (UTF-8 included) as it is and write
// everything else as visible escapes.
#pragma once

#include <string>
#include <string_view>

namespace velmorin::client {

// The text with control characters (C0, DEL and the C1 range), line breaks
// included, and bytes that are not UTF-8 written as \xNN escapes; everything
// else unchanged.
std::string Printable(std::string_view bytes);

// The text in double quotes with \" \\ \n \r \t and \xNN escapes for other
// control characters and for bytes that are not UTF-8: the form a dump shows.
std::string Quoted(std::string_view bytes);

// A JSON string literal. Bytes that are not UTF-8 become U+FFFD (JSON holds
// Unicode text only); control characters are escaped.
std::string JsonString(std::string_view bytes);

// `name` in bold and in one of six colours chosen by the name (so each
// person keeps a colour) when `color` is set; otherwise unchanged. The name
// is made Printable first.
std::string Highlight(std::string_view name, bool color);

// The colour of `name` among the six of Highlight, 0 to 5 for red, green,
// yellow, blue, magenta and cyan, the same for a name wherever it is shown.
int NameColour(std::string_view name);

}  // namespace velmorin::client
