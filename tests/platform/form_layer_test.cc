/*
 * Tests for the form layer's TextBox and Button. They check when the change handler fires, how
 * focus, selection and caret moves drive typing and deletion, and how a Button caption yields its
 * shown text and access key.
 */
#include "platform/form_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix {
namespace {

TEST(FormLayerTest, ChangeHandlerRunsForEveryChangeIncludingItsOwn) {
  TextBox box("5");
  std::vector<std::string> seen;
  // Caps the text at three bytes, as a normalising handler would.
  box.OnChange([&] {
    seen.push_back(box.Text());
    if (box.Text().size() > 3) box.SetText(box.Text().substr(0, 3));
  });

  box.SetText("5");  // no change
  EXPECT_TRUE(seen.empty());

  // The handler calls SetText from inside itself, so it runs a second time and sees "123". That
  // second call trims nothing, which ends the chain, and the caret ends up after the new text at
  // 3.
  box.SetText("12345");
  EXPECT_EQ((std::vector<std::string>{"12345", "123"}), seen);
  EXPECT_EQ("123", box.Text());
  EXPECT_EQ(3u, box.Caret());
}

TEST(FormLayerTest, TypingReplacesTheSelection) {
  TextBox box("8080");
  int changes = 0;
  box.OnChange([&] { ++changes; });
  box.OnGotFocus([&] { box.Select(0, box.Text().size()); });

  box.SetFocus();
  EXPECT_TRUE(box.HasFocus());
  EXPECT_EQ(0u, box.SelStart());
  EXPECT_EQ(4u, box.SelLength());

  box.Type("7");
  EXPECT_EQ("7", box.Text());
  box.Type("01");  // a paste is one change
  EXPECT_EQ("701", box.Text());
  // "7" and the pasted "01" count as one change each. The later Backspace and Delete bring the
  // count to 4, and a Backspace at position 0 adds nothing.
  EXPECT_EQ(2, changes);

  box.CaretLeft();
  box.Backspace();
  EXPECT_EQ("71", box.Text());
  box.CaretHome();
  box.Delete();
  EXPECT_EQ("1", box.Text());
  box.Backspace();  // at the start: nothing to delete, no change
  EXPECT_EQ(4, changes);

  box.CaretEnd();
  box.Type("2");
  EXPECT_EQ("12", box.Text());
}

TEST(FormLayerTest, ButtonCaptionMarksItsAccessKey) {
  struct Case {
    const char* caption;
    const char* shown;
    char key;
  };
  // A single "&" is dropped and marks the next character, lower-cased, as the access key. "&&"
  // shows one literal "&" and marks nothing. In "&&&Go" the first pair is literal and the third
  // "&" marks 'g'.
  const Case kCases[] = {
      {"&Save", "Save", 's'}, {"Save &As", "Save As", 'a'}, {"R&&D", "R&D", 0},
      {"&&&Go", "&Go", 'g'},  {"Close", "Close", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.caption);
    const Button button(c.caption);
    EXPECT_EQ(c.shown, button.ShownCaption());
    EXPECT_EQ(c.key, button.AccessKey());
  }
}

}  // namespace
}  // namespace parlix
