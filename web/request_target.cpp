#include "web/request_target.h"

#include "web/json_api.h"

namespace velmorin::web {

RequestTarget SplitTarget(std::string_view target) {
  RequestTarget result;
  const std::size_t question = target.find('?');
  result.path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    QueryNumber* number = name == "after"   ? &result.after
                          : name == "limit" ? &result.limit
                          : name == "tail"  ? &result.tail
                                            : nullptr;
    if (number == nullptr) continue;
    number->given = true;
    number->value = eq == std::string_view::npos ? std::nullopt : ParseIndex(pair.substr(eq + 1));
  }
  return result;
}

}  // namespace velmorin::web
