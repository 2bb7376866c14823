/*
 * Every TextBox edit builds the whole new text and hands it to Replace, which stores it, collapses
 * the selection to a caret and raises the change handler only when the bytes differ; Button scans
 * its caption's "&" markers both to show the caption and to find the access key.
 */
#include "platform/form_layer.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/message_box.h"

namespace parlix {

void TextBox::SetText(std::string_view text) { Replace(std::string(text), text.size()); }

void TextBox::Select(size_t start, size_t length) {
  sel_start_ = std::min(start, text_.size());
  sel_length_ = std::min(length, text_.size() - sel_start_);
}

void TextBox::SetFocus() {
  has_focus_ = true;
  if (on_got_focus_) on_got_focus_();
}

void TextBox::Type(std::string_view bytes) {
  std::string text = text_;
  text.replace(sel_start_, sel_length_, bytes);
  Replace(std::move(text), sel_start_ + bytes.size());
}

void TextBox::Backspace() {
  if (sel_length_ == 0) {
    if (sel_start_ == 0) return;
    // With an empty selection, the selection first grows over the byte before the caret, so
    // deleting the selection removes that byte.
    Select(sel_start_ - 1, 1);
  }
  Type({});
}

void TextBox::Delete() {
  if (sel_length_ == 0) {
    if (sel_start_ == text_.size()) return;
    Select(sel_start_, 1);
  }
  Type({});
}

void TextBox::CaretLeft() {
  const size_t caret = sel_length_ > 0 ? sel_start_ : sel_start_ - (sel_start_ > 0 ? 1 : 0);
  Select(caret, 0);
}

void TextBox::CaretRight() {
  // With a selection, the caret drops to the selection's end; otherwise it moves one past the
  // caret, and Select clamps that to the text's end.
  const size_t caret = sel_length_ > 0 ? Caret() : sel_start_ + 1;
  Select(caret, 0);
}

void TextBox::CaretHome() { Select(0, 0); }

void TextBox::CaretEnd() { Select(text_.size(), 0); }

void TextBox::Replace(std::string text, size_t caret) {
  const bool changed = text != text_;
  text_ = std::move(text);
  Select(caret, 0);
  // The handler sees the new text; if it sets another, that nested change
  // also places the caret, and this call leaves it where it was put.
  if (changed && on_change_) on_change_();
}

std::string Button::ShownCaption() const {
  std::string shown;
  for (size_t i = 0; i < caption_.size(); ++i) {
    if (caption_[i] == '&' && i + 1 < caption_.size()) ++i;
    shown += caption_[i];
  }
  return shown;
}

size_t Button::AccessKeyPosition() const {
  size_t shown = 0;
  for (size_t i = 0; i < caption_.size(); ++i, ++shown) {
    // A lone trailing "&" counts as a shown character. In "Sa&ve" the marker is skipped and
    // position 2, the "v", is returned, while "&&" moves on by one shown character.
    if (caption_[i] != '&' || i + 1 == caption_.size()) continue;
    ++i;
    if (caption_[i] != '&') return shown;
  }
  return std::string::npos;
}

char Button::AccessKey() const {
  const size_t position = AccessKeyPosition();
  if (position == std::string::npos) return 0;
  const char key = ShownCaption()[position];
  return AsciiLower(key);
}

void StreamMessageBoxes::Show(std::string_view text, MessageKind kind) {
  const int fd = kind == MessageKind::kInformation ? out_fd_ : err_fd_;
  WriteAll(fd, std::string(text) + "\n");
}

}  // namespace parlix
