// `velmorin chat` on a terminal: the chat window in a tmux pane, against the
// real server in a network of the test's own. Every check waits for the
// screen it needs; none assumes how long anything takes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/client/cli_process.h"
#include "tests/client/terminal_pane.h"
#include "tests/e2e/e2e_fixture.h"

namespace velmorin::client {
namespace {

using client_test::ClientThenTerminalState;
using client_test::CliProcess;
using client_test::RunCli;
using client_test::TerminalPane;
using Screen = std::vector<std::string>;

constexpr int kRows = 24;
// Counting from 0, the newest message is on row 21, the status line on row 22 and the typed line
// on row 23.
constexpr int kMessageRows = kRows - 2;  // above the status line and the typed line

// Each test starts its server before it calls OpenChat or makes a pane itself, and ends through
// LeaveWith or ExpectTerminalGivenBack, which read what the pane shows once the client has exited.
class ChatWindowTest : public e2e::E2eTest {
 protected:
  // A failed start is an EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value; the pane is returned all the same. The options in `extra` follow those of the
  // chat command, as {"--timeout", "1"} does below.
  std::unique_ptr<TerminalPane> OpenChat(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"chat", "--as", "bob", "--interval", "0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto pane = std::make_unique<TerminalPane>(ClientThenTerminalState(args), 80, kRows);
    EXPECT_TRUE(pane->started()) << pane->start_error();
    return pane;
  }

  // Leaves with `keys` and checks the exit status and that the terminal is
  // as it was before the window opened.
  static void LeaveWith(TerminalPane& pane, const std::vector<std::string>& keys) {
    pane.Press(keys);
    ExpectTerminalGivenBack(pane);
  }

  // Waits for "modes", the end of the last line read here, so that the exit row above it is on the
  // screen too. An ASSERT that fails in here ends this helper only, not the test that called it.
  static void ExpectTerminalGivenBack(TerminalPane& pane) {
    ASSERT_TRUE(pane.AwaitText("modes")) << pane.ScreenText();
    const Screen screen = pane.Screen();
    // The whole row has to match, so another status, such as "exit=1", counts as not found.
    const auto exit_row = std::find(screen.begin(), screen.end(), "exit=0");
    ASSERT_NE(exit_row, screen.end()) << pane.ScreenText();
    // Keeps the read of exit_row[1] inside the screen.
    ASSERT_NE(exit_row + 1, screen.end());
    EXPECT_EQ(exit_row[1], "icrnl opost isig icanon echo modes") << pane.ScreenText();
    // tmux gives 0 here when the pane shows its normal screen, and 1 for the next flag when the
    // cursor is visible.
    EXPECT_EQ(pane.Format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.Format("#{cursor_flag}"), "1");
  }

  // Gives the first row that contains `text`, or screen.size() when none does. Missing text thus
  // ranks below every row: RowOf(a) < RowOf(b) also holds when only b is missing, so b needs a
  // check of its own.
  static std::size_t RowOf(const Screen& screen, const std::string& text) {
    for (std::size_t i = 0; i < screen.size(); ++i) {
      if (screen[i].find(text) != std::string::npos) return i;
    }
    return screen.size();
  }

  // Counts rows, not occurrences: a text that stands twice in one row counts once, and one broken
  // over two rows is not found.
  static std::size_t Count(const Screen& screen, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(screen.begin(), screen.end(), [&](auto& row) {
      return row.find(text) != std::string::npos;
    }));
  }
};

TEST_F(ChatWindowTest, OpensOnTheLastScreenfulAndKeepsTheTypedLineWhole) {
  auto server = StartServer();
  // RunCli comes back only when the send has ended, so the messages go out one after another and
  // all before the window opens.
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(RunCli({"send", "--as", "ann", "message " + std::to_string(i)}).status, 0);
  }
  auto pane = OpenChat();
  // The newest 22 messages fill the rows above the status line.
  ASSERT_TRUE(pane->AwaitScreen([](const Screen& s) {
    return s.size() == kRows && s[kMessageRows - 1] == "ann: message 40";
  })) << pane->ScreenText();
  Screen screen = pane->Screen();
  // The 22 message rows end with message 40, so the oldest one shown is 40 - 22 + 1 = 19.
  EXPECT_EQ(screen[0], "ann: message 19") << pane->ScreenText();
  EXPECT_EQ(screen[kRows - 2], " bob on localhost:8080 | Enter sends | Ctrl-D leaves");
  EXPECT_EQ(screen[kRows - 1], ">");

