#include "routing/router.h"

#include "chat/session_registry.h"
#include "http/field_values.h"
#include "http/request_text.h"
#include "http/response_headers.h"
#include "http/text_codecs.h"
#include "platform/ascii.h"

namespace parlix {

std::string RoutePath(std::string_view target) {
  std::string path = AsciiLower(PathPart(target));
  // Dropped, not resolved, so no target climbs out of the working directory;
  // a run of dots is left with one at most.
  while (path.find("..") != std::string::npos) path = ReplaceAll(path, "..", "");
  if (path.starts_with("http:")) {
    // "http://" fills the first seven characters; the path is whatever
    // starts at the first "/" after them.
    const size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? std::string("/") : path.substr(slash);
  }
  return path;
}

Router::Router(SocketArray& sockets, const Clock& clock, const Pages& pages, ChatRoutes& chat,
               StaticFiles& files)
    : sockets_(sockets), clock_(clock), pages_(pages), chat_(chat), files_(files) {}

void Router::Route(std::string_view request, ConnHandle conn) {
  const std::string target = RequestTarget(request);
  const std::string path = RoutePath(target);
  if (path == "/" || path == "/login.htm") {
    Send(conn, pages_.LoginResponse);
  } else if (path == "/parlix.htm" || path.empty()) {
    chat_.EnterRoom(request, conn);
  } else if (path == "/board.htm") {
    chat_.OpenBoardStream(target, conn);
  } else if (path == "/title.htm") {
    Send(conn, pages_.TitleResponse);
  } else if (path == "/submit.htm") {
    chat_.PostMessage(target,
                      [this, conn](const PostOutcome& outcome) { AnswerPost(conn, outcome); });
  } else if (path == "/bottom.htm") {
    // The id goes into a script string and an attribute value. An id never
    // needs escaping in either; any other text is no id and is left out,
    // so nothing a link puts in the address can reach the page's markup.
    std::string id = QueryChatUserId(target);
    if (!IsUserIdShape(id)) id.clear();
    Send(conn, WithHtmlHeader(clock_, ReplaceAll(pages_.BottomTemplate, "<CHATUSERID>", id)));
  } else if (path == "/chat.css") {
    Send(conn, pages_.CssResponse);
  } else if (path == "/exit.htm") {
    chat_.ExitUser(target);
    Send(conn, pages_.LoginResponse);
  } else {
    files_.Deliver(path, conn);
  }
}

void Router::AnswerPost(ConnHandle conn, const PostOutcome& outcome) {
  if (outcome.kind != PostOutcome::Kind::kRefused) {
    Send(conn, pages_.SubmitReply);
    return;
  }
  Send(conn, WithHtmlHeader(clock_,
                            ReplaceAll(pages_.SubmitRefusedTemplate, "<REASON>", outcome.reason)));
}

void Router::Send(ConnHandle conn, std::string_view response) {
  // Skipped when the connection has gone meanwhile (the peer left): there
  // is nobody left to answer.
  (void)sockets_.SendData(conn, response);
}

}  // namespace parlix
