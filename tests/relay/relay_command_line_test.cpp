// velmorin-relay's command line: help and version on standard output with
// status 0, and every line it cannot read one line on standard error with
// status 2, before it connects to anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relay_processes.h"

namespace velmorin::relay {
namespace {

using testing::Child;

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  const char* output;  // what standard output begins with (status 0)
  const char* error;   // the one line on standard error (status 2)
};

TEST(RelayCommandLineTest, AnswersOrRefusesInOneLine) {
  const CommandLineCase cases[] = {
      {{"--version"}, 0, "velmorin-relay 0.", ""},
      {{"--help"}, 0, "velmorin-relay: follows the chat server's history", ""},
      {{"--bogus"},
       2,
       "",
       "velmorin-relay: The following argument was not expected: --bogus (see --help)\n"},
      {{"--server", "chat:0"},
       2,
       "",
       "velmorin-relay: --server: invalid server address \"chat:0\": the port must be a number "
       "from 1 to 65535\n"},
      {{"--redis", "[::1"},
       2,
       "",
       "velmorin-relay: --redis: invalid server address \"[::1\": missing ']'\n"},
      {{"--key", ""}, 2, "", "velmorin-relay: --key: the stream's key must not be empty\n"},
  };
  for (const CommandLineCase& c : cases) {
    std::vector<std::string> argv = {VELMORIN_RELAY_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child relay(argv);
    ASSERT_TRUE(relay.started()) << relay.error();
    const auto status = relay.AwaitExit();
    const std::string errors = relay.Errors();
    const std::string output = relay.Stdout();
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
    EXPECT_EQ(errors, c.error);
  }
}

}  // namespace
}  // namespace velmorin::relay