  pane->Type("I am typing a long");
  ASSERT_TRUE(pane->AwaitScreen([](const Screen& s) {
    return s.size() == kRows && s.back() == "> I am typing a long";
  })) << pane->ScreenText();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "interrupting you"}).status, 0);
  // The message scrolls in above; the half-typed line stays as it was.
  ASSERT_TRUE(pane->AwaitScreen([](const Screen& s) {
    return s.size() == kRows && s[kMessageRows - 1] == "ann: interrupting you";
  })) << pane->ScreenText();
  screen = pane->Screen();
  // The message that was on row 21 has moved up to row 20.
  EXPECT_EQ(screen[kMessageRows - 2], "ann: message 40");
  EXPECT_EQ(screen.back(), "> I am typing a long");

  // Typing goes on from the half line, so the message that arrives below shows that the text
  // itself was kept, not just its picture on the screen.
  pane->Type(" sentence now");
  pane->Press({"Enter"});
  ASSERT_TRUE(pane->AwaitScreen([](const Screen& s) {
    return s.size() == kRows && s[kMessageRows - 1] == "bob: I am typing a long sentence now" &&
           s.back() == ">";
  })) << pane->ScreenText();
  // Two banner lines, then one line for each message: 40 from the loop, the interruption and bob's
  // own.
  ASSERT_TRUE(server->AwaitLines(2 + 42));
  EXPECT_EQ(server->StdoutLines().back(),
            "Received message from bob: I am typing a long sentence now");
  LeaveWith(*pane, {"C-d"});
}

TEST_F(ChatWindowTest, EditsTheLineWithTheUsualKeys) {
  auto server = StartServer();
  auto pane = OpenChat();
  ASSERT_TRUE(pane->AwaitText("no messages yet")) << pane->ScreenText();
  // Compares the whole bottom row, prompt included; the empty() test comes first because back()
  // needs at least one row.
  const auto typed = [&](const std::string& line) {
    return pane->AwaitScreen([&](const Screen& s) { return !s.empty() && s.back() == line; });
  };
  pane->Type("helo wrld");
  // Three steps left from the end put the cursor between "w" and "rld", so the "o" gives "helo
  // world". Then C-a and three steps right put it behind "hel", where the "l" gives "hello world".
  pane->Press({"Left", "Left", "Left"});
  pane->Type("o");
  pane->Press({"C-a", "Right", "Right", "Right"});
  pane->Type("l");
  ASSERT_TRUE(typed("> hello world")) << pane->ScreenText();
  pane->Press({"C-e"});
  pane->Type(" and more words");
  // Each C-w takes one word off the end: "words", "more", then "and". The blank behind "world" is
  // still there, and BSpace removes it.
  pane->Press({"C-w", "C-w", "C-w", "BSpace"});
  ASSERT_TRUE(typed("> hello world")) << pane->ScreenText();
  // C-k cuts from the cursor to the end, so it empties the line only because Home comes before it.
  pane->Press({"Home", "C-k"});
  pane->Type("x");
  pane->Press({"End"});
  ASSERT_TRUE(typed("> x")) << pane->ScreenText();
  pane->Press({"C-u"});
  pane->Type("hello world");
  pane->Press({"Enter"});
  ASSERT_TRUE(pane->AwaitText("bob: hello world")) << pane->ScreenText();
  // Up brings the line back; editing it and Enter sends the edited line.
  pane->Press({"Up"});
  ASSERT_TRUE(typed("> hello world")) << pane->ScreenText();
  // The text lands at the end of the line, so this also checks that Up leaves the cursor there.
  pane->Type(" again");
  pane->Press({"Enter"});
  ASSERT_TRUE(pane->AwaitText("bob: hello world again")) << pane->ScreenText();
  // Ctrl-D on a line that is not empty deletes under the cursor.
  pane->Type("ab");
  // Left puts the cursor on the "b", which C-d then deletes. Had C-d left the window instead, the
  // wait for "> a" would fail.
  pane->Press({"Left", "C-d"});
  ASSERT_TRUE(typed("> a")) << pane->ScreenText();
  // The line must be empty again before the final C-d, which would otherwise edit it and not
  // leave.
  pane->Press({"C-u"});
  ASSERT_TRUE(typed(">")) << pane->ScreenText();
  EXPECT_EQ(server->StdoutLines().back(), "Received message from bob: hello world again");
  LeaveWith(*pane, {"C-d"});
}

