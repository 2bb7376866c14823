#include <string>

#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "http/field_values.h"
#include "http/text_codecs.h"

namespace parlix {
namespace {

constexpr std::string_view kMarker = "<font color=green>* </font>";
constexpr std::string_view kFocusScript = "<script>GetFocus();</script>";

// A link that makes `display` the addressee of the reader's next message;
// `label` is the name as shown (HtmlEncode of the posted name).
std::string NameLink(std::string_view label, std::string_view display) {
  std::string link = "<a href=\"javascript:toname('";
  link += ScriptUrlAttributeText(display);
  link += "')\" target=\"bottom\">";
  link += label;
  link += "</a>";
  return link;
}

}  // namespace

void ChatRoom::PostMessage(std::string_view target) {
  const std::string id = QueryChatUserId(target);
  if (id.empty()) return;
  const int sender_row = registry_.FindById(id);
  if (sender_row < 0) return;  // no such user (any more): the message is dropped
  ++posts_from_known_senders_;

  const std::string prefix = StampPrefixNow(clock_);
  const std::string sender = *registry_.ListName(sender_row);
  const std::string s_label = HtmlEncode(sender);
  const std::string to = QueryToName(target);
  const std::string t_label = HtmlEncode(to);
  const std::string fore = SafeForeColor(UrlDecode(QueryFColor(target)));
  const std::string back = SafeBackColor(QueryBColor(target));
  const std::string message = QueryNewMsg(target);
  if (t_label.empty() || message.empty() || s_label.empty()) return;

  std::string line = prefix + NameLink(s_label, UrlDecode(sender)) + ": ";
  if (t_label != "Everyone") {
    line += "{to: " + NameLink(t_label, UrlDecode(to)) + "} ";
  }
  line += "<SPAN CLASS=" + back + "><font color=" + fore + ">" + message + "</font></SPAN><br>";
  const std::string marked = std::string(kMarker) + line;

  Broadcast broadcast;
  enum : int { kPlain, kSender, kAddressee };
  broadcast.sequences = {
      {line, kPause, " ", kPause, " "},
      {marked, kPause, " ", kPause, " "},
      {marked, std::string(kFocusScript), kPause, " ", kPause, " "},
  };
  broadcast.recipients = TakeRecipients([&](int r) {
    const std::string& name = *registry_.ListName(r);
    if (name == to) return int{kAddressee};
    return name == sender ? int{kSender} : int{kPlain};
  });
  ++message_broadcasts_;
  StartLineBroadcast(std::move(broadcast));
}

}  // namespace parlix
