#pragma once

#include <string>

#include "platform/clock.h"

namespace parlix {

// The prebuilt responses and the two header-less templates, built once at
// start and only read afterwards; their Date lines carry the start-up time.
struct Pages {
  std::string LoginResponse;     // HtmlHeader + login page
  std::string BoardHead;         // StreamHeader + board page head ("$ArrayString$" left in)
  std::string SubmitReply;       // empty page
  std::string TitleResponse;
  std::string NameUsedResponse;  // after the label pass
  std::string ExitResponse;
  std::string NotFoundResponse;
  std::string UnavailableResponse;  // 503: a file that exists but cannot be opened now
  std::string CssResponse;       // never empty: a valid style-sheet response
  std::string BottomTemplate;    // no header; "<CHATUSERID>" twice
  std::string FramesetTemplate;  // no header; "<CHATUSERID>" twice
  std::string RoomFullResponse;  // the answer to a login when no user slot is free
  // No header; the answer to a message a limit refused, "<REASON>" in it
  // for why. The input form reads the reason from the element "refused".
  std::string SubmitRefusedTemplate;
};

// Fills every member of *pages. The style sheet comes from `css_path` (a
// regular file, read once) when there is one, else from the built-in sheet.
void LoadTemplates(const Clock& clock, Pages* pages, const std::string& css_path = "chat.css");

}  // namespace parlix
