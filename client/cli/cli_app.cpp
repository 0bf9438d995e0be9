/*
 * Reads the command line of the velmorin program and runs one of its four commands. RunCli
 * describes the options to CLI11, has the command word checked before CLI11 parses, and passes the
 * parsed values to the function of the chosen command. The commands that talk to a server connect
 * through Open, which reports its own failure and sets the exit status; failures of later calls go
 * through Report. Results go to standard output and complaints to standard error, so that output
 * can be piped.
 */
#include "client/cli/cli_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/call_client.h"
#include "client/chat_calls.h"
#include "client/chat_session.h"
#include "client/cli/chat_window.h"
#include "client/message_format.h"
#include "client/server_address.h"
#include "client/terminal_text.h"
#include "client/wire_dump.h"
#include "command_line/parse_command_line.h"
#include "velmorin_version.h"

namespace velmorin::client {

namespace {

// The initial values are the defaults, and capture_default_str shows them in the help.
struct CommonOptions {
  std::string server{kDefaultServer};
  double timeout_seconds = 10;
};

// Rounds to the nearest millisecond: 0.05 gives 50. The options' upper limits keep the product far
// inside a long long: 1e9 seconds are 1e12 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// A check of a number option that says in one short line what was expected
// (CLI11's own range check prints the range's bounds in full, hundreds of
// digits for an open end). `whole` asks for an integer.
CLI::Validator NumberCheck(std::string expected, std::string shown_in_help, bool whole, double low,
                           double high, bool low_included) {
  // Captures by value, because the validator is called long after NumberCheck has returned.
  auto check = [=](std::string& text) -> std::string {
    double value = 0;
    bool parsed = false;
    const char* end = text.data() + text.size();
    if (whole) {
      long long integer = 0;
      auto [at, ec] = std::from_chars(text.data(), end, integer);
      // The whole text must be used up: "12abc" stops at the a and is refused, as is a number too
      // large for the type, which sets ec. from_chars also takes no leading blank or plus sign.
      parsed = ec == std::errc() && at == end;
      value = static_cast<double>(integer);
    } else {
      auto [at, ec] = std::from_chars(text.data(), end, value);
      // from_chars reads "inf" and "nan" as numbers, so they are ruled out here.
      parsed = ec == std::errc() && at == end && std::isfinite(value);
    }
    // An empty string tells CLI11 that the value is accepted; other text is the error message.
    // With low 0 not included, "0" is refused and "0.5" passes.
    if (parsed && (low_included ? value >= low : value > low) && value <= high) return {};
    std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    return "expected " + expected + ", not \"" + Printable(shown) + "\"";
  };
  return CLI::Validator(check, std::move(shown_in_help));
}

// Must agree with the subcommands added in RunCli: a command missing here is refused before CLI11
// sees it. The two messages in CheckCommandWord name the commands as well.
constexpr std::string_view kCommandNames[] = {"send", "history", "chat", "dump"};

// What stands where the command should: the first word of the command line
// that is neither an option nor the value of --server or --timeout.
struct CommandWord {
  bool found = false;
  std::string word;
  bool asks_help = false;  // --help or --version comes first: CLI11 answers
};

// Looks at the raw words without CLI11. For "--timeout 5 chat" it steps over the option and its
// value and finds "chat"; "--server=HOST:PORT" is one word with a leading dash and is passed over
// as such. An empty word counts as found and is then reported as unknown.
CommandWord FindCommandWord(int argc, char** argv) {
  CommandWord result;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "--version") {
      result.asks_help = true;
      return result;
    }
    if (arg == "--server" || arg == "--timeout") {
      // Not a request for help, but the effect wanted is the same: CheckCommandWord lets the line
      // through to CLI11.
      if (i + 1 == argc) result.asks_help = true;  // CLI11 names the missing value
      ++i;
      continue;
    }
    if (!arg.empty() && arg.front() == '-') continue;
    result.found = true;
    result.word = arg;
    return result;
  }
  return result;
}

// Reports a missing or unknown command; the exit status, or kExitOk when the
// command line names a known command (or asks for help).
int CheckCommandWord(int argc, char** argv) {
  const CommandWord command = FindCommandWord(argc, argv);
  // kExitOk here means "go on to CLI11", not that the program is done.
  if (command.asks_help) return kExitOk;
  for (std::string_view name : kCommandNames) {
    if (command.found && command.word == name) return kExitOk;
  }
  if (!command.found) {
    std::cerr << "velmorin: a command is required: send, history, chat or dump "
                 "(velmorin --help says more)"
              << std::endl;
  } else {
    std::cerr << "velmorin: unknown command \"" << Printable(command.word)
              << "\"; the commands are send, history, chat and dump (velmorin --help says more)"
              << std::endl;
  }
  return kExitUsage;
}

