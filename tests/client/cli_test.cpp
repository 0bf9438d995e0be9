// The `velmorin` command line, run as a program: what it prints and its exit
// status for each command, against the real server in a network of its own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/wire_dump.h"
#include "tests/client/cli_process.h"
#include "tests/e2e/deadline.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/first_exchange.h"

namespace velmorin::client {
namespace {

using client_test::CliProcess;
using client_test::RunCli;
using e2e::kFirstRequest;
using e2e::kFirstResponse;
using e2e::kSecondResponse;
using CliTest = e2e::E2eTest;

TEST_F(CliTest, SendThenHistoryInEveryForm) {
  auto server = StartServer();
  // The words after the options are joined with one blank: the history below shows "hello world"
  // as a single message.
  auto sent = RunCli({"send", "--as", "ann", "hello", "world"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "");
  // --server stands before the command here and behind it in a case below; both places have to
  // work. The brackets keep the colons of the IPv6 address apart from the port.
  sent = RunCli({"--server", "[::1]:8080", "send", "--as", "bob", "hi \"ann\""});
  EXPECT_EQ(sent.status, 0) << sent.err;

  // With two messages stored, --last 5 asks for more than there are and gives both, while --last 0
  // gives an empty JSON array and not empty output.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"history"}, "ann: hello world\nbob: hi \"ann\"\n"},
      {{"history", "--server", "127.0.0.1:8080", "--last", "1"}, "bob: hi \"ann\"\n"},
      {{"history", "--last", "5"}, "ann: hello world\nbob: hi \"ann\"\n"},
      {{"history", "--json"},
       "[\n"
       "  {\"Sender\": \"ann\", \"Content\": \"hello world\"},\n"
       "  {\"Sender\": \"bob\", \"Content\": \"hi \\\"ann\\\"\"}\n"
       "]\n"},
      {{"history", "--json", "--last", "0"}, "[]\n"},
  };
  for (const auto& c : cases) {
    auto run = RunCli(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    // The last argument is printed to tell which case failed.
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(server->AwaitLines(4));
}

TEST_F(CliTest, TextsThatWouldControlTheTerminalAreShownEscaped) {
  auto server = StartServer();
  // A \x escape in C++ takes in every hexadecimal digit that follows, so each one here is followed
  // by a character that is not such a digit. With "bell" right behind \x07, the "b" and the "e"
  // would become part of the number.
  ASSERT_EQ(RunCli({"send", "--as", "eve\x1b[31m", "\x1b]0;owned\x07 hi\nann: fake"}).status, 0);
  auto run = RunCli({"history"});
  // The newline comes out as the four characters \x0a, so "ann: fake" stays on eve's line and
  // cannot pass for a message from ann.
  EXPECT_EQ(run.out, "eve\\x1b[31m: \\x1b]0;owned\\x07 hi\\x0aann: fake\n");
  run = RunCli({"history", "--json"});
  EXPECT_EQ(run.out,
            "[\n  {\"Sender\": \"eve\\u001b[31m\", \"Content\": "
            "\"\\u001b]0;owned\\u0007 hi\\nann: fake\"}\n]\n");
}

TEST_F(CliTest, AnUnreachableServerIsOneLineAndStatusOne) {
  // No server runs in this test's network.
  const std::vector<std::vector<std::string>> commands = {
      {"send", "--as", "ann", "hi"}, {"history"}, {"chat", "--as", "ann"}};
  for (const auto& args : commands) {
    auto run = RunCli(args);
    EXPECT_EQ(run.status, 1) << args[0];
    // The whole of standard error is compared, so a second line would fail too. No --server is
    // given, so the address is the default one.
    EXPECT_EQ(run.err, "velmorin: cannot connect to localhost:8080: Connection refused\n")
        << args[0];
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, ChatShowsWhatOthersSendAndSendsWhatIsTyped) {
  auto server = StartServer();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "before"}).status, 0);

  // Standard input is not a terminal here, so the chat reads plain lines and prints messages to
  // standard output, with no window.
  CliProcess bob({"chat", "--as", "bob", "--interval", "0.1"});
  ASSERT_TRUE(bob.started()) << bob.start_error();
  // Seeing the old message shows that the chat has opened and read the history before anything is
  // typed.
  EXPECT_TRUE(bob.AwaitStdout("ann: before\n")) << bob.Stdout() << bob.Stderr();
  bob.Write("hello ann\n\n");  // the empty line is not sent
  // Two banner lines, "before" and "hello ann". Waiting for them before ann's next send fixes the
  // order of the lines compared at the end.
  ASSERT_TRUE(server->AwaitLines(4)) << server->Stdout();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "hi bob"}).status, 0);
  EXPECT_TRUE(bob.AwaitStdout("ann: hi bob\n")) << bob.Stdout() << bob.Stderr();
  bob.Write("bye\n");
  ASSERT_TRUE(server->AwaitLines(6));

  // AwaitExit closes the input first, and that end of input is what makes the chat leave with
  // status 0. "bye" has reached the server by then.
  EXPECT_EQ(bob.AwaitExit(), 0) << bob.Stderr();
  // Its own lines are not shown again; the others' are, once each.
  EXPECT_EQ(bob.Stdout(), "ann: before\nann: hi bob\n");
  EXPECT_EQ(bob.Stderr(), "");
  const std::vector<std::string> lines = server->StdoutLines();
  // Skips the two banner lines. The comparison is exact, so an empty message sent for the blank
  // line would show up here.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{
                "Received message from ann: before", "Received message from bob: hello ann",
                "Received message from ann: hi bob", "Received message from bob: bye"}));
}

