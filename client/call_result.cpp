/*
 * Maps each failure kind to a fixed lowercase word; the views point at string literals, so they
 * never dangle.
 */
#include "client/call_result.h"

namespace velmorin::client {

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kNone: return "none";
    case Failure::kServer: return "server";
    case Failure::kConnection: return "connection";
    case Failure::kTimeout: return "timeout";
    case Failure::kReply: return "reply";
  }
  return "unknown";
}

}  // namespace velmorin::client
