#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/conn_handle.h"

namespace parlix {

// What became of a posted message, for whoever answers the post.
struct PostOutcome {
  enum class Kind : uint8_t {
    kNothing,  // nothing to send: no such user, an empty field
    kBegun,    // its broadcast has begun
    kRefused,  // a limit refused it
  };
  Kind kind = Kind::kNothing;
  std::string_view reason;  // why it was refused, as its poster reads it
};
// Told once per post what became of it: at once, or when its broadcast
// begins. An empty one is told nothing.
using PostAnswer = std::function<void(const PostOutcome&)>;

// The chat room behind the router's chat routes. The login, board and exit
// handlers answer on `conn` themselves (one send at most), so they get a
// handle, never a bare index.
class ChatRoutes {
 public:
  virtual ~ChatRoutes() = default;
  // "/parlix.htm" or the empty path; `request` is the whole request text.
  virtual void EnterRoom(std::string_view request, ConnHandle conn) = 0;
  // "/board.htm"; `target` is the request target as received.
  virtual void OpenBoardStream(std::string_view target, ConnHandle conn) = 0;
  // "/submit.htm". `answer` is told when the message's broadcast begins, or
  // at once when the post makes none or a limit refuses it. An input form
  // that sends its next message only once the last is answered then waits
  // in the browser, never in the room's queue, so a fast typist in a busy
  // room is held back rather than refused.
  virtual void PostMessage(std::string_view target, PostAnswer answer) = 0;
  // "/exit.htm", before the router sends LoginResponse.
  virtual void ExitUser(std::string_view target) = 0;
};

}  // namespace parlix
