#include "content/pages.h"

#include <string_view>

#include "content/language.h"
#include "content/style_sheet.h"
#include "content/template_store.h"
#include "http/response_headers.h"

namespace parlix {
namespace {

std::string Template(int number) { return std::string(LoadTemplate(number)); }

// In the not-found page's style; a page of its own rather than a template,
// since no text of the first version answered this case.
constexpr std::string_view kUnavailablePage =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<HTML><HEAD>\r\n"
    "<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\r\n"
    "<TITLE>503 Service Unavailable</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<H1>Service Unavailable</H1>\r\n"
    "The server cannot open the requested file just now. Please try again later.<P>\r\n"
    "</BODY></HTML>\r\n";

}  // namespace

void LoadTemplates(const Clock& clock, Pages* pages, const std::string& css_path) {
  // Pages whose header comes later are first held as bare bodies, so that
  // the label pass runs before its page's Content-Length is counted.
  pages->BottomTemplate = Template(kInputFormTemplate);
  pages->TitleResponse = Template(kTitleTemplate);
  pages->BoardHead = Template(kBoardHeadTemplate);
  pages->NameUsedResponse = Template(kNameUsedTemplate);
  pages->FramesetTemplate = Template(kFramesetTemplate);
  pages->ExitResponse = WithHtmlHeader(clock, LoadTemplate(kExitTemplate));
  pages->SubmitReply = WithHtmlHeader(clock, LoadTemplate(kEmptyPageTemplate));
  const std::string_view not_found = LoadTemplate(kNotFoundTemplate);
  pages->NotFoundResponse = NotFoundHeader(clock, AnsiLength(not_found)) + std::string(not_found);
  pages->UnavailableResponse =
      UnavailableHeader(clock, AnsiLength(kUnavailablePage)) + std::string(kUnavailablePage);
  pages->RoomFullResponse = WithHtmlHeader(clock, LoadTemplate(kRoomFullTemplate));
  pages->SubmitRefusedTemplate = Template(kSubmitRefusedTemplate);
  ApplyLanguage(&pages->NameUsedResponse);
  pages->LoginResponse = WithHtmlHeader(clock, LoadTemplate(kLoginTemplate));
  pages->TitleResponse = WithHtmlHeader(clock, pages->TitleResponse);
  pages->NameUsedResponse = WithHtmlHeader(clock, pages->NameUsedResponse);
  pages->BoardHead = StreamHeader(clock) + pages->BoardHead;
  pages->CssResponse = LoadCss(clock, css_path);
}

}  // namespace parlix
