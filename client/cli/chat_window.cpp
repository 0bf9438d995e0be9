/*
 * Draws the chat on a terminal with ncurses and turns keys into edits and sent lines.
 * RunChatWindow makes a pipe, the screen and the signal handlers, then starts a ChatLink and runs
 * the window's loop on the calling thread. The loop sleeps in poll on the keyboard and on the
 * pipe, into which the link's thread and the signal handler write a byte; the ncurses calls stay
 * on the calling thread. Tear-down runs in the reverse order of set-up, because the link and the
 * handlers use the pipe until they are gone.
 */
#include "client/cli/chat_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "client/cli/terminal_type.h"
#include "client/line_editor.h"
#include "client/terminal_text.h"

// Functions, not macros, for the ncurses names that would clash with C++
// (erase, clear, move, timeout ...), and the wide-character interface.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace velmorin::client {

namespace {

// The write end of the window's wake-up pipe, for the signal handlers.
volatile sig_atomic_t leave_signal = 0;
// -1 while no window is open. It is set before the handlers go in and reset after they are taken
// out, so OnLeaveSignal finds an open pipe.
int wake_fd = -1;

// The flag alone would not do: a signal that lands after Run has tested leave_signal but before it
// sleeps does not interrupt poll, while the byte in the pipe makes poll return at once. Only a
// flag and write are used, as a signal handler may do little else.
extern "C" void OnLeaveSignal(int signal) {
  leave_signal = signal;
  // write may change errno under the interrupted code, for instance between a failed poll and the
  // test for EINTR, so it is put back.
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd, &byte, 1);
  errno = saved;
}

// Follows the pairs 1 to 6 that Open makes for names; a seventh name colour would collide with it.
constexpr int kNoticePair = 7;
// Counted in entries, not in screen rows; Add drops the oldest beyond it.
constexpr std::size_t kTranscriptLimit = 2000;
constexpr char kPrompt[] = "> ";

// Terminal columns, not characters: a wide character takes 2, a combining mark 0. wcwidth gives -1
// for what the locale cannot print, and that counts as 1 so that a sum of widths does not shrink.
int Columns(char32_t c) {
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  return width < 0 ? 1 : width;
}

std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The window's own notices, distinct from messages.
std::string Notice(std::string_view text) { return "-- " + std::string(text) + " --"; }

// Must live between newterm and delscreen, as its windows belong to that screen. What is shown is
// also kept in transcript_, from which the message window can be filled again at another size.
class ChatWindow {
 public:
  ChatWindow(const ChatWindowSettings& settings, int wake_read)
      : settings_(settings), wake_read_(wake_read) {}

  ~ChatWindow() {
    for (WINDOW* window : {messages_, status_, input_}) {
      if (window != nullptr) ::delwin(window);
    }
  }

  // Needs the screen that RunChatWindow has made current, and must come before Run, which draws
  // into the windows made here.
  void Open() {
    ::raw();  // Ctrl-C, Ctrl-Z and the rest arrive as keys
    ::noecho();
    ::nonl();
    // A key sent as an escape sequence (Left, Home ...) is read whole even when
    // its bytes come apart; a lone Escape does nothing here anyway.
    ::set_escdelay(200);
    if (settings_.color && ::has_colors()) {
      ::start_color();
      ::use_default_colors();
      static constexpr short kNameColours[] = {COLOR_RED,  COLOR_GREEN,   COLOR_YELLOW,
                                               COLOR_BLUE, COLOR_MAGENTA, COLOR_CYAN};
      // Pair 0 is ncurses' own default, so colour 0 becomes pair 1. The background -1 stands for
      // the terminal's own and is accepted because use_default_colors came first.
      for (short i = 0; i < 6; ++i) ::init_pair(static_cast<short>(i + 1), kNameColours[i], -1);
      ::init_pair(kNoticePair, COLOR_YELLOW, -1);
      colors_ = true;
    }
    Layout();
  }

