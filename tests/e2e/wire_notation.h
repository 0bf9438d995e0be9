// Wire bytes written the way a reader of a dump writes them: hexadecimal
// bytes separated by blanks, with texts in double quotes standing for their
// bytes, e.g. Wire(R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)").
#pragma once

#include <string>
#include <string_view>

namespace velmorin::e2e {

std::string Wire(std::string_view notation);

// "1A FF 80 ..." for showing bytes in a failure message.
std::string Hex(std::string_view bytes);

}  // namespace velmorin::e2e
