// A request target as the gateway reads it: the path, and the numbers its
// query may carry ("after", "limit", "tail"); other parameters are ignored.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmorin::web {

// A number given in the query string: absent, present and a number, or
// present and not a number (bad).
struct QueryNumber {
  bool given = false;
  std::optional<std::size_t> value;  // empty when given but not a number
  bool bad() const { return given && !value; }
};

struct RequestTarget {
  std::string_view path;  // a view of the target given to SplitTarget
  QueryNumber after;      // the first message index wanted
  QueryNumber limit;      // the most messages one history answer holds
  QueryNumber tail;       // an event stream starts with the newest `tail` messages
};

// The last of a parameter given twice counts. Numbers are read by ParseIndex
// (web/json_api.h).
RequestTarget SplitTarget(std::string_view target);

}  // namespace velmorin::web
