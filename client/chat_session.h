// `velmorin chat`: an interactive chat in the terminal. Every line the user
// types is sent as a message; messages from others are shown as they arrive.
// The protocol has no push, so the session asks for the history every
// `poll_interval` and prints only what is new. Messages the session sent
// itself are not printed again (the terminal already shows what was typed).
//
// On start the last `backlog` messages of the history are shown. The session
// ends when the input ends (Ctrl-D), or with the first failed call.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "client/call_client.h"
#include "client/call_result.h"

namespace velmorin::client {

struct ChatSettings {
  std::string name;
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds timeout{10'000};  // per call
  bool color = false;                         // highlight names
  std::size_t backlog = 20;
};

// The number of messages sent, or the first failure.
Result<std::size_t> RunChat(CallClient& client, const ChatSettings& settings, int input_fd,
                            std::ostream& out);

}  // namespace velmorin::client
