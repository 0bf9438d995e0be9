/*
 * Parses the command line and runs one of four commands, turning the outcome into an exit status.
 * Three commands share a path: Open parses the address and connects, a chat call or session runs
 * on the client, and Report prints a failure and picks the status. The dump command opens no
 * connection and works on bytes from a file or standard input. Results go to standard output and
 * errors to standard error, so output can be piped.
 */
#include "client/cli_app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/call_client.h"
#include "client/chat_calls.h"
#include "client/chat_session.h"
#include "client/message_format.h"
#include "client/server_address.h"
#include "client/wire_dump.h"
#include "velmorin_version.h"

namespace velmorin::client {

namespace {

// The one timeout bounds connecting and then each call separately: with the default, a send may
// wait 10 seconds to connect and 10 more for the answer.
struct CommonOptions {
  std::string server{kDefaultServer};
  double timeout_seconds = 10;
};

// Rounds to the nearest millisecond, so 1.2346 seconds become 1235 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// The prefix sets a server's own error text apart from the client's messages. An undecodable reply
// shares the server's status because an answer did arrive; connection failures and timeouts take
// the default branch.
int Report(Failure failure, const Error& error) {
  std::cerr << "velmorin: " << (failure == Failure::kServer ? "the server answered: " : "")
            << error.text() << std::endl;
  switch (failure) {
    case Failure::kServer:
    case Failure::kReply:
      return kExitServerError;
    default:
      return kExitUnreachable;
  }
}

// Connects; on failure reports and sets `exit_code`.
std::unique_ptr<CallClient> Open(const CommonOptions& common, int& exit_code) {
  // A malformed address counts as a usage error and is found before any connection is tried, so it
  // bypasses Report.
  Result<ServerAddress> address = ParseServerAddress(common.server);
  if (!address) {
    std::cerr << "velmorin: " << address.error().text() << std::endl;
    exit_code = kExitUsage;
    return nullptr;
  }
  ClientOptions options;
  options.connect_timeout = Millis(common.timeout_seconds);
  Result<std::unique_ptr<CallClient>> client = CallClient::Connect(address.value(), options);
  if (!client) {
    exit_code = Report(client.failure(), client.error());
    return nullptr;
  }
  return std::move(client.value());
}

int RunSend(const CommonOptions& common, const std::string& name,
            const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // A blank goes in only once there is text: "a", "", "b" are joined with two blanks, while a
    // leading empty word adds nothing.
    if (!text.empty()) text += ' ';
    text += word;
  }
  // Open changes this only when it returns null.
  int exit_code = kExitOk;
  std::unique_ptr<CallClient> client = Open(common, exit_code);
  if (!client) return exit_code;
  Result<shared::SendMessageReply> reply =
      SendMessage(*client, name, std::move(text), Millis(common.timeout_seconds));
  if (!reply) return Report(reply.failure(), reply.error());
  return kExitOk;
}

int RunHistory(const CommonOptions& common, long long last, bool json) {
  int exit_code = kExitOk;
  std::unique_ptr<CallClient> client = Open(common, exit_code);
  if (!client) return exit_code;
  Result<shared::GetHistoryReply> reply = GetHistory(*client, Millis(common.timeout_seconds));
  if (!reply) return Report(reply.failure(), reply.error());
  const shared::MessageList& history = reply->History;
  std::size_t first = 0;
  // With 50 messages, 20 gives first = 30 and 0 gives 50, which selects none; the default -1 or a
  // count of 50 or more leaves 0, the whole history.
  if (last >= 0 && static_cast<unsigned long long>(last) < history.size()) {
    first = history.size() - static_cast<std::size_t>(last);
  }
  if (json) {
    std::cout << HistoryJson(history, first);
  } else {
    const bool color = ::isatty(STDOUT_FILENO) == 1;
    for (std::size_t i = first; i < history.size(); ++i)
      std::cout << MessageLine(history[i], color);
  }
  std::cout.flush();
  return kExitOk;
}

int RunChatCommand(const CommonOptions& common, const std::string& name, double interval) {
  int exit_code = kExitOk;
  std::unique_ptr<CallClient> client = Open(common, exit_code);
  if (!client) return exit_code;
  ChatSettings settings;
  settings.name = name;
  settings.poll_interval = Millis(interval);
  settings.timeout = Millis(common.timeout_seconds);
  settings.color = ::isatty(STDOUT_FILENO) == 1;
  // The greeting appears only when input comes from a terminal, and on standard error, so it stays
  // out of redirected messages.
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << "Chatting on " << common.server << " as " << name
              << ". Type a message and press Enter; Ctrl-D leaves." << std::endl;
  }
  Result<std::size_t> outcome = RunChat(*client, settings, STDIN_FILENO, std::cout);
  if (!outcome) return Report(outcome.failure(), outcome.error());
  return kExitOk;
}

