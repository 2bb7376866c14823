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
  // "/submit.htm", after the router has sent SubmitReply on the connection.
  virtual void PostMessage(std::string_view target) = 0;
  // "/exit.htm", before the router sends LoginResponse.
  virtual void ExitUser(std::string_view target) = 0;
};

}  // namespace parlix
