/*
 * Checks that KeyDecoder turns raw terminal read chunks into Key values. Each case feeds its
 * chunks in order to a fresh decoder, calls EscapeTimedOut where a chunk marks the Esc wait
 * running out, and compares the decoded keys, rendered by Describe, with the expected list.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix {
namespace {

// Renders a key as a short string so whole key lists compare with one EXPECT_EQ; text and Alt keys
// keep their text, so Alt with S gives "alt:S".
std::string Describe(const Key& key) {
  switch (key.kind) {
    case KeyKind::kText:
      return "text:" + key.text;
    case KeyKind::kEnter:
      return "enter";
    case KeyKind::kTab:
      return "tab";
    case KeyKind::kBackspace:
      return "backspace";
    case KeyKind::kDelete:
      return "delete";
    case KeyKind::kLeft:
      return "left";
    case KeyKind::kRight:
      return "right";
    case KeyKind::kHome:
      return "home";
    case KeyKind::kEnd:
      return "end";
    case KeyKind::kEscape:
      return "esc";
    case KeyKind::kInterrupt:
      return "ctrl-c";
    case KeyKind::kAlt:
      return "alt:" + key.text;
  }
  // Reached only if kind holds a value none of the cases above name.
  return "?";
}

// Each case is a list of chunks as they come from read(); "<wait>" stands for
// the Esc wait running out with nothing more to read.
TEST(KeyDecoderTest, DecodesChunksIntoKeys) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {"one key", {"7"}, {"text:7"}},
      {"a paste is one key", {"abc"}, {"text:abc"}},
      {"keys one per read", {"a", "b"}, {"text:a", "text:b"}},
      {"alt+s", {"\x1bs"}, {"alt:s"}},
      {"alt+s split across reads", {"\x1b", "S"}, {"alt:S"}},
      {"lone esc", {"\x1b", "<wait>"}, {"esc"}},
      {"two lone escs", {"\x1b\x1b", "<wait>"}, {"esc", "esc"}},
      {"half a sequence is dropped", {"\x1b[", "<wait>"}, {}},
      {"cursor keys",
       {"\x1b[D\x1b[C\x1b[3~\x1b[H\x1b[F\x1bOH\x1b[4~\x1b[1;5C\x1b[A"},
       {"left", "right", "delete", "home", "end", "home", "end", "right"}},
      {"enter as CR, LF or CR LF", {"12\r", "\n", "\r\n"}, {"text:12", "enter", "enter", "enter"}},
      {"controls split text",
       {"1\t2\x7f\b\x03"},
       {"text:1", "tab", "text:2", "backspace", "backspace", "ctrl-c"}},
      {"bracketed paste across reads, line breaks dropped",
       {"\x1b[200~-8", "0\r\n\x1b[2", "01~\r"},
       {"text:-80", "enter"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh decoder per case, so an Esc left pending by one case cannot change the next.
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const std::string& chunk : c.chunks) {
      if (chunk == "<wait>") {
        // A timeout is only simulated while the decoder is really holding a pending Esc.
        EXPECT_TRUE(decoder.WaitingAfterEscape());
        decoder.EscapeTimedOut(&keys);
      } else {
        decoder.Feed(chunk, &keys);
      }
    }
    // Every case must end with no Esc pending, so a case ending on a bare Esc needs a "<wait>"
    // chunk.
    EXPECT_FALSE(decoder.WaitingAfterEscape());
    std::vector<std::string> described;
    for (const Key& key : keys) described.push_back(Describe(key));
    EXPECT_EQ(c.keys, described);
  }
}

}  // namespace
}  // namespace parlix