TEST_F(CliTest, ChatEndsWithStatusOneWhenTheServerGoesAway) {
  auto server = StartServer();
  CliProcess chat({"chat", "--as", "bob", "--interval", "0.1"});
  ASSERT_TRUE(chat.started()) << chat.start_error();
  chat.Write("hello\n");
  // The third line is "hello", behind the two banner lines: the chat is known to be connected
  // before the server is killed.
  ASSERT_TRUE(server->AwaitLines(3));
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  // The input stays open: the failed poll alone must end the chat.
  e2e::PollUntil(
      std::chrono::steady_clock::now() + CliProcess::kPatience,
      [&] { return chat.Stderr().find('\n') != std::string::npos; }, std::chrono::milliseconds(20));
  // AwaitExit closes the input, which would end the chat by itself, so it may come only after the
  // wait for a line on standard error. If that wait runs out of time, the checks below fail.
  const std::optional<int> status = chat.AwaitExit();
  EXPECT_EQ(status, 1);
  const std::string err = chat.Stderr();
  // rfind with position 0 matches only at the start. The rest of the line is left open because the
  // wording depends on how the broken connection is noticed.
  EXPECT_EQ(err.rfind("velmorin: connection", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Needs no server: these command lines have to be refused before a connection is tried. Status 2
// stands for a bad command line, apart from 1 for a failed connection or read and 4 for input that
// dump cannot decode.
TEST(CliUsageTest, BadCommandLinesGiveStatusTwo) {
  const std::string more = "Run with --help for more information.\n";
  const std::string commands = "send, history, chat and dump (velmorin --help says more)\n";
  // An empty `err` means that the wording is not fixed, only that there is some. The count of
  // twenty nines is above 18446744073709551615, the largest 64-bit number, and must be refused
  // like any other bad number, not wrapped or cut down.
  const struct {
    std::vector<std::string> args;
    std::string err;  // all of standard error, when fixed here
  } cases[] = {
      {{},
       "velmorin: a command is required: send, history, chat or dump (velmorin --help says "
       "more)\n"},
      {{"--server", "localhost:8080"},
       "velmorin: a command is required: send, history, chat or dump (velmorin --help says "
       "more)\n"},
      {{"bogus"}, "velmorin: unknown command \"bogus\"; the commands are " + commands},
      {{"--timeout", "3", "frobnicate", "--as", "x"},
       "velmorin: unknown command \"frobnicate\"; the commands are " + commands},
      {{"send", "hi"}, ""},
      {{"send", "--as", "ann"}, ""},
      {{"chat"}, ""},
      {{"history", "--last", "-1"},
       "--last: expected a whole number, 0 or more, not \"-1\"\n" + more},
      {{"history", "--last", "x"},
       "--last: expected a whole number, 0 or more, not \"x\"\n" + more},
      {{"history", "--last", "abc"},
       "--last: expected a whole number, 0 or more, not \"abc\"\n" + more},
      {{"history", "--last", "1.5"},
       "--last: expected a whole number, 0 or more, not \"1.5\"\n" + more},
      {{"history", "--last", "99999999999999999999"},
       "--last: expected a whole number, 0 or more, not \"99999999999999999999\"\n" + more},
      {{"--timeout", "0", "history"},
       "--timeout: expected a number of seconds greater than 0, not \"0\"\n" + more},
      {{"--timeout", "soon", "history"},
       "--timeout: expected a number of seconds greater than 0, not \"soon\"\n" + more},
      {{"chat", "--as", "ann", "--interval", "0"},
       "--interval: expected a number of seconds from 0.05 to 3600, not \"0\"\n" + more},
      {{"--server", "host:99999", "history"},
       "velmorin: invalid server address \"host:99999\": the port must be a number from 1 to "
       "65535\n"},
      {{"--server", "[::1", "history"}, "velmorin: invalid server address \"[::1\": missing ']'\n"},
  };
  for (const auto& c : cases) {
    auto run = RunCli(c.args);
    // The first case has no arguments, and back() on an empty vector is undefined.
    const std::string shown = c.args.empty() ? "(nothing)" : c.args.back();
    EXPECT_EQ(run.status, 2) << shown << ": " << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_FALSE(run.err.empty()) << shown;
    // One short line says what is wrong (and CLI11's pointer to --help).
    EXPECT_LE(run.err.size(), 200u) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << shown;
    }
  }
}

TEST_F(CliTest, ABareIpv6AddressWithAPortGetsAHintAtBrackets) {
  // No server runs in this test's network: connecting fails.
  auto run = RunCli({"--server", "::1:8080", "history"});
  EXPECT_EQ(run.status, 1);
  // Only the start and the end of the line are compared, since the system's reason between them
  // can differ.
  EXPECT_EQ(run.err.rfind("velmorin: cannot connect to [::1:8080]:8080: ", 0), 0u) << run.err;
  const std::string hint = " (for a port with an IPv6 address, write [::1]:8080)\n";
  // Has to stop the test: with a shorter text the unsigned subtraction below would wrap round and
  // substr would throw.
  ASSERT_GE(run.err.size(), hint.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - hint.size()), hint) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // A bracketed address, or a bare one without a port-like end, gets no hint.
  for (const char* server : {"[::1]:8080", "::1"}) {
    run = RunCli({"--server", server, "history"});
    EXPECT_EQ(run.status, 1) << server;
    EXPECT_EQ(run.err.find("write ["), std::string::npos) << run.err;
  }
}

TEST(CliUsageTest, EveryCommandHasHelp) {
  // The outer vector type is written out because nested braces alone give the loop no type to
  // deduce.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"send", "--help"},
                                             {"history", "--help"},
                                             {"chat", "--help"},
                                             {"dump", "-h"}}) {
    auto run = RunCli(args);
    EXPECT_EQ(run.status, 0) << args[0];
    // Help that was asked for goes to standard output with status 0, unlike the complaints about
    // bad command lines, which go to standard error.
    EXPECT_NE(run.out.find("Usage: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--help"), std::string::npos) << run.out;
  }
  EXPECT_NE(RunCli({"--help"}).out.find("--server"), std::string::npos);
  EXPECT_NE(RunCli({"send", "--help"}).out.find("--as"), std::string::npos);
  EXPECT_NE(RunCli({"history", "--help"}).out.find("--json"), std::string::npos);
}