  // Runs until the user leaves.
  void Run(ChatLink& link) {
    link_ = &link;
    // A pass takes in what is pending, draws, then sleeps. The input line is drawn last because
    // the window refreshed last decides where doupdate leaves the cursor.
    for (;;) {
      ReadKeys();
      ShowEvents();
      if (leaving_ || leave_signal != 0) return;
      DrawStatus();
      DrawInput();
      ::doupdate();
      // There is no time limit: a key, a resize, a signal or the link's wake ends the sleep.
      // revents start at 0, so after EINTR the test for a lost terminal reads zeros.
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
      if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;  // the terminal is gone
      char drained[64];
      // Emptied before the next pass calls Take: a wake that comes later leaves its byte for the
      // next poll, so no event is slept through. The pipe is non-blocking, so reading it when
      // empty fails and ends the loop.
      while (::read(wake_read_, drained, sizeof drained) > 0) {
      }
    }
  }

 private:
  struct Entry {
    bool notice = false;
    std::string sender;  // messages only
    std::string text;
  };

  // Makes the three windows for the terminal's size.
  void Layout() {
    // Layout also runs on a resize and on Ctrl-L, so the windows of the former size are freed
    // first.
    for (WINDOW** window : {&messages_, &status_, &input_}) {
      if (*window != nullptr) ::delwin(*window);
      *window = nullptr;
    }
    // On a terminal of fewer than three rows the windows overlap, the typed
    // line drawn last; every window fits on the screen, so none is missing.
    const int rows = std::max(LINES, 1);
    const int cols = std::max(COLS, 1);
    messages_ = ::newwin(std::max(rows - 2, 1), cols, 0, 0);
    status_ = ::newwin(1, cols, std::max(rows - 2, 0), 0);
    input_ = ::newwin(1, cols, rows - 1, 0);
    ::scrollok(messages_, TRUE);
    ::keypad(input_, TRUE);
    ::nodelay(input_, TRUE);
    ::wbkgdset(status_, A_REVERSE);
    ::clearok(::curscr, TRUE);
    RedrawMessages();
  }

  void RedrawMessages() {
    ::werase(messages_);
    first_row_ = true;
    // Each entry takes a row at least: the last screenful of them fills it.
    const std::size_t rows = static_cast<std::size_t>(std::max(::getmaxy(messages_), 1));
    // With 22 rows and 100 entries drawing starts at entry 78, with 5 entries at 0. The min keeps
    // the unsigned subtraction from wrapping round. Entries longer than a row scroll the older
    // ones off the top.
    const std::size_t from = transcript_.size() - std::min(transcript_.size(), rows);
    for (std::size_t i = from; i < transcript_.size(); ++i) Draw(transcript_[i]);
    ::wnoutrefresh(messages_);
  }

  void Add(Entry entry) {
    // Drawn before the move, which may leave the entry's strings empty.
    Draw(entry);
    transcript_.push_back(std::move(entry));
    if (transcript_.size() > kTranscriptLimit) transcript_.pop_front();
    ::wnoutrefresh(messages_);
  }

  void AddMessage(const shared::Message& message) {
    Add(Entry{false, message.Sender, message.Content});
  }

  void AddNotice(std::string text) { Add(Entry{true, {}, Notice(text)}); }

  void Draw(const Entry& entry) {
    // A new row, unless the entry before ended at the right edge, where the
    // cursor has gone on to the next row by itself.
    if (!first_row_ && ::getcurx(messages_) != 0) ::waddch(messages_, '\n');
    first_row_ = false;
    if (entry.notice) {
      const attr_t look = colors_ ? COLOR_PAIR(kNoticePair) | A_BOLD : A_BOLD;
      ::wattron(messages_, look);
      ::waddstr(messages_, entry.text.c_str());
      ::wattroff(messages_, look);
      return;
    }
    const attr_t name_look =
        A_BOLD | (colors_ ? COLOR_PAIR(NameColour(entry.sender) + 1) : A_NORMAL);
    ::wattron(messages_, name_look);
    ::waddstr(messages_, Printable(entry.sender).c_str());
    ::wattroff(messages_, name_look);
    ::waddstr(messages_, ": ");
    ::waddstr(messages_, Printable(entry.text).c_str());
  }

