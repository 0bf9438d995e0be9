/*
 * Drives a tmux session named "chat" by running one short tmux command per operation and reading
 * what it prints. Every command goes through Tmux(), which selects the object's own socket, so
 * that parallel panes and the user's own tmux stay apart. Nothing is pushed to the test: the
 * waiting methods capture the screen again and again until it matches or kPatience is over.
 */
#include "tests/client/terminal_pane.h"

#include <unistd.h>

#include <atomic>

#include "tests/e2e/child_process.h"
#include "tests/e2e/deadline.h"

namespace velmorin::client_test {

namespace {

// A shell word that stands for `text` unchanged.
std::string ShellQuoted(const std::string& text) {
  // Inside single quotes the shell gives no character a meaning but the quote itself, so a quote
  // closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Together with the process number this makes the socket name differ between panes of one process
// and between test processes running side by side.
std::atomic<int> panes_made{0};

}  // namespace

TerminalPane::TerminalPane(const std::string& command, int columns, int rows)
    : socket_("velmorin-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(panes_made.fetch_add(1))) {
  // A UTF-8 locale, as a user's terminal has; TMUX unset, so that a test run
  // inside tmux does not nest.
  const std::optional<std::string> made =
      Tmux({"new-session", "-d", "-s", "chat", "-x", std::to_string(columns), "-y",
            std::to_string(rows), "env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 " + command});
  started_ = made.has_value();
  if (!started_) start_error_ = "tmux new-session failed (is tmux installed?)";
}

TerminalPane::~TerminalPane() { Tmux({"kill-server"}); }

std::optional<std::string> TerminalPane::Tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "-u", "TMUX", "tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2] = {-1, -1};
  std::string error;
  if (!e2e::MakePipe(out, &error)) return std::nullopt;
  const std::optional<pid_t> pid = e2e::Spawn(argv, e2e::kClosed, out[1], e2e::kClosed, &error);
  ::close(out[1]);
  e2e::ChildOutput output;
  // The parent's copy of the write end is closed before this, since a pipe reports its end only
  // when no writer is left.
  output.Read(out[0], e2e::ChildOutput::kStdout);
  if (!pid) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::optional<int> status = e2e::ExitStatus(e2e::AwaitEnd(*pid, deadline));
  output.AwaitDrained(deadline);
  // An empty status, from a command that did not end normally in time, also compares unequal to 0.
  if (status != 0) return std::nullopt;
  return output.Text(e2e::ChildOutput::kStdout);
}

// With -l tmux takes the text literally; without it the text "Enter" would press that key.
void TerminalPane::Type(const std::string& text) { Tmux({"send-keys", "-t", "chat", "-l", text}); }

void TerminalPane::Press(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", "chat"};
  args.insert(args.end(), keys.begin(), keys.end());
  Tmux(args);
}

std::vector<std::string> TerminalPane::Screen() {
  const std::string text = Tmux({"capture-pane", "-p", "-t", "chat"}).value_or("");
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string row = text.substr(start, end - start);
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
    // is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string TerminalPane::ScreenText() {
  std::string out;
  for (const std::string& row : Screen()) out += row + "\n";
  return out;
}

bool TerminalPane::AwaitScreen(const std::function<bool(const std::vector<std::string>&)>& done) {
  return e2e::PollUntil(
      std::chrono::steady_clock::now() + kPatience, [&] { return done(Screen()); },
      std::chrono::milliseconds(20));
}

bool TerminalPane::AwaitText(const std::string& text) {
  return AwaitScreen([&](const std::vector<std::string>& rows) {
    for (const std::string& row : rows) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::string TerminalPane::Format(const std::string& format) {
  std::string out = Tmux({"display-message", "-p", "-t", "chat", format}).value_or("");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ClientThenTerminalState(const std::vector<std::string>& args) {
  // Arguments are quoted here for the inner sh, and the finished command is quoted once more below
  // for the shell that tmux starts.
  std::string command = ShellQuoted(VELMORIN_CLIENT_BINARY);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  // The modes that a program in raw mode turns off, on one line, after the
  // program has given the terminal back.
  return "sh -c " + ShellQuoted(command +
                                "; echo exit=$?; stty -a | tr -s ' ;\\n' '\\n' | "
                                "grep -x -e '-\\?\\(icanon\\|echo\\|isig\\|icrnl\\|opost\\)' | "
                                "tr '\\n' ' '; echo modes; exec sleep 3600");
}

}  // namespace velmorin::client_test
