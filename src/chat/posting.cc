#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "http/field_values.h"
#include "http/response_headers.h"
#include "http/text_codecs.h"

namespace parlix {
namespace {

constexpr std::string_view kMarker = "<font color=green>* </font>";
constexpr std::string_view kFocusScript = "<script>GetFocus();</script>";

// Why a message was not sent, as its poster reads it.
constexpr const char* kTooFast = "you are posting too fast.";
constexpr const char* kRoomBusy = "the room is busy, please try again in a moment.";
constexpr const char* kTooLong = "it is longer than 4000 characters.";
// A poster who keeps trying is told again at most this often.
constexpr std::chrono::milliseconds kNoticeInterval{1000};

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

void ChatRoom::PostMessage(std::string_view target, PostAnswer answer) {
  const auto tell = [&](PostOutcome::Kind kind, std::string_view reason = {}) {
    if (answer) answer(PostOutcome{kind, reason});
  };
  const std::optional<PostedMessage> post = ReadPost(target);
  if (post) ++posts_from_known_senders_;
  if (!post || post->to_label.empty() || post->text.empty() || post->sender_label.empty()) {
    tell(PostOutcome::Kind::kNothing);
    return;
  }
  // Counted as the form counts what it lets through: a character the page's
  // code page lacks travels as one reference. A longer one comes from no
  // form, and at the pace allowed would fill slow readers' boards faster
  // than they can take them in.
  if (post->characters > kMaxMessageCharacters) {
    RefusePost(*post, kTooLong);
    tell(PostOutcome::Kind::kRefused, kTooLong);
    return;
  }
  const int64_t posts = static_cast<int64_t>(
      std::max<size_t>(1, (post->characters + kCharactersPerPost - 1) / kCharactersPerPost));
  Broadcast broadcast = MessageBroadcast(*post);
  if (const char* refusal = PostRefusal(broadcast.client, post->id, broadcast.line.size(), posts)) {
    RefusePost(*post, refusal);
    tell(PostOutcome::Kind::kRefused, refusal);
    return;
  }
  broadcast.answer = std::move(answer);
  // A newcomer that posts before its board opens is announced first.
  ReleaseArrival(post->sender_row);
  StartLineBroadcast(std::move(broadcast));
}

std::optional<ChatRoom::PostedMessage> ChatRoom::ReadPost(std::string_view target) const {
  PostedMessage post;
  post.id = QueryChatUserId(target);
  if (post.id.empty()) return std::nullopt;
  post.sender_row = registry_.FindById(post.id);
  if (post.sender_row < 0) return std::nullopt;  // no such user (any more)
  post.sender = *registry_.ListName(post.sender_row);
  post.to = QueryToName(target);
  post.sender_label = HtmlEncode(post.sender);
  post.to_label = HtmlEncode(post.to);
  post.text = QueryNewMsg(target);
  post.sender_slot = *registry_.ListIndex(post.sender_row);
  post.fore = SafeForeColor(UrlDecode(QueryFColor(target)));
  post.back = SafeBackColor(QueryBColor(target));
  post.characters = FormCharacterCount(UrlDecode(FieldValue(target, "newmsg=")));
  return post;
}

ChatRoom::Broadcast ChatRoom::MessageBroadcast(const PostedMessage& post) const {
  std::string head =
      StampPrefixNow(clock_) + NameLink(post.sender_label, UrlDecode(post.sender)) + ": ";
  if (post.to_label != "Everyone") {
    head += "{to: " + NameLink(post.to_label, UrlDecode(post.to)) + "} ";
  }
  head += "<SPAN CLASS=" + post.back + "><font color=" + post.fore + ">";
  constexpr std::string_view kTail = "</font></SPAN><br>";
  Broadcast broadcast;
  std::string& line = broadcast.line;
  // Exactly its size: a long message may wait in the queue, and a string
  // grown by appending can hold twice what it needs.
  line.reserve(head.size() + post.text.size() + kTail.size());
  line += head;
  line += post.text;
  line += kTail;

  enum : int { kPlain, kSender, kAddressee };
  broadcast.sequences = {
      {Line(), kPause, Text(" "), kPause, Text(" ")},
      {Line(std::string(kMarker)), kPause, Text(" "), kPause, Text(" ")},
      {Line(std::string(kMarker)), Text(std::string(kFocusScript)), kPause, Text(" "), kPause,
       Text(" ")},
  };
  broadcast.poster_id = post.id;
  broadcast.client = KeyOfSlot(post.sender_slot);
  // Names are matched as they show, so an addressee posted in another
  // spelling than its user logged in with is still found.
  const std::string to_shown = ComparedName(post.to);
  const std::string sender_shown = *registry_.ComparedNameAt(post.sender_row);
  broadcast.recipients = TakeRecipients([&](int r) {
    const std::string& name = *registry_.ComparedNameAt(r);
    if (name == to_shown) return int{kAddressee};
    return name == sender_shown ? int{kSender} : int{kPlain};
  });
  return broadcast;
}

void ChatRoom::RefusePost(const PostedMessage& post, const char* why) {
  const ClientAddress& address = slot_address_[static_cast<size_t>(post.sender_slot)];
  if (why == kTooLong) {
    ++posts_refused_length_;
    if (log_ != nullptr) {
      LimitWarning(
          log_, "post-length",
          {"message over " + std::to_string(kMaxMessageCharacters) + " characters from a user at ",
           ClientAddressText(address), " not sent"});
    }
  } else if (why == kTooFast) {
    ++posts_refused_pace_;
    if (log_ != nullptr)
      LimitWarning(log_, "post-pace",
                   {"posting rate passed: message of a user from ", ClientAddressText(address),
                    " not sent"});
  } else {
    ++posts_refused_busy_;
    if (log_ != nullptr) {
      LimitWarning(log_, "post-queue",
                   {"room busy (broadcast queue, or the user's share of it, full): message of a "
                    "user from ",
                    ClientAddressText(address), " not sent"});
    }
  }
  TellPosterNotSent(post.sender_slot, why);
}

namespace {

// Millionths of a token a millisecond for `rate` a second; however slow a
// rate is asked for, it refills something. 0 (or not a number): no limit.
// A rate past 1000 a second is taken as 1000: llround of a huge product
// would overflow (and a negative result read as the slowest rate), and with
// at most a whole token a millisecond a bucket's sums stay far from it.
int64_t RefillPerMs(double rate, int64_t whole) {
  if (!(rate > 0)) return 0;
  const double per_ms = std::min(rate * static_cast<double>(whole / 1000), double(whole));
  return std::max<int64_t>(1, std::llround(per_ms));
}

}  // namespace

void ChatRoom::SetPostLimits(int burst, double rate) {
  post_burst_ = std::max(1, burst);
  post_refill_per_ms_ = RefillPerMs(rate, kWhole);
}

void ChatRoom::SetLoginLimits(int burst, double rate) {
  login_burst_ = std::max(1, burst);
  login_refill_per_ms_ = RefillPerMs(rate, kWhole);
}

void ChatRoom::SetPrefixLoginLimits(int burst, double rate) {
  prefix_login_burst_ = std::max(1, burst);
  prefix_login_refill_per_ms_ = RefillPerMs(rate, kWhole);
}

const char* ChatRoom::PostRefusal(const ClientKey& key, const std::string& id,
                                  size_t line_bytes, int64_t posts) {
  // The poster is registered, so its client has an entry.
  Client& client = clients_.at(key);
  const std::chrono::milliseconds now = clock_.Monotonic();
  client.last_used = now;
  const bool paced = post_refill_per_ms_ > 0;
  const int64_t full = PostBurstOf(client);
  if (paced) {
    client.posts.Refill(now, full, PostRefillOf(client));
    // A message dearer than the whole burst needs the whole burst, and
    // leaves the bucket in debt for the rest: it can always be sent once
    // the poster waits, and the long run still keeps the rate.
    if (client.posts.credit < std::min<int64_t>(posts * kWhole, full)) return kTooFast;
  }
  // A refusal for a full queue costs nothing from the bucket: the poster
  // did nothing wrong. The client's share keeps room for everyone else
  // however many users one address brings.
  if (queued_messages_ >= queue_bounds_.messages ||
      queued_message_bytes_ + line_bytes > queue_bounds_.message_bytes ||
      client.queued_messages >= ClientShare() ||
      QueuedPostsOf(id) >= queue_bounds_.posts_per_user)
    return kRoomBusy;
  if (paced) client.posts.credit -= posts * kWhole;
  return nullptr;
}

void ChatRoom::TellPosterNotSent(int slot, std::string_view why) {
  std::optional<std::chrono::milliseconds>& noticed_at = noticed_at_[static_cast<size_t>(slot)];
  const std::chrono::milliseconds now = clock_.Monotonic();
  if (noticed_at && now - *noticed_at < kNoticeInterval) return;
  // Straight to the poster's board, past the queue: it is news for that
  // board alone, and the queue may be what is full.
  const ConnHandle board = registry_.UserStreamConn(slot);
  if (board.IsNull() || !GatePasses(board)) return;
  noticed_at = now;
  Send(board, StampPrefixNow(clock_) + "<font color=red>Your message was not sent: " +
                  std::string(why) + "</font><br>");
}

}  // namespace parlix
