#include "client/line_editor.h"

namespace velmorin::client {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

void LineEditor::Insert(char32_t c) {
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  ++cursor_;
}

void LineEditor::Left() {
  if (cursor_ > 0) --cursor_;
}

void LineEditor::Right() {
  if (cursor_ < text_.size()) ++cursor_;
}

void LineEditor::Home() { cursor_ = 0; }

void LineEditor::End() { cursor_ = text_.size(); }

void LineEditor::Backspace() {
  if (cursor_ == 0) return;
  --cursor_;
  text_.erase(cursor_, 1);
}

void LineEditor::DeleteForward() {
  if (cursor_ < text_.size()) text_.erase(cursor_, 1);
}

void LineEditor::CutToStart() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

void LineEditor::CutToEnd() { text_.erase(cursor_); }

void LineEditor::CutWordBefore() {
  std::size_t start = cursor_;
  while (start > 0 && IsBlank(text_[start - 1])) --start;
  while (start > 0 && !IsBlank(text_[start - 1])) --start;
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

void LineEditor::Previous() {
  if (shown_ == 0) return;
  if (shown_ == history_.size()) draft_ = text_;
  --shown_;
  text_ = history_[shown_];
  cursor_ = text_.size();
}

void LineEditor::Next() {
  if (shown_ >= history_.size()) return;
  ++shown_;
  text_ = shown_ == history_.size() ? draft_ : history_[shown_];
  cursor_ = text_.size();
}

std::string LineEditor::Submit() {
  std::string line = ToUtf8(text_);
  bool blank = true;
  for (char32_t c : text_) blank = blank && IsBlank(c);
  if (!blank && (history_.empty() || history_.back() != text_)) {
    history_.push_back(text_);
    if (history_.size() > kHistoryLimit) history_.erase(history_.begin());
  }
  text_.clear();
  draft_.clear();
  cursor_ = 0;
  shown_ = history_.size();
  return line;
}

void LineEditor::Replace(std::string_view text) {
  text_ = FromUtf8(text);
  cursor_ = text_.size();
  shown_ = history_.size();
}

std::string ToUtf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u32string FromUtf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (valid && ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                  (c >= 0xD800 && c <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out += c;
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace velmorin::client