  void ShowHistory(const ChatEvent& event) {
    if (event.skipped > 0) {
      AddNotice(Plural(event.skipped, "earlier message", "earlier messages") +
                " not shown; velmorin history prints them all");
    }
    for (const shared::Message& message : event.messages) AddMessage(message);
  }

  // Turns the link's reports into transcript entries and into what DrawStatus reads: away_,
  // away_reason_ and retry_. Take hands the events over, so a second call does not show them
  // again.
  void ShowEvents() {
    for (const ChatEvent& event : link_->Take()) {
      switch (event.kind) {
        case ChatEvent::Kind::kHistory:
          away_ = false;
          ShowHistory(event);
          if (event.messages.empty()) AddNotice("no messages yet");
          break;
        case ChatEvent::Kind::kMessages:
          away_ = false;  // a reply came
          for (const shared::Message& message : event.messages) AddMessage(message);
          break;
        case ChatEvent::Kind::kLost:
          // Said once; a connection made again that fails at once only
          // changes the status line.
          if (!away_) {
            AddNotice("the connection to the server is lost (" + ShortReason(event.reason) +
                      "); connecting again");
          }
          away_ = true;
          away_reason_ = event.reason;
          // The pause of an earlier attempt no longer holds; with retry_ empty the status line
          // says "connecting again".
          retry_.clear();
          break;
        case ChatEvent::Kind::kRetrying:
          // No notice here: repeated attempts change the status line and leave the transcript
          // alone.
          away_ = true;
          away_reason_ = event.reason;
          retry_ = "next try in " + Seconds(event.pause) + ", attempt " +
                   std::to_string(event.attempt + 1);
          break;
        case ChatEvent::Kind::kBack:
          away_ = false;
          AddNotice("connected again; " +
                    (event.count == 0
                         ? std::string("no message came meanwhile")
                         : Plural(event.count, "message", "messages") + " came meanwhile"));
          break;
        case ChatEvent::Kind::kNewHistory:
          away_ = false;
          // The number given is that of the whole new history: 250 skipped and 200 listed make 450
          // messages.
          AddNotice(
              "connected again to a server that started anew: the messages above are gone "
              "from it, and its own history follows (" +
              (event.skipped + event.messages.size() == 0
                   ? std::string("no messages yet")
                   : Plural(event.skipped + event.messages.size(), "message", "messages")) +
              ")");
          ShowHistory(event);
          break;
        case ChatEvent::Kind::kUnconfirmed:
          AddNotice("not confirmed (" + event.reason + "): \"" + Printable(event.text) +
                    "\"; if it is not shown above, press Up and Enter to send it again");
          break;
        case ChatEvent::Kind::kRefused:
          AddNotice("not sent, the server answered: " + Printable(event.reason) + ": \"" +
                    Printable(event.text) + "\"");
          break;
      }
    }
  }

  static std::string Seconds(std::chrono::milliseconds pause) {
    // Rounds to tenths and leaves out a zero tenth: 500 ms gives 550 / 100 = 5, shown as 0.5 s;
    // 1250 ms gives 13, shown as 1.3 s; 30000 ms gives 300, shown as 30 s.
    const long long tenths = (pause.count() + 50) / 100;
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  }

  // The reason of a failed connection attempt or a lost connection without
  // the words around it that the window says anyway.
  std::string ShortReason(const std::string& reason) const {
    for (const std::string& prefix :
         {"cannot connect to " + settings_.link.address.ToString() + ": ",
          std::string("connection lost: ")}) {
      // rfind from position 0 can match at the very start only, which makes it a test for a
      // prefix.
      if (reason.rfind(prefix, 0) == 0) return reason.substr(prefix.size());
    }
    return reason;
  }

  void DrawStatus() {
    std::string text;
    if (away_) {
      text = " the server is gone: " + (retry_.empty() ? "connecting again" : retry_) + " (" +
             ShortReason(away_reason_) + ")";
    } else {
      text = " " + Printable(settings_.link.name) + " on " + settings_.server +
             " | Enter sends | Ctrl-D leaves";
    }
    // Put in front, so that on a narrow terminal the cut falls on the rest of the line.
    if (const std::size_t waiting = link_->waiting_lines(); waiting > 0) {
      text = " " + Plural(waiting, "line waits", "lines wait") + " to be sent |" + text;
    }
    ::werase(status_);
    ::mvwaddnstr(status_, 0, 0, text.c_str(), -1);
    ::wnoutrefresh(status_);
  }