// Prints the failure and turns it into the exit status: an error answered by the server or a
// failure of the kind kReply gives kExitServerError, the others kExitUnreachable.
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
  // An address that cannot be parsed is a mistake in the command line, hence kExitUsage and not
  // the status of a failed connection.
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
    // The hint is asked for after connecting has failed, so an address that works draws no remark.
    // An empty hint means there is nothing to add.
    const std::string hint = BracketedPortHint(common.server);
    if (hint.empty()) {
      exit_code = Report(client.failure(), client.error());
    } else {
      exit_code = Report(client.failure(),
                         Error::Text(client.error().text() +
                                     " (for a port with an IPv6 address, write " + hint + ")"));
    }
    return nullptr;
  }
  return std::move(client.value());
}

int RunSend(const CommonOptions& common, const std::string& name,
            const std::vector<std::string>& words) {
  // Joins the words with single blanks: "good" and "morning" become "good morning". An empty word
  // at the start adds nothing, one in the middle leaves two blanks.
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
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
  // With 10 messages, --last 3 starts at index 7 and --last 0 at 10, which prints none. Without
  // the option `last` is -1 and the history is printed whole, as it is when N is not below its
  // size. The test for a negative value has to come before the unsigned cast.
  if (last >= 0 && static_cast<unsigned long long>(last) < history.size()) {
    first = history.size() - static_cast<std::size_t>(last);
  }
  if (json) {
    std::cout << HistoryJson(history, first);
  } else {
    // Colour goes to a terminal only, so that a file or pipe gets plain text; the JSON branch has
    // no colour at all.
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
  // Both ends must be terminals, since the window reads keys from one and draws on the other.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (terminal) {
    // A chat window; the plain line mode below stays for scripts and pipes.
    ChatWindowSettings window;
    // value() holds here because Open has already parsed the same string with success.
    window.link.address = ParseServerAddress(common.server).value();
    window.link.name = name;
    window.link.poll_interval = Millis(interval);
    window.link.timeout = Millis(common.timeout_seconds);
    window.server = common.server;
    std::string why;
    // Without a status the window has not taken `client`, so the same connection serves the line
    // mode below.
    if (std::optional<int> status = RunChatWindow(window, client, why)) return *status;
    std::cerr << "velmorin: " << why << "; chatting line by line" << std::endl;
  }
  ChatSettings settings;
  settings.name = name;
  settings.poll_interval = Millis(interval);
  settings.timeout = Millis(common.timeout_seconds);
  settings.color = ::isatty(STDOUT_FILENO) == 1;
  // Reached when the window could not be opened or the output is redirected. The greeting goes to
  // standard error, which keeps the output to the messages.
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << "Chatting on " << common.server << " as " << name
              << ". Type a message and press Enter; Ctrl-D leaves." << std::endl;
  }
  Result<std::size_t> outcome = RunChat(*client, settings, STDIN_FILENO, std::cout);
  if (!outcome) return Report(outcome.failure(), outcome.error());
  return kExitOk;
}

// Empty when `path` can be opened for reading as a file; otherwise the
// system's reason.
std::string WhyUnreadable(const std::string& path) {
  // Opening a directory for reading succeeds on Linux, so a good descriptor does not settle it;
  // fstat finds the directory, and EISDIR supplies the usual words.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  std::string why;
  if (::fstat(fd, &info) != 0) {
    // Copied before close, which may change errno.
    why = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    why = std::strerror(EISDIR);
  }
  ::close(fd);
  return why;
}

int RunDump(const std::string& path, bool hex) {
  // Has an effect only when set before the standard streams are used.
  std::ios::sync_with_stdio(false);  // a capture may be long
  std::ifstream file;
  // Points to standard input, to `file` or to `decoded`; the latter two are declared at this level
  // so that they outlive the blocks that fill them.
  std::istream* in = &std::cin;
  const std::string shown = path.empty() || path == "-" ? "standard input" : path;
  if (!path.empty() && path != "-") {
    // Asked first of the system, so that the reason is its own (a missing
    // file, a denied read, a directory).
    const std::string why = WhyUnreadable(path);
    if (!why.empty()) {
      std::cerr << "velmorin: dump: cannot open " << path << ": " << why << std::endl;
      return kExitUnreachable;
    }
    file.open(path, std::ios::binary);
    // Opening may fail even after the check, for instance when the file has been removed in
    // between.
    if (!file) {
      std::cerr << "velmorin: dump: cannot open " << path << std::endl;
      return kExitUnreachable;
    }
    in = &file;
  }
  std::istringstream decoded;
  if (hex) {
    // Hexadecimal input is read and converted in full before any of it is dumped, so a mistake in
    // the notation prints no values. Plain input goes to DumpStream as a stream.
    const std::string notation = ReadWholeStream(*in);
    if (in->bad()) {
      std::cerr << "velmorin: dump: reading " << shown << " failed" << std::endl;
      return kExitUnreachable;
    }
    Result<std::string> bytes = ParseHexNotation(notation);
    if (!bytes) {
      std::cerr << "velmorin: dump: " << shown << ": " << bytes.error().text() << std::endl;
      return kExitBadStream;
    }
    decoded.str(std::move(bytes.value()));
    in = &decoded;
  }
  DumpOutcome outcome = DumpStream(*in, std::cout);
  // Flushed before any complaint, so that the values already decoded appear ahead of it on a
  // terminal.
  std::cout.flush();
  // Tested before outcome.error: a read that breaks off can look like a stream cut short, and the
  // true cause is the read.
  if (in->bad()) {
    std::cerr << "velmorin: dump: reading " << shown << " failed" << std::endl;
    return kExitUnreachable;
  }
  if (outcome.error) {
    std::cerr << "velmorin: dump: " << shown << " does not fit at offset " << outcome.error_offset
              << ": " << outcome.error.text() << std::endl;
    return kExitBadStream;
  }
  return kExitOk;
}

}  // namespace

