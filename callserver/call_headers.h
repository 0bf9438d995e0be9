// The header records of the protocol (protocol/call_headers.h) under the
// names the call server uses for them.
#pragma once

#include "protocol/call_headers.h"

namespace velmorin::callserver {

using protocol::EmptyBody;
using protocol::Request;
using protocol::Response;

}  // namespace velmorin::callserver