  // The line, scrolled sideways so that the cursor is in view.
  void DrawInput() {
    const std::u32string& text = editor_.text();
    const int prompt = static_cast<int>(sizeof kPrompt - 1);
    // On 80 columns this is 80 - 2 - 1 = 77; the column left over holds the cursor when it stands
    // behind the last character.
    const int room = std::max(::getmaxx(input_) - prompt - 1, 1);
    // When the cursor has moved left of the view, the view starts at the cursor; the loop further
    // down moves it right until the text before the cursor fits. offset_ thus stays at or before
    // the cursor.
    if (offset_ > editor_.cursor()) offset_ = editor_.cursor();
    auto width = [&](std::size_t from, std::size_t to) {
      int columns = 0;
      for (std::size_t i = from; i < to; ++i) columns += Columns(text[i]);
      return columns;
    };
    while (offset_ < editor_.cursor() && width(offset_, editor_.cursor()) > room) ++offset_;
    ::werase(input_);
    ::waddstr(input_, kPrompt);
    int used = 0;
    for (std::size_t i = offset_; i < text.size(); ++i) {
      used += Columns(text[i]);
      // A wide character that would cross the edge is left out whole.
      if (used > room) break;
      const wchar_t c = static_cast<wchar_t>(text[i]);
      ::waddnwstr(input_, &c, 1);
    }
    ::wmove(input_, 0, prompt + width(offset_, editor_.cursor()));
    ::wnoutrefresh(input_);
  }

  // Takes the keys that have arrived until wget_wch gives ERR, which in nodelay mode means that
  // none is waiting. A resize comes this way too, as KEY_RESIZE.
  void ReadKeys() {
    for (;;) {
      wint_t key = 0;
      const int got = ::wget_wch(input_, &key);
      if (got == ERR) return;
      // A key code and a character can have the same number, so the return value has to tell them
      // apart.
      if (got == KEY_CODE_YES) {
        FunctionKey(static_cast<int>(key));
      } else {
        Character(static_cast<char32_t>(key));
      }
      if (leaving_) return;
    }
  }

  void FunctionKey(int key) {
    switch (key) {
      case KEY_LEFT:
        editor_.Left();
        break;
      case KEY_RIGHT:
        editor_.Right();
        break;
      case KEY_HOME:
        editor_.Home();
        break;
      case KEY_END:
        editor_.End();
        break;
      case KEY_UP:
        editor_.Previous();
        break;
      case KEY_DOWN:
        editor_.Next();
        break;
      case KEY_BACKSPACE:
        editor_.Backspace();
        break;
      case KEY_DC:
        editor_.DeleteForward();
        break;
      case KEY_ENTER:
        Enter();
        break;
      case KEY_RESIZE:
        Layout();
        break;
      default:
        break;  // other keys do nothing
    }
  }