int RunDump(const std::string& path, bool hex) {
  // Must run before any input or output on the standard streams; afterwards its effect is
  // implementation-defined.
  std::ios::sync_with_stdio(false);  // a capture may be long
  std::ifstream file;
  std::istream* in = &std::cin;
  const std::string shown = path.empty() || path == "-" ? "standard input" : path;
  if (!path.empty() && path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      std::cerr << "velmorin: dump: cannot open " << path << std::endl;
      return kExitBadStream;
    }
    in = &file;
  }
  std::istringstream decoded;
  if (hex) {
    // Hexadecimal input is read whole and converted before dumping starts, so a notation error
    // prints no values at all; raw input goes to DumpStream as a stream.
    std::string notation{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
    Result<std::string> bytes = ParseHexNotation(notation);
    if (!bytes) {
      std::cerr << "velmorin: dump: " << shown << ": " << bytes.error().text() << std::endl;
      return kExitBadStream;
    }
    decoded.str(std::move(bytes.value()));
    in = &decoded;
  }
  DumpOutcome outcome = DumpStream(*in, std::cout);
  std::cout.flush();
  // Checked before the decoding error, since a broken read can also cut a value short. Reaching
  // the end of input does not set badbit.
  if (in->bad()) {
    std::cerr << "velmorin: dump: reading " << shown << " failed" << std::endl;
    return kExitBadStream;
  }
  if (outcome.error) {
    std::cerr << "velmorin: dump: " << shown << " does not fit at offset " << outcome.error_offset
              << ": " << outcome.error.text() << std::endl;
    return kExitBadStream;
  }
  return kExitOk;
}

}  // namespace

int RunCli(int argc, char** argv) {
  CLI::App app{"Velmorin chat client: talk to a Velmorin server, or dump a captured stream.",
               "velmorin"};
  app.require_subcommand(1);
  // Lets a command hand options it does not know to the app, which makes "send --timeout 5" work.
  // Subcommands copy this setting when they are added, so it must come first.
  app.fallthrough();
  app.set_version_flag("--version", std::string("velmorin ") + kVersion,
                       "Print the version and exit");
  app.footer(
      "--server and --timeout may be given before or after the command.\n"
      "Exit status: 0 success; 1 the server cannot be reached, the connection failed or no "
      "answer came in time; 2 bad command line; 3 the server answered with an error; 4 dump: "
      "the input is not a valid value stream.");

  CommonOptions common;
  app.add_option("--server", common.server, "Server to talk to, HOST:PORT ([IPv6]:PORT)")
      ->capture_default_str();
  app.add_option("--timeout", common.timeout_seconds,
                 "Seconds to wait for connecting and for each answer")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  std::string send_name;
  std::vector<std::string> send_words;
  CLI::App* send = app.add_subcommand("send", "Send one message");
  send->add_option("--as", send_name, "Your name, shown with the message")->required();
  send->add_option("text", send_words, "The message (several words are joined by blanks)")
      ->required();

  // -1 stands for "not given"; the check on --last keeps users from passing it.
  long long last = -1;
  bool json = false;
  CLI::App* history = app.add_subcommand("history", "Print the chat history, oldest first");
  history->add_option("--last", last, "Only the last N messages")->check(CLI::NonNegativeNumber);
  history->add_flag("--json", json, "Print a JSON array of {\"Sender\", \"Content\"} records");

  std::string chat_name;
  double interval = 1.0;
  CLI::App* chat = app.add_subcommand(
      "chat",
      "Chat interactively: each line you type is sent; messages from others appear as "
      "they arrive. Ctrl-D leaves.");
  chat->add_option("--as", chat_name, "Your name, shown with your messages")->required();
  // The lower bound becomes 50 ms in Millis, so the poll interval cannot round to zero.
  chat->add_option("--interval", interval, "Seconds between looks for new messages")
      ->capture_default_str()
      ->check(CLI::Range(0.05, 3600.0));

  std::string dump_path;
  bool dump_hex = false;
  CLI::App* dump = app.add_subcommand(
      "dump",
      "Print a captured value stream (one direction of a connection) in readable form: type "
      "descriptions, and every value decoded by them, with offsets.");
  dump->add_option("file", dump_path, "The captured bytes; standard input when absent or -");
  dump->add_flag("--hex", dump_hex,
                 "The input is hexadecimal bytes, with \"quoted texts\" for their bytes");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit prints the message and returns CLI11's own code, which is dropped for the documented
    // status 2. Success derives from ParseError, so its handler must stand first.
    app.exit(e);
    return kExitUsage;
  }

  // A subcommand converts to true when it was parsed. Exactly one was, as parse rejects other
  // counts, so the last return is a fallback.
  if (*send) return RunSend(common, send_name, send_words);
  if (*history) return RunHistory(common, last, json);
  if (*chat) return RunChatCommand(common, chat_name, interval);
  if (*dump) return RunDump(dump_path, dump_hex);
  return kExitUsage;
}

}  // namespace velmorin::client
