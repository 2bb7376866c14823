#pragma once

#include <string_view>

#include "platform/conn_handle.h"

namespace parlix {

// The chat room behind the router's chat routes. Each handler answers on
// `conn` itself (one send at most) and may pause before it does, so it gets
// a handle, never a bare index.
class ChatRoutes {
 public:
  virtual ~ChatRoutes() = default;
  // "/parlix.htm" or the empty path; `request` is the whole request text.
  virtual void EnterRoom(std::string_view request, ConnHandle conn) = 0;
  // "/board.htm"; `target` is the request target as received.
  virtual void OpenBoardStream(std::string_view target, ConnHandle conn) = 0;
  // "/submit.htm". Answers SubmitReply on `conn` when the message's
  // broadcast begins, or at once when it makes none; a message a limit
  // refuses is answered at once with a page naming why. An input form that
  // sends its next message only once the last is answered then waits in the
  // browser, never in the room's queue, so a fast typist in a busy room is
  // held back rather than refused.
  virtual void PostMessage(std::string_view target, ConnHandle conn) = 0;
  // "/exit.htm", before the router sends LoginResponse.
  virtual void ExitUser(std::string_view target) = 0;
};

}  // namespace parlix
