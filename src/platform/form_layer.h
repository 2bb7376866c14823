#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace parlix {

// A small form layer: the few controls a settings window needs, with the
// events a desktop toolkit would raise. The controls hold state and raise
// handlers; drawing them and turning keys into calls on them is the job of a
// front-end (the terminal dialog, or tests calling the methods directly).
//
// Handlers run synchronously, inside the call that raised them. A control
// must outlive every handler it holds, and a handler may call back into the
// control that raised it (a change handler setting the text again).

// One text label.
class Label {
 public:
  explicit Label(std::string caption) : caption_(std::move(caption)) {}
  const std::string& Caption() const { return caption_; }

 private:
  std::string caption_;
};

// A single-line text box. Every change of its text raises the change handler,
// whether the user typed it or code set it; setting the text it already holds
// is no change. A handler that changes the text raises the handler again,
// nested inside the first call, so a handler must settle on a text that it
// leaves as it is.
class TextBox {
 public:
  explicit TextBox(std::string text) : text_(std::move(text)), sel_start_(text_.size()) {}
  TextBox(const TextBox&) = delete;
  TextBox& operator=(const TextBox&) = delete;

  void OnChange(std::function<void()> handler) { on_change_ = std::move(handler); }
  void OnGotFocus(std::function<void()> handler) { on_got_focus_ = std::move(handler); }

  const std::string& Text() const { return text_; }
  // Replaces the whole text, as code does; the caret goes to its end.
  void SetText(std::string_view text);

  // The selection: SelStart() is where it begins (or the caret when it is
  // empty), SelLength() how many bytes it covers. The caret stands at its end.
  size_t SelStart() const { return sel_start_; }
  size_t SelLength() const { return sel_length_; }
  size_t Caret() const { return sel_start_ + sel_length_; }
  // Clamped to the text.
  void Select(size_t start, size_t length);

  bool HasFocus() const { return has_focus_; }
  // Gives the box the focus and raises the focus handler.
  void SetFocus();
  void LoseFocus() { has_focus_ = false; }

  // Editing as a user does it; each call that alters the text is one change.
  // Typed or pasted bytes replace the selection.
  void Type(std::string_view bytes);
  void Backspace();
  void Delete();
  void CaretLeft();
  void CaretRight();
  void CaretHome();
  void CaretEnd();

 private:
  // Takes `text` with the caret at `caret`, then raises the change handler
  // when the text differs from before.
  void Replace(std::string text, size_t caret);

  std::string text_;
  size_t sel_start_ = 0;
  size_t sel_length_ = 0;
  bool has_focus_ = false;
  std::function<void()> on_change_;
  std::function<void()> on_got_focus_;
};

// A push button. In its caption "&" marks the next character as the access
// key (Alt plus that key clicks it); "&&" is a literal "&".
class Button {
 public:
  explicit Button(std::string caption) : caption_(std::move(caption)) {}
  Button(const Button&) = delete;
  Button& operator=(const Button&) = delete;

  void OnClick(std::function<void()> handler) { on_click_ = std::move(handler); }
  void Click() {
    if (on_click_) on_click_();
  }

  const std::string& Caption() const { return caption_; }
  // The caption as shown, without its markers.
  std::string ShownCaption() const;
  // Position in ShownCaption() of the access key, or npos when it has none.
  size_t AccessKeyPosition() const;
  // The access key in lower case, or 0 when it has none.
  char AccessKey() const;

 private:
  std::string caption_;
  std::function<void()> on_click_;
};

// A window: its caption and whether it is still loaded. Closing it with the
// close box unloads it without anything else happening.
class Form {
 public:
  explicit Form(std::string caption) : caption_(std::move(caption)) {}
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const std::string& Caption() const { return caption_; }
  bool IsLoaded() const { return loaded_; }
  void Unload() { loaded_ = false; }
  void CloseBox() { Unload(); }

 private:
  std::string caption_;
  bool loaded_ = true;
};

// Information is what went well; a warning is what went wrong, which a
// front-end without windows sends to its error stream.
enum class MessageKind { kInformation, kWarning };

// Modal message boxes with one OK button. Show returns once the box has been
// dismissed; handlers of the front-end may run meanwhile.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void Show(std::string_view text, MessageKind kind) = 0;
};

// Message boxes without a screen: each text goes out as one line, information
// to out_fd and warnings to err_fd, and counts as dismissed at once. The
// descriptors are not owned.
class StreamMessageBoxes final : public MessageBoxes {
 public:
  StreamMessageBoxes(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}
  void Show(std::string_view text, MessageKind kind) override;

 private:
  int out_fd_;
  int err_fd_;
};

}  // namespace parlix
