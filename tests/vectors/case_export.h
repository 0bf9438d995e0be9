// The decoder case table (tests/decoder/decoder_cases.cpp) as JSON, the form
// in which tests/vectors/vectors.json hands it to the other implementations
// of the protocol: per case its name, the peer's stream in hexadecimal, the
// renderings of the types the reading process has numbered itself (when the
// case numbers any), and its calls with the outcome expected from each.
//
// An outcome is "error: TEXT", "skipped" or the value rendered field by field
// (decoder/decoder_test_support.h). Outcomes and names that are not valid
// UTF-8 go into "expect_hex" / hexadecimal instead of "expect".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_test_support.h"

namespace velmorin::vectors {

using Json = nlohmann::ordered_json;

// Lower-case hexadecimal of `bytes`, no separators.
std::string ToHex(const std::vector<std::uint8_t>& bytes);
// The bytes of a hexadecimal string; blanks and newlines are ignored.
std::vector<std::uint8_t> FromHex(std::string_view hex);

// The name under which a call's target travels in the vectors.
std::string_view TargetName(codec::testing::Target target);

// Every case of the table, with the outcomes the C++ decoder gives.
Json ExportDecoderCases();

// The renderings of the built-in identifiers 1 to 24 in a fresh process.
Json ExportBuiltinNames();

}  // namespace velmorin::vectors
