// A terminal for the chat window's tests: a tmux pane of a fixed size, run by
// a tmux server of the test's own (its own socket, no configuration file),
// started from the test's thread so that the program in the pane shares the
// test's network. The test types into the pane (keys as a user presses them)
// and reads the screen as it is shown, text only.
//
// The tmux server and everything in it end when the object is destroyed.
// Waits give up after kPatience.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmorin::client_test {

class TerminalPane {
 public:
  static constexpr auto kPatience = std::chrono::seconds(60);

  // Runs `command` (a shell command line) in a pane of `columns` x `rows`.
  TerminalPane(const std::string& command, int columns = 80, int rows = 24);
  ~TerminalPane();
  TerminalPane(const TerminalPane&) = delete;
  TerminalPane& operator=(const TerminalPane&) = delete;

  bool started() const { return started_; }
  const std::string& start_error() const { return start_error_; }

  // Types `text` as it is, character by character.
  void Type(const std::string& text);
  // Presses keys by their tmux names: "Enter", "C-a", "Left", "BSpace" ...
  void Press(const std::vector<std::string>& keys);

  // The screen now: one string per row, without trailing blanks.
  std::vector<std::string> Screen();
  // The screen as text, rows joined by line feeds (for failure messages).
  std::string ScreenText();

  // Waits until `done` holds for the screen; false after kPatience.
  bool AwaitScreen(const std::function<bool(const std::vector<std::string>&)>& done);
  // Waits until some row of the screen contains `text`.
  bool AwaitText(const std::string& text);

  // A tmux format of the pane, e.g. "#{alternate_on}".
  std::string Format(const std::string& format);

 private:
  // Runs tmux with `args` on the test's server; its standard output, or
  // nothing when it failed.
  std::optional<std::string> Tmux(const std::vector<std::string>& args);

  std::string socket_;
  bool started_ = false;
  std::string start_error_;
};

// The shell command that runs the client binary with `args`, then, once it
// has ended, prints "exit=STATUS" and, on the next row, the modes that a
// chat window changes as stty reports them, then the word "modes"
// ("icrnl opost isig icanon echo modes" when all are as a shell has them),
// and waits, so that the pane keeps showing them.
std::string ClientThenTerminalState(const std::vector<std::string>& args);

}  // namespace velmorin::client_test
