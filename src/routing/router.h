#pragma once

#include <string>
#include <string_view>

#include "content/pages.h"
#include "chat/chat_routes.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/socket_array.h"

namespace parlix {

// The path a request target is routed by: the part before "?", ASCII letters
// lower-cased, every ".." removed until none is left (removed, not resolved:
// "/a/../x" becomes "/a//x"), and an absolute "http://host/..." target cut
// back to the text from the first "/" after "http://" ("/" when there is none).
std::string RoutePath(std::string_view target);

// Answers one complete request on its connection by the first route whose
// path matches exactly:
//   "/" or "/login.htm"        LoginResponse
//   "/parlix.htm" or ""        chat.EnterRoom(request, conn)
//   "/board.htm"               chat.OpenBoardStream(target, conn)
//   "/title.htm"               TitleResponse
//   "/submit.htm"              chat.PostMessage(target, ...), answered SubmitReply
//                              when its broadcast begins (or it makes none),
//                              or the refusal page naming why
//   "/bottom.htm"              the input form with the target's CHATUSERID in it,
//                              or none when that is not 24 letters "A".."Z"
//   "/chat.css"                CssResponse
//   "/exit.htm"                chat.ExitUser(target), then LoginResponse
//   anything else              files.Deliver(path, conn)
// The method is not looked at. Each route sends at most one response, as a
// single send. A chat route may answer later (a message post is answered
// when its broadcast begins), so `conn` may have ended by the time a send is
// made; such a send fails and is skipped. All collaborators must
// outlive the router.
class Router {
 public:
  Router(SocketArray& sockets, const Clock& clock, const Pages& pages, ChatRoutes& chat,
         StaticFiles& files);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Route(std::string_view request, ConnHandle conn);

 private:
  void Send(ConnHandle conn, std::string_view response);
  void AnswerPost(ConnHandle conn, const PostOutcome& outcome);

  SocketArray& sockets_;
  const Clock& clock_;
  const Pages& pages_;
  ChatRoutes& chat_;
  StaticFiles& files_;
};

}  // namespace parlix