TEST_F(ChatWindowTest, CtrlCLeavesWithAHalfTypedLine) {
  auto server = StartServer();
  auto pane = OpenChat();
  ASSERT_TRUE(pane->AwaitText("no messages yet")) << pane->ScreenText();
  pane->Type("never sent");
  ASSERT_TRUE(pane->AwaitText("> never sent")) << pane->ScreenText();
  LeaveWith(*pane, {"C-c"});
  // LeaveWith has already seen the exit status, so the client can send nothing more when the lines
  // are counted.
  EXPECT_EQ(server->StdoutLines().size(), 2u);  // the banner alone
}

TEST_F(ChatWindowTest, AServerRestartShowsItsNewHistoryApartAndSendsWhatWaited) {
  auto server = StartServer();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "before the restart"}).status, 0);
  auto pane = OpenChat();
  ASSERT_TRUE(pane->AwaitText("ann: before the restart")) << pane->ScreenText();

  server.reset();  // killed
  ASSERT_TRUE(pane->AwaitText("the connection to the server is lost")) << pane->ScreenText();
  // The line is typed only after this notice, so that it is entered with no connection open and
  // has to wait, and is not the send that finds the old connection broken.
  ASSERT_TRUE(pane->AwaitText("the server is gone")) << pane->ScreenText();
  pane->Type("typed while away");
  pane->Press({"Enter"});
  ASSERT_TRUE(pane->AwaitText("1 line waits to be sent")) << pane->ScreenText();

  server = StartServer();
  ASSERT_TRUE(pane->AwaitText("bob: typed while away")) << pane->ScreenText();
  // Sent only once bob's line is on the screen, which fixes the order of the two for the row
  // checks below.
  ASSERT_EQ(RunCli({"send", "--as", "ann", "after the restart"}).status, 0);
  ASSERT_TRUE(pane->AwaitText("ann: after the restart")) << pane->ScreenText();

  // One snapshot serves the row checks below, so they all describe the same moment.
  const Screen screen = pane->Screen();
  const std::size_t before = RowOf(screen, "ann: before the restart");
  const std::size_t anew = RowOf(screen, "started anew");
  const std::size_t waited = RowOf(screen, "bob: typed while away");
  const std::size_t after = RowOf(screen, "ann: after the restart");
  // If "started anew" were missing, its row would be screen.size() and the next check would fail,
  // as no row is greater. A missing last message is caught by the counts below.
  EXPECT_LT(before, anew) << pane->ScreenText();
  EXPECT_LT(anew, waited) << pane->ScreenText();
  EXPECT_LT(waited, after) << pane->ScreenText();
  for (const char* once : {"before the restart", "typed while away", "after the restart",
                           "the connection to the server is lost"}) {
    EXPECT_EQ(Count(screen, once), 1u) << once << "\n" << pane->ScreenText();
  }
  // RowOf gives screen.size() for missing text: the notice of waiting lines must be gone, while
  // the usual status line must be back.
  EXPECT_EQ(RowOf(screen, "waits to be sent"), screen.size()) << pane->ScreenText();
  EXPECT_NE(RowOf(screen, " bob on localhost:8080"), screen.size()) << pane->ScreenText();
  // The new server has the line that waited, once, and ann's.
  ASSERT_TRUE(server->AwaitLines(4));
  // The first two lines are compared with themselves: the banner's wording does not matter here,
  // only that exactly these two messages follow it.
  EXPECT_EQ(server->StdoutLines(),
            (std::vector<std::string>{server->StdoutLines()[0], server->StdoutLines()[1],
                                      "Received message from bob: typed while away",
                                      "Received message from ann: after the restart"}));
  LeaveWith(*pane, {"C-c"});
}