// The order matters: options first, then the check of the command word, then the parse, then the
// command. The variables bound to options are filled by the parse, so they must stay in scope
// until then and be read after it.
int RunCli(int argc, char** argv) {
  CLI::App app{"Velmorin chat client: talk to a Velmorin server, or dump a captured stream.",
               "velmorin"};
  app.require_subcommand(1);
  // Lets an option unknown to a subcommand go to the main one, so "send --server ..." works.
  // Subcommands take this setting over when they are added, so it has to come before them.
  app.fallthrough();
  app.set_version_flag("--version", std::string("velmorin ") + kVersion,
                       "Print the version and exit");
  app.footer(
      "--server and --timeout may be given before or after the command.\n"
      "Exit status: 0 success; 1 the server cannot be reached, the connection failed or no "
      "answer came in time, or dump: the input cannot be opened or read; 2 bad command line; 3 "
      "the server answered with an error; 4 dump: the input is not a valid value stream.");

  CommonOptions common;
  app.add_option("--server", common.server, "Server to talk to, HOST:PORT ([IPv6]:PORT)")
      ->capture_default_str();
  app.add_option("--timeout", common.timeout_seconds,
                 "Seconds to wait for connecting and for each answer")
      ->capture_default_str()
      ->check(NumberCheck("a number of seconds greater than 0", "POSITIVE", false, 0, 1e9, false));

  std::string send_name;
  std::vector<std::string> send_words;
  CLI::App* send = app.add_subcommand("send", "Send one message");
  send->add_option("--as", send_name, "Your name, shown with the message")->required();
  send->add_option("text", send_words, "The message (several words are joined by blanks)")
      ->required();

  // Means that the option was not given; the check on --last refuses negative numbers, so a user
  // cannot enter it.
  long long last = -1;
  bool json = false;
  CLI::App* history = app.add_subcommand("history", "Print the chat history, oldest first");
  history->add_option("--last", last, "Only the last N messages")
      ->check(NumberCheck("a whole number, 0 or more", "NONNEGATIVE", true, 0, 9e18, true));
  history->add_flag("--json", json, "Print a JSON array of {\"Sender\", \"Content\"} records");

  std::string chat_name;
  double interval = 1.0;
  CLI::App* chat = app.add_subcommand(
      "chat",
      "Chat interactively: each line you type is sent; messages from others appear as "
      "they arrive. On a terminal, a chat window that keeps your line whole below the "
      "messages, with line editing, and connects again when the server goes away; otherwise "
      "(a pipe, a script) one line per message. Ctrl-D or Ctrl-C leaves.");
  chat->add_option("--as", chat_name, "Your name, shown with your messages")->required();
  chat->add_option("--interval", interval, "Seconds between looks for new messages")
      ->capture_default_str()
      ->check(NumberCheck("a number of seconds from 0.05 to 3600", "[0.05 - 3600]", false, 0.05,
                          3600, true));

  std::string dump_path;
  bool dump_hex = false;
  CLI::App* dump = app.add_subcommand(
      "dump",
      "Print a captured value stream (one direction of a connection) in readable form: type "
      "descriptions, and every value decoded by them, with offsets.");
  dump->add_option("file", dump_path, "The captured bytes; standard input when absent or -");
  dump->add_flag("--hex", dump_hex,
                 "The input is hexadecimal bytes, with \"quoted texts\" for their bytes");

  // Comes before CLI11's parse, so that a missing or misspelt command gets one short line of our
  // own.
  if (const int status = CheckCommandWord(argc, argv); status != kExitOk) return status;
  // CLI11's own words for a command line that cannot be read.
  static_assert(command_line::kExitBadCommandLine == kExitUsage);
  // A status that comes back ends the program here; without one the options hold their parsed
  // values.
  if (const auto status = command_line::ParseCommandLine(
          app, argc, argv, [&app](const CLI::ParseError& e) { app.exit(e); })) {
    return *status;
  }

  // A subcommand converts to true when it was on the command line. require_subcommand(1) admits
  // exactly one, so the order of these tests does not matter.
  if (*send) return RunSend(common, send_name, send_words);
  if (*history) return RunHistory(common, last, json);
  if (*chat) return RunChatCommand(common, chat_name, interval);
  if (*dump) return RunDump(dump_path, dump_hex);
  return kExitUsage;
}

}  // namespace velmorin::client
