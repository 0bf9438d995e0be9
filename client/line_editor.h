// The line the user is typing in the chat window, with the usual editing: a
// cursor that moves by character and to either end, deleting before and
// under it, cutting to the start (Ctrl-U), to the end (Ctrl-K) or the word
// before the cursor (Ctrl-W), and a history of the lines already entered
// (Up and Down), whose walk keeps the line being written as its last entry.
//
// Characters are Unicode code points; the line is handed over in UTF-8. The
// editor knows nothing of keys or of the screen: the chat window maps keys to
// these operations and draws text() with the cursor at cursor(). A plain
// value, not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::client {

class LineEditor {
 public:
  // Entries beyond this many are dropped from the history, oldest first.
  static constexpr std::size_t kHistoryLimit = 500;

  void Insert(char32_t c);
  void Left();
  void Right();
  void Home();
  void End();
  void Backspace();      // the character before the cursor
  void DeleteForward();  // the character under the cursor
  void CutToStart();     // Ctrl-U
  void CutToEnd();       // Ctrl-K
  // Ctrl-W: the blanks just before the cursor, then the word before them.
  void CutWordBefore();
  // Up and Down: the entry before or after the one shown. Walking past the
  // newest entry comes back to the line that was being written.
  void Previous();
  void Next();

  // Enter: the line in UTF-8. It joins the history (unless it is blank or
  // repeats the newest entry) and the editor starts an empty line.
  std::string Submit();
  // Puts `text` (UTF-8) in as the line being written, the cursor at its end:
  // a line that could not be sent comes back to be sent again.
  void Replace(std::string_view text);

  const std::u32string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  bool empty() const { return text_.empty(); }
  std::size_t history_size() const { return history_.size(); }

 private:
  std::u32string text_;
  std::size_t cursor_ = 0;
  std::vector<std::u32string> history_;
  std::size_t shown_ = 0;  // the entry shown; history_.size(): the draft
  std::u32string draft_;   // the line being written while an entry is shown
};

// UTF-8 of code points (an invalid one becomes U+FFFD), and back (an invalid
// byte sequence becomes U+FFFD).
std::string ToUtf8(const std::u32string& text);
std::u32string FromUtf8(std::string_view bytes);

}  // namespace velmorin::client