TEST_F(ChatWindowTest, WhatCameWhileTheServerDidNotAnswerArrivesOnceBack) {
  auto server = StartServer();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "first"}).status, 0);
  // The short timeout makes calls to the stopped server fail after a second; ann's own 60 seconds
  // below let her send outlast the pause.
  auto pane = OpenChat({"--timeout", "1"});
  ASSERT_TRUE(pane->AwaitText("ann: first")) << pane->ScreenText();

  // A stopped server answers nothing: the window's calls time out.
  ASSERT_TRUE(server->Stop());
  ASSERT_TRUE(pane->AwaitText("the connection to the server is lost")) << pane->ScreenText();
  // A message sent meanwhile waits in the server's queue until it runs again.
  CliProcess ann({"--timeout", "60", "send", "--as", "ann", "sent while you were away"});
  ASSERT_TRUE(ann.started()) << ann.start_error();
  ASSERT_TRUE(server->Continue());
  EXPECT_EQ(ann.AwaitExit(), 0) << ann.Stderr();

  ASSERT_TRUE(pane->AwaitText("ann: sent while you were away")) << pane->ScreenText();
  const Screen screen = pane->Screen();
  EXPECT_EQ(Count(screen, "ann: first"), 1u) << pane->ScreenText();
  EXPECT_EQ(Count(screen, "sent while you were away"), 1u) << pane->ScreenText();
  EXPECT_EQ(Count(screen, "the connection to the server is lost"), 1u) << pane->ScreenText();
  // The same server process goes on with the same history, so no new history may be announced,
  // unlike after a restart.
  EXPECT_EQ(RowOf(screen, "started anew"), screen.size()) << pane->ScreenText();
  // Whether the message came before the window was back or after, it is
  // shown once, below the notice that the window is back.
  EXPECT_LT(RowOf(screen, "connected again"), RowOf(screen, "ann: sent while you were away"))
      << pane->ScreenText();
  LeaveWith(*pane, {"C-d"});
}

TEST_F(ChatWindowTest, SigtermAndSighupLeaveAsTheKeysDo) {
  auto server = StartServer();
  // Each signal gets a window of its own, as the one before has exited; the server is shared.
  for (int signal : {SIGTERM, SIGHUP}) {
    auto pane = OpenChat();
    ASSERT_TRUE(pane->AwaitText("no messages yet")) << pane->ScreenText();
    // The pane runs a shell whose one child is the client.
    const std::string shell = pane->Format("#{pane_pid}");
    // Linux lists the children of a thread here; the shell's main thread has the same number as
    // its process, hence `shell` twice.
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t client = 0;
    ASSERT_TRUE(children >> client) << "no child of " << shell;
    // Only the client gets the signal, so the shell lives on to print the status. A client killed
    // by SIGTERM would show as 128 + 15 = 143, so "exit=0" means that it handled the signal and
    // left by itself.
    ASSERT_EQ(::kill(client, signal), 0);
    ExpectTerminalGivenBack(*pane);
  }
}

TEST_F(ChatWindowTest, ATerminalOfAnUnknownTypeChatsLineByLine) {
  auto server = StartServer();
  ASSERT_EQ(RunCli({"send", "--as", "ann", "hi"}).status, 0);
  // Does not use OpenChat, whose pane has 80 columns: the note is 82 characters long and would
  // break over two rows.
  TerminalPane pane("env TERM=no-such-terminal " +
                        ClientThenTerminalState({"chat", "--as", "bob", "--interval", "0.1"}),
                    120);  // wide enough for the note on one row
  ASSERT_TRUE(pane.started()) << pane.start_error();
  ASSERT_TRUE(pane.AwaitText(
      "velmorin: the terminal type \"no-such-terminal\" is not known; chatting line by line"))
      << pane.ScreenText();
  ASSERT_TRUE(pane.AwaitText("ann: hi")) << pane.ScreenText();
  pane.Type("from the line mode");
  pane.Press({"Enter"});
  ASSERT_TRUE(server->AwaitLines(4));
  EXPECT_EQ(server->StdoutLines().back(), "Received message from bob: from the line mode");
  LeaveWith(pane, {"C-d"});
}

}  // namespace
}  // namespace velmorin::client