TEST(CliDumpTest, DumpsAFileStandardInputAndHexNotation) {
  // The process number in the name keeps test processes that run at the same time from writing to
  // each other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velmorin-dump-" + std::to_string(::getpid()));
  {
    // The stream lives in a block of its own, so the file is flushed and closed before the client
    // reads it.
    std::ofstream out(file, std::ios::binary);
    out << kFirstResponse << kSecondResponse;
  }
  std::istringstream in(kFirstResponse + kSecondResponse);
  std::ostringstream expected;
  // The expected text comes from DumpStream itself, so this test checks how the command passes
  // input and output along, not the wording of the dump.
  DumpStream(in, expected);

  auto from_file = RunCli({"dump", file.string()});
  // The client has ended by now, and removing the file ahead of the checks leaves nothing behind
  // whatever they find.
  std::filesystem::remove(file);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, expected.str());

  // Without a file name, dump reads standard input; the "-" below names it explicitly.
  auto from_stdin = RunCli({"dump"}, kFirstResponse + kSecondResponse);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, expected.str());

  // The notation mixes pairs of hexadecimal digits with quoted text that stands for its own
  // characters. The raw string literal lets the quotes stand without escapes.
  auto from_hex = RunCli({"dump", "--hex", "-"}, R"(1A FF 80 01 15 "ChatServer.GetHistory" 00)");
  EXPECT_EQ(from_hex.status, 4);
  EXPECT_EQ(from_hex.err,
            "velmorin: dump: standard input does not fit at offset 1: codec: bad data: undefined "
            "type <nil>\n");
}

