// The line editing of the chat window, key by key: each case is a series of
// operations and the line and cursor they leave.
#include "client/line_editor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmorin::client {
namespace {

using Step = std::function<void(LineEditor&)>;

// The lambda keeps its own copy of `text`, because the step runs long after the temporary built
// from the literal is gone. The editor gets one Insert per code point, as it would from single key
// presses.
Step Type(const std::u32string& text) {
  return [text](LineEditor& editor) {
    for (char32_t c : text) editor.Insert(c);
  };
}
// The key steps hold no state; the editor they act on is passed in, so one constant can serve many
// cases.
const Step kLeft = [](LineEditor& e) { e.Left(); };
const Step kRight = [](LineEditor& e) { e.Right(); };
const Step kHome = [](LineEditor& e) { e.Home(); };
const Step kEnd = [](LineEditor& e) { e.End(); };
const Step kBackspace = [](LineEditor& e) { e.Backspace(); };
const Step kDelete = [](LineEditor& e) { e.DeleteForward(); };
const Step kCutToStart = [](LineEditor& e) { e.CutToStart(); };
const Step kCutToEnd = [](LineEditor& e) { e.CutToEnd(); };
const Step kCutWord = [](LineEditor& e) { e.CutWordBefore(); };
const Step kUp = [](LineEditor& e) { e.Previous(); };
const Step kDown = [](LineEditor& e) { e.Next(); };
const Step kEnter = [](LineEditor& e) { e.Submit(); };

// Cursor values count code points, not bytes or columns. In "one two three" six Lefts move the
// cursor from 13 to 7, just after "two"; cutting that word leaves both blanks around it and the
// cursor at 4.
TEST(LineEditorTest, EachKeyLeavesTheLineAndCursorItShould) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::u32string text;
    std::size_t cursor;
  } cases[] = {
      {"typing", {Type(U"hello")}, U"hello", 5},
      {"insert in the middle", {Type(U"hllo"), kHome, kRight, Type(U"e")}, U"hello", 2},
      {"left stops at the start", {Type(U"ab"), kLeft, kLeft, kLeft, Type(U"x")}, U"xab", 1},
      {"right stops at the end", {Type(U"ab"), kRight, Type(U"x")}, U"abx", 3},
      {"home and end", {Type(U"abc"), kHome, Type(U"<"), kEnd, Type(U">")}, U"<abc>", 5},
      {"backspace", {Type(U"abc"), kLeft, kBackspace}, U"ac", 1},
      {"backspace at the start", {Type(U"abc"), kHome, kBackspace}, U"abc", 0},
      {"delete under the cursor", {Type(U"abc"), kHome, kDelete}, U"bc", 0},
      {"delete at the end", {Type(U"abc"), kDelete}, U"abc", 3},
      {"cut to the start", {Type(U"hello world"), kLeft, kLeft, kCutToStart}, U"ld", 0},
      {"cut to the end", {Type(U"hello world"), kHome, kRight, kCutToEnd}, U"h", 1},
      {"cut the word before", {Type(U"hello big world"), kCutWord}, U"hello big ", 10},
      {"cut the blanks then the word", {Type(U"hello big   "), kCutWord}, U"hello ", 6},
      {"cut a word inside the line",
       {Type(U"one two three"), kLeft, kLeft, kLeft, kLeft, kLeft, kLeft, kCutWord},
       U"one  three",
       4},
      {"cut at the start", {Type(U"abc"), kHome, kCutWord}, U"abc", 0},
      {"wide and combined characters",
       {Type(U"h\u00e9\u4e16\U0001F600"), kLeft, kBackspace},
       U"h\u00e9\U0001F600",
       2},
      {"enter empties the line", {Type(U"abc"), kEnter}, U"", 0},
      {"up recalls the newest line", {Type(U"one"), kEnter, Type(U"two"), kEnter, kUp}, U"two", 3},
      {"up twice, the older",
       {Type(U"one"), kEnter, Type(U"two"), kEnter, kUp, kUp, kUp},
       U"one",
       3},
      {"down comes back to the draft",
       {Type(U"one"), kEnter, Type(U"draft"), kUp, kDown},
       U"draft",
       5},
      {"down past the draft stays", {Type(U"one"), kEnter, Type(U"d"), kDown}, U"d", 1},
      {"blank lines stay out of the history",
       {Type(U"one"), kEnter, Type(U"  "), kEnter, kUp},
       U"one",
       3},
      {"a repeat is one entry",
       {Type(U"one"), kEnter, Type(U"one"), kEnter, Type(U"x"), kEnter, kUp, kUp, kUp},
       U"one",
       3},
  };
  for (const auto& c : cases) {
    // A new editor for every case, so that the recall cases find in the history just the lines
    // they entered themselves.
    LineEditor editor;
    for (const Step& step : c.steps) step(editor);
    EXPECT_EQ(editor.text(), c.text) << c.what;
    EXPECT_EQ(editor.cursor(), c.cursor) << c.what;
  }
}

TEST(LineEditorTest, SubmitGivesUtf8AndReplacePutsALineBack) {
  LineEditor editor;
  // Eight code points go in and fifteen bytes come out: two of one byte, two of two bytes, a
  // blank, one of three bytes, a blank and one of four.
  for (char32_t c : std::u32string(U"gr\u00fc\u00df \u4e16 \U0001F600")) editor.Insert(c);
  EXPECT_EQ(editor.Submit(), "gr\xc3\xbc\xc3\x9f \xe4\xb8\x96 \xf0\x9f\x98\x80");
  // Replace takes UTF-8: these five bytes become four code points, and the cursor is left behind
  // the last of them.
  editor.Replace("caf\xc3\xa9");
  EXPECT_EQ(editor.text(), U"caf\u00e9");
  EXPECT_EQ(editor.cursor(), 4u);
  // The one entry is the submitted line; Replace alone adds nothing to the history.
  EXPECT_EQ(editor.history_size(), 1u);
}

TEST(LineEditorTest, TheHistoryKeepsItsNewestEntries) {
  LineEditor editor;
  // Ten lines more than the limit are entered, so "0" to "9" have to drop out. The numbers all
  // differ, which keeps the rule against repeated entries from lowering the count.
  for (std::size_t i = 0; i < LineEditor::kHistoryLimit + 10; ++i) {
    editor.Replace(std::to_string(i));
    editor.Submit();
  }
  EXPECT_EQ(editor.history_size(), LineEditor::kHistoryLimit);
  // Five steps more than there are entries: going up from the oldest entry stays on it, and that
  // entry is "10".
  for (std::size_t i = 0; i < LineEditor::kHistoryLimit + 5; ++i) editor.Previous();
  EXPECT_EQ(editor.text(), U"10");
}

TEST(LineEditorTest, Utf8BothWays) {
  const struct {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"plain", U"plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"\u00e9\u20ac\U0001F600"},
      {"a\xff"
       "b",
       U"a\ufffdb"},                            // not UTF-8
      {"\xc0\xaf", U"\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},  // a surrogate
      {"\xe2\x82", U"\ufffd\ufffd"},            // cut short
  };
  for (const auto& c : cases) {
    // A bad sequence yields one U+FFFD per byte, not one per sequence: the three bytes of the
    // encoded surrogate become three of them.
    EXPECT_EQ(FromUtf8(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(ToUtf8(U"\u00e9\u20ac\U0001F600"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // A surrogate cannot be written as an escape in a literal, so the string is built from its
  // number. It is encoded as U+FFFD.
  EXPECT_EQ(ToUtf8(std::u32string(1, char32_t{0xD800})), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmorin::client