  // In raw mode a control key arrives as its letter's place in the alphabet: Ctrl-A is 1, Ctrl-W
  // is 23.
  void Character(char32_t c) {
    switch (c) {
      case 1:
        editor_.Home();
        break;  // Ctrl-A
      case 2:
        editor_.Left();
        break;  // Ctrl-B
      case 3:
        leaving_ = true;
        break;  // Ctrl-C
      case 5:
        editor_.End();
        break;  // Ctrl-E
      case 6:
        editor_.Right();
        break;  // Ctrl-F
      case 8:
      // Terminals differ in which of 8 and 127 the Backspace key sends.
      case 127:
        editor_.Backspace();
        break;
      case 11:
        editor_.CutToEnd();
        break;  // Ctrl-K
      case 12:
        Layout();
        break;  // Ctrl-L
      case 14:
        editor_.Next();
        break;  // Ctrl-N
      case 16:
        editor_.Previous();
        break;  // Ctrl-P
      case 21:
        editor_.CutToStart();
        break;  // Ctrl-U
      case 23:
        editor_.CutWordBefore();
        break;  // Ctrl-W
      case '\r':
      case '\n':
        Enter();
        break;
      case 4:  // Ctrl-D
        if (editor_.empty()) {
          leaving_ = true;
        } else {
          editor_.DeleteForward();
        }
        break;
      case 26:  // Ctrl-Z: ncurses gives the terminal back while stopped
        ::raise(SIGTSTP);
        break;
      default:
        // Control characters without a case above are dropped: those below 0x20, such as Tab, and
        // the range 0x80 to 0x9F.
        if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) editor_.Insert(c);
        break;
    }
  }

  void Enter() {
    // A line of nothing but blanks and tabs still goes through Submit, but is not sent.
    const bool blank = editor_.text().find_first_not_of(U" \t") == std::u32string::npos;
    std::string line = editor_.Submit();
    if (!blank) link_->Send(std::move(line));
  }

  // Held by reference, so the settings must outlive the window.
  const ChatWindowSettings& settings_;
  int wake_read_;
  // Set by Run. The link is destroyed before the window, so it must not be used once Run has
  // returned.
  ChatLink* link_ = nullptr;
  WINDOW* messages_ = nullptr;
  WINDOW* status_ = nullptr;
  WINDOW* input_ = nullptr;
  bool colors_ = false;
  bool first_row_ = true;
  std::deque<Entry> transcript_;
  LineEditor editor_;
  std::size_t offset_ = 0;  // the first character of the line in view
  bool leaving_ = false;
  bool away_ = false;
  std::string away_reason_;
  std::string retry_;
};

// The signals that end the window, handled while it is open.
class LeaveSignals {
 public:
  // Constructed after newterm, because ncurses may install handlers of its own there; the former
  // actions are kept and put back by the destructor.
  LeaveSignals() {
    struct sigaction action {};
    action.sa_handler = OnLeaveSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &saved_[i]);
    }
  }
  ~LeaveSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  // SIGINT is listed although Ctrl-C arrives as a key, since another process can send it.
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[std::size(kSignals)]{};
};

}  // namespace

std::optional<int> RunChatWindow(const ChatWindowSettings& settings,
                                 std::unique_ptr<CallClient>& client, std::string& why) {
  // Comes before the ncurses calls: wide characters and wcwidth follow the locale set here.
  std::setlocale(LC_ALL, "");
  const char* type = std::getenv("TERM");
  if (type == nullptr || *type == '\0') {
    why = "the terminal type is not set (TERM)";
    return std::nullopt;
  }
  if (!TerminalTypeKnown(type)) {
    why = std::string("the terminal type \"") + type + "\" is not known";
    return std::nullopt;
  }
  int wake[2] = {-1, -1};
  // Non-blocking, so that neither the signal handler nor the link's thread can hang on a full
  // pipe. A byte refused then is no loss, as a full pipe wakes poll as well.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  SCREEN* screen = ::newterm(type, stdout, stdin);
  if (screen == nullptr) {
    ::close(wake[0]);
    ::close(wake[1]);
    why = std::string("cannot open the terminal \"") + type + "\"";
    return std::nullopt;
  }
  ::set_term(screen);
  wake_fd = wake[1];
  leave_signal = 0;
  std::vector<std::string> unsent;
  {
    LeaveSignals signals;
    ChatWindow window(settings, wake[0]);
    window.Open();
    {
      // `client` is moved from here for the first time, so after each earlier return the caller
      // still has its connection. The link sits in the innermost block because its thread calls
      // this function, and so needs the pipe, until it has ended.
      ChatLink link(settings.link, std::move(client), [fd = wake[1]] {
        const char byte = 'e';
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
      });
      window.Run(link);
      ::endwin();  // the terminal is given back before the link stops
      // No line goes out after Stop, so the list taken next is final.
      link.Stop();
      unsent = link.TakeUnsent();
    }
  }
  ::delscreen(screen);
  wake_fd = -1;
  ::close(wake[0]);
  ::close(wake[1]);
  // Printed once the screen is given up, so that the lines stay readable on the ordinary terminal.
  for (const std::string& line : unsent) {
    std::cerr << "velmorin: not sent, the server was gone: " << Printable(line) << std::endl;
  }
  return 0;
}

}  // namespace velmorin::client