TEST(CliDumpTest, InputThatIsNotAStreamGivesStatusFour) {
  // The cut falls behind the first message, so that one is still dumped ahead of the error, and
  // the error's offset, 50, is the length of what was left.
  auto cut = RunCli({"dump"}, kFirstRequest.substr(0, 50));
  EXPECT_EQ(cut.status, 4);
  EXPECT_EQ(cut.err, "velmorin: dump: standard input does not fit at offset 50: unexpected EOF\n");
  EXPECT_NE(cut.out.find("message 1, 46 bytes: description of #64"), std::string::npos);
  EXPECT_NE(cut.out.find("error at offset 50: unexpected EOF"), std::string::npos);

  // Characters are counted from 1, blanks included: the lone digit of "00 0" is the fourth.
  auto bad_hex = RunCli({"dump", "--hex"}, "00 0");
  EXPECT_EQ(bad_hex.status, 4);
  EXPECT_EQ(bad_hex.err,
            "velmorin: dump: standard input: a hexadecimal byte needs two digits at character 4\n");
}

TEST(CliDumpTest, InputThatCannotBeOpenedGivesTheSystemsReasonAndStatusOne) {
  // The first path is relative, so the test relies on no such file in its working directory. On
  // Linux a directory can be opened for reading and fails only when read, yet "/" has to be
  // reported as one that cannot be opened.
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {"no-such-capture.bin",
       "velmorin: dump: cannot open no-such-capture.bin: No such file or directory\n"},
      {"/nonexistent/capture.bin",
       "velmorin: dump: cannot open /nonexistent/capture.bin: No such file or directory\n"},
      {"/", "velmorin: dump: cannot open /: Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto run = RunCli({"dump", c.path});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// A file that opens but whose first read fails: the process's own memory,
// whose offset 0 is never mapped, reads as an I/O error.
TEST(CliDumpTest, InputWhoseReadFailsGivesStatusOneAndNoDump) {
  // The first list names its type because that fixes the element type for the loop; the second is
  // converted to it. Both ways of reading, raw bytes and hexadecimal, have to notice the failed
  // read and not take it for the end of the input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", "/proc/self/mem"}, {"dump", "--hex", "/proc/self/mem"}}) {
    auto run = RunCli(args);
    // The number of arguments tells the two runs apart: 2 for raw bytes, 3 with --hex.
    EXPECT_EQ(run.status, 1) << args.size();
    EXPECT_EQ(run.err, "velmorin: dump: reading /proc/self/mem failed\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace velmorin::client
