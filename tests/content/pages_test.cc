/*
 * Tests the page set that LoadTemplates builds once from a clock, the bundled templates and an
 * optional style sheet file. Prebuilt responses carry a full HTTP/1.0 header with the start time
 * and a Content-Length. Templates filled per request, and the board head whose body stays open,
 * are checked separately. The fixture sets a fixed clock and a fresh temporary directory for the
 * style sheet, and each test calls Load to build pages from that state. Expected responses are
 * assembled with HtmlHead and CssHead, and bodies are cut out and length-checked by BodyOf.
 */
#include "content/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "content/template_store.h"
#include "fakes/fake_clock.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;

// The Date header that the fixture's start clock yields; every prebuilt response must carry it.
constexpr char kStartDate[] = "Date: Sat, 1 Jun 2024 00:00:00 GMT\r\n";

// The header a prebuilt HTML response should have, with its fields in this order. The length is
// the body's byte count, and the status defaults to 200.
std::string HtmlHead(size_t length, const char* status = "200 OK") {
  return std::string("HTTP/1.0 ") + status + "\r\nServer: Chat Room for Varnholt\r\n" +
         kStartDate + "Content-Type: text/html\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The same header for the style sheet, with the text/css type and always status 200.
std::string CssHead(size_t length) {
  return std::string("HTTP/1.0 200 OK\r\nServer: Chat Room for Varnholt\r\n") + kStartDate +
         "Content-Type: text/css\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Searching again from one past each hit counts every occurrence, overlapping ones included.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The body of a response with a Content-Length header, checked against it.
std::string BodyOf(const std::string& response) {
  // A marker text is returned instead of a body, so a missing header end or a wrong length makes
  // the caller's comparison fail.
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return "<no header end>";
  const std::string body = response.substr(end + 4);
  // CRLF on both sides keeps a length of 12 from matching a header of 123. The header part keeps
  // end + 2 bytes so that its last line still ends in CRLF.
  const std::string length_line = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (response.substr(0, end + 2).find(length_line) == std::string::npos) return "<bad length>";
  return body;
}

// Pages built at start: 1 June 2024, midnight UTC, with the style sheet looked
// for in a fresh directory of the test's own.
class PagesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place and creates the directory. chat.css inside it is not
  // created, so by default there is no style sheet file.
  void SetUp() override {
    clock_.SetUtc(CivilTime{2024, 6, 1, 0, 0, 0});
    char pattern[] = "/tmp/parlix_pages_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    css_path_ = (dir_ / "chat.css").string();
  }
  void TearDown() override {
    std::error_code ignored;  // a leftover temp directory harms nothing
    fs::remove_all(dir_, ignored);
  }

  // Builds fresh pages from the clock and from whatever is at css_path_ when called.
  Pages Load() {
    Pages pages;
    LoadTemplates(clock_, &pages, css_path_);
    return pages;
  }

  // Binary mode writes the bytes unchanged, and opening the file truncates any earlier content.
  void WriteCss(const std::string& bytes) {
    std::ofstream out(css_path_, std::ios::binary);
    out << bytes;
  }

  FakeClock clock_;
  fs::path dir_;
  std::string css_path_;
};

TEST_F(PagesTest, FixedPagesHaveTheirExactBytes) {
  const Pages pages = Load();
  // The frames and their sizes as a browser without script shows them; the
  // script in the head only changes the sizes on a narrow window.
  const std::string& frameset = pages.FramesetTemplate;
  // The frameset is compared from the end of its head to the end of the template, so the script in
  // the head is not pinned byte for byte.
  const size_t frames_at = frameset.find("</head>\r\n");
  ASSERT_NE(std::string::npos, frames_at);
  EXPECT_EQ(
      "</head>\r\n"
      "<frameset id=\"Frames\" BORDER=\"0\" framespace=\"0\" cols=\"80%,20%\">\r\n"
      "  <frameset id=\"Column\" BORDER=\"0\" framespace=\"0\" rows=\"80%,20%,0%\">\r\n"
      "    <frame src=\"board.htm?CHATUSERID=<CHATUSERID>\" name=\"board\" title=\"Chat board\">\r\n"
      "    <frame src=\"bottom.htm?CHATUSERID=<CHATUSERID>\" name=\"bottom\" title=\"Your message\">\r\n"
      "    <frame src=\"about:blank\" name=\"submithtm\" title=\"Answers to your messages\">\r\n"
      "  </frameset>\r\n"
      "  <frame src=\"about:blank\" name=\"list\" title=\"Online Users\">\r\n"
      "</frameset>\r\n"
      "<noframes>\r\n"
      "<body>\r\n"
      "This page uses frames, but your browser doesn't support them.\r\n"
      "</body>\r\n"
      "</noframes>\r\n"
      "</html>",
      frameset.substr(frames_at));
  // The template starts with the html tag and the viewport meta, and the cache, title and script
  // lines appear exactly once.
  EXPECT_EQ(0u, frameset.find("<html lang=\"en\">\r\n<head>\r\n<meta name=\"viewport\""));
  EXPECT_EQ(1, Count(frameset, "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\r\n"
                               "<title>Chat Room for Varnholt</title>\r\n<script>\r\n"));

  const std::string not_found =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
      "<HTML><HEAD>\r\n"
      "<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\r\n"
      "<TITLE>404 Not Found</TITLE>\r\n"
      "</HEAD><BODY>\r\n"
      "<H1>Not Found</H1>\r\n"
      "Requested URL was not found on this server.<P>\r\n"
      "</BODY></HTML>\r\n";
  // The 404 and 503 responses are complete: HtmlHead's status line and length, followed by exactly
  // this body.
  EXPECT_EQ(HtmlHead(not_found.size(), "404 Not Found") + not_found, pages.NotFoundResponse);

  const std::string unavailable =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
      "<HTML><HEAD>\r\n"
      "<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\r\n"
      "<TITLE>503 Service Unavailable</TITLE>\r\n"
      "</HEAD><BODY>\r\n"
      "<H1>Service Unavailable</H1>\r\n"
      "The server cannot open the requested file just now. Please try again later.<P>\r\n"
      "</BODY></HTML>\r\n";
  EXPECT_EQ(HtmlHead(unavailable.size(), "503 Service Unavailable") + unavailable,
            pages.UnavailableResponse);

  const std::string empty_page =
      "<html>\r\n<head>\r\n<title></title>\r\n</head>\r\n<body>\r\n</body>\r\n</html>\r\n";
  // SubmitReply is a minimal empty page behind a 200 header.
  EXPECT_EQ(HtmlHead(empty_page.size()) + empty_page, pages.SubmitReply);

  // The tokens are served as they stand; the sixth line ends in a blank.
  const std::string title =
      "<html>\r\n"
      "<head>\r\n"
      "</head>\r\n"
      "<body <BkColor> <BkImage> topmargin=\"0\" leftmargin=\"0\">\r\n"
      "  <table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\" "
      "height=\"100%\">\r\n"
      "    <tr align=\"center\"> \r\n"
      "    <td><BannerTopic>\r\n"
      "    </td>\r\n"
      "    </tr>\r\n"
      "  </table>\r\n"
      "</body>\r\n"
      "</html>\r\n";
  // TitleResponse is compared whole, trailing blank included, so any whitespace change to the
  // template shows here.
  EXPECT_EQ(HtmlHead(title.size()) + title, pages.TitleResponse);

  const std::string exit_page =
      "<html>\r\n"
      "<head>\r\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
      "<META HTTP-EQUIV=\"Refresh\" content=\"3; URL=refresh.htm\">\r\n"
      "<title></title>\r\n"
      "<script language=\"Javascript\">\r\n"
      "function exitroom()\r\n"
      "{\r\n"
      "parent.window.location.replace('login.htm');\r\n"
      "}\r\n"
      "</script>\r\n"
      "</head>\r\n"
      "<body onload=\"exitroom()\">\r\n"
      "</body>\r\n"
      "</html>\r\n";
  // The exit page refreshes after 3 seconds and, on load, its script replaces the parent window's
  // location with the login page.
  EXPECT_EQ(HtmlHead(exit_page.size()) + exit_page, pages.ExitResponse);
}

// With no chat.css in the fixture's directory, the served sheet is the built-in one: a font size,
// classes C0 to C16 with C16 empty, and link styles.
TEST_F(PagesTest, BuiltInStyleSheetWhenThereIsNoChatCss) {
  const std::string sheet =
      "table,textarea,body,input,select,div {font-size: 10pt}\r\n"
      "\r\n"
      ".C0 {background-color:#FFFFFF;}\r\n"
      ".C1 {background-color:#000000;}\r\n"
      ".C2 {background-color:#008000;}\r\n"
      ".C3 {background-color:#800000;}\r\n"
      ".C4 {background-color:#808000;}\r\n"
      ".C5 {background-color:#000080;}\r\n"
      ".C6 {background-color:#800080;}\r\n"
      ".C7 {background-color:#808080;}\r\n"
      ".C8 {background-color:#FFFF00;}\r\n"
      ".C9 {background-color:#00FF00;}\r\n"
      ".C10 {background-color:#00FFFF;}\r\n"
      ".C11 {background-color:#FF00FF;}\r\n"
      ".C12 {background-color:#C0C0C0;}\r\n"
      ".C13 {background-color:#FF0000;}\r\n"
      ".C14 {background-color:#0000FF;}\r\n"
      ".C15 {background-color:#008080;}\r\n"
      ".C16 {}\r\n"
      "\r\n"
      "a:link  {color:blue;text-decoration: underline}\r\n"
      "a:hover {color:blue;text-decoration: none}\r\n"
      "a:visited {color:blue;text-decoration: underline}\r\n";
  EXPECT_EQ(CssHead(sheet.size()) + sheet, Load().CssResponse);
}

TEST_F(PagesTest, ChatCssFileDecidesTheStyleSheet) {
  // The built-in sheet, read straight from its template, for comparison in the fallback cases.
  const std::string built_in(LoadTemplate(kStyleSheetTemplate));
  // The sheet mixes CRLF and LF endings and has bytes above 0x7F, so only a byte-for-byte copy
  // matches.
  const std::string own = "body {color: #123456}\r\n.Stamp {font-style: italic}\n/* \xe9t\xe9 */";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string sheet;
  };
  const std::vector<Case> cases = {
      {"a regular file is served byte for byte", [&] { WriteCss(own); }, own},
      {"no file: the built-in sheet", [] {}, built_in},
      {"an empty file: an empty sheet", [&] { WriteCss(""); }, ""},
      {"a directory is no file: the built-in sheet", [&] { fs::create_directory(css_path_); },
       built_in},
      // Root reads every file, so a read error comes from a file that fails
      // every read: /proc/self/mem is regular and has nothing mapped at 0.
      {"a file that cannot be read: an empty sheet",
       [&] { fs::create_symlink("/proc/self/mem", css_path_); }, ""},
  };
  // remove_all clears whatever the last case left, whether file, directory or link, so each case
  // starts with nothing at css_path_.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(css_path_, ignored);
    c.arrange();
    EXPECT_EQ(CssHead(c.sheet.size()) + c.sheet, Load().CssResponse);
  }
}

// The file is rewritten after Load, yet the response keeps the 4 bytes read during Load.
TEST_F(PagesTest, ChatCssIsReadOnceAtStart) {
  WriteCss("p {}");
  const Pages pages = Load();
  WriteCss("h1 {}");
  EXPECT_EQ(CssHead(4) + "p {}", pages.CssResponse);
}

// Each placeholder is replaced once and the length header counts the result: 17 placeholder bytes
// go out, and the bytes of the two labels come in.
TEST_F(PagesTest, NameUsedPageIsCountedAfterTheLabelPass) {
  const std::string sorry = "Sorry";
  const std::string name_used =
      "Your nickname has been used by someone in the parlix. Please choose another nickname and "
      "login again.";
  // BodyOf also checks that the header states the length of this body.
  const std::string body = BodyOf(Load().NameUsedResponse);
  const std::string page(LoadTemplate(kNameUsedTemplate));
  EXPECT_EQ(1, Count(page, "<Sorry>"));
  EXPECT_EQ(1, Count(page, "<NameUsed>"));
  EXPECT_EQ(page.size() - std::string("<Sorry><NameUsed>").size() + sorry.size() + name_used.size(),
            body.size());
  // Each label sits alone between tags, as the ">" and "<" around it show.
  EXPECT_EQ(1, Count(body, ">" + sorry + "<"));
  EXPECT_EQ(1, Count(body, ">" + name_used + "<"));
  EXPECT_EQ(1, Count(body, "<a href=\"javascript:history.back()\">Back</a>"));
}

// This page carries the same Sorry label and Back link as the name-used page, with its own
// message.
TEST_F(PagesTest, RoomFullPageTellsTheVisitorToComeBack) {
  const std::string body = BodyOf(Load().RoomFullResponse);
  EXPECT_EQ(1, Count(body, ">Sorry<"));
  EXPECT_EQ(1, Count(body, ">The chat room is full. Please try again later.<"));
  EXPECT_EQ(1, Count(body, "<a href=\"javascript:history.back()\">Back</a>"));
}

TEST_F(PagesTest, PrebuiltResponsesCarryTheStartTime) {
  const Pages pages = Load();
  // Moving the clock five hours after Load must not change any Date header, because the responses
  // hold the time at which Load ran.
  clock_.Advance(std::chrono::hours(5));
  struct Response {
    const char* name;
    const std::string* text;
    const char* status;
  };
  const Response kResponses[] = {
      {"LoginResponse", &pages.LoginResponse, "200 OK"},
      {"BoardHead", &pages.BoardHead, "200 OK"},
      {"SubmitReply", &pages.SubmitReply, "200 OK"},
      {"TitleResponse", &pages.TitleResponse, "200 OK"},
      {"NameUsedResponse", &pages.NameUsedResponse, "200 OK"},
      {"ExitResponse", &pages.ExitResponse, "200 OK"},
      {"NotFoundResponse", &pages.NotFoundResponse, "404 Not Found"},
      {"UnavailableResponse", &pages.UnavailableResponse, "503 Service Unavailable"},
      {"CssResponse", &pages.CssResponse, "200 OK"},
      {"RoomFullResponse", &pages.RoomFullResponse, "200 OK"},
  };
  // Each response must begin at byte 0 with its status line, server line and start date, in that
  // order.
  for (const Response& r : kResponses) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(0u, r.text->find(std::string("HTTP/1.0 ") + r.status +
                               "\r\nServer: Chat Room for Varnholt\r\n" + kStartDate));
  }
}

TEST_F(PagesTest, LoginPageIsTheFullTemplateBehindItsHeader) {
  const std::string body = BodyOf(Load().LoginResponse);
  // The login template is served unchanged, and each listed part must appear in it exactly once.
  EXPECT_EQ(LoadTemplate(kLoginTemplate), body);
  for (const char* part : {
           "<title>Chat Room for Varnholt</title>",
           "<title></title>",
           "<link rel=\"stylesheet\" type=\"text/css\" href=\"chat.css\">",
           "alert(\"Please don't use this nickname\")",
           "<body bgcolor=\"#FFFFFF\" onload=\"document.form1.UserName.focus()\">",
           "<form name=\"form1\" method=\"post\" action=\"parlix.htm\" "
           "onsubmit=\"return(check());\">",
           "<label for=\"UserName\"><b>Your Name:</b></label><br>",
           "<input type=\"text\" name=\"UserName\" maxlength=\"50\" size=\"20\"",
           "id=\"UserName\">",
           "<input type=\"submit\" name=\"submit\" value=\" Enter \">",
           "<a href=\"https://parlix.example/\" target=\"_blank\" rel=\"noopener\">"
           "Parlix " PARLIX_VERSION " for Varnholt</a>",
       }) {
    EXPECT_EQ(1, Count(body, part)) << part;
  }
}

TEST_F(PagesTest, BoardHeadIsAStreamHeaderAndAnOpenBody) {
  const std::string board = Load().BoardHead;
  // The board header has Keep-Alive and no Content-Length, since its body is left open.
  const std::string header = std::string("HTTP/1.0 200 OK\r\nServer: Chat Room for Varnholt\r\n") +
                             kStartDate +
                             "Connection: Keep-Alive\r\nContent-Type: text/html\r\n\r\n";
  ASSERT_EQ(0u, board.find(header));
  // The array placeholder is left in exactly once, as the argument of new Array.
  EXPECT_EQ(1, Count(board, "$ArrayString$"));
  EXPECT_EQ(1, Count(board, "new Array($ArrayString$);"));
  EXPECT_EQ(1, Count(board, "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">"));
  EXPECT_EQ(1, Count(board, "window.onerror = killErrors;"));
  // Everything pushed later continues this very body.
  const std::string tail = "</head>\r\n<body bgcolor=\"#FFFFFF\" ><script>WriteList();</script>";
  ASSERT_GE(board.size(), tail.size());
  // The head ends with an unclosed body whose first content calls WriteList.
  EXPECT_EQ(tail, board.substr(board.size() - tail.size()));
  for (const char* function : {"function WriteList()", "function addName(Name)",
                               "function delName(Name)", "function GetFocus()"}) {
    EXPECT_EQ(1, Count(board, function)) << function;
  }
  // A literal end tag inside the script's strings would end the script early.
  const size_t script = board.find("var NameArray");
  // Searching from NameArray's declaration, the first </script> and the one followed by </head>
  // must be at the same offset.
  EXPECT_EQ(board.find("</script>", script), board.find("</script>\r\n</head>", script));
}

TEST_F(PagesTest, TemplatesFilledPerRequestHaveNoHeader) {
  const Pages pages = Load();
  // These templates are stored without HTTP headers; each starts at its first markup byte.
  EXPECT_EQ(0u, pages.FramesetTemplate.find("<html lang=\"en\">\r\n"));
  EXPECT_EQ(0u, pages.BottomTemplate.find("<!DOCTYPE html>\r\n"));
  EXPECT_EQ(LoadTemplate(kInputFormTemplate), pages.BottomTemplate);
  // The id placeholder appears twice in each: in the frameset's two frame URLs, and in the form's
  // exit URL and hidden field.
  EXPECT_EQ(2, Count(pages.FramesetTemplate, "<CHATUSERID>"));
  EXPECT_EQ(2, Count(pages.BottomTemplate, "<CHATUSERID>"));
  EXPECT_EQ(1, Count(pages.BottomTemplate,
                     "parent.location.replace(\"exit.htm?CHATUSERID=<CHATUSERID>\");"));
  EXPECT_EQ(1, Count(pages.BottomTemplate,
                     "<input type=\"hidden\" name=\"CHATUSERID\" value=\"<CHATUSERID>\">"));
}

// The input and select tags of the form, in order. Quoted attribute values
// may hold ">" (the id placeholder does).
std::vector<std::string> FieldTags(const std::string& page) {
  std::vector<std::string> tags;
  const size_t form = page.find("<form name=\"chatform\"");
  const size_t form_end = page.find("</form>", form);
  // Each pass starts at a '<' and walks to the first '>' outside double quotes, so
  // value="<CHATUSERID>" stays one tag. The next search starts from that '>'.
  for (size_t at = page.find('<', form + 1); at < form_end; at = page.find('<', at)) {
    size_t end = at;
    bool quoted = false;
    while (end < form_end && (quoted || page[end] != '>')) {
      if (page[end] == '"') quoted = !quoted;
      ++end;
    }
    // The tag is cut with its closing '>' included; rfind at position 0 tests for a prefix,
    // keeping only input and select tags.
    const std::string tag = page.substr(at, end - at + 1);
    if (tag.rfind("<input", 0) == 0 || tag.rfind("<select", 0) == 0) tags.push_back(tag);
    at = end;
  }
  return tags;
}

TEST_F(PagesTest, InputFormFieldsComeInOrder) {
  const std::string page = Load().BottomTemplate;
  EXPECT_EQ(1, Count(page,
                     "<form name=\"chatform\" method=\"get\" action=\"submit.htm\" "
                     "target=\"submithtm\" onSubmit=\"return(SendMsg());\">"));
  EXPECT_EQ(1, Count(page, "<body bgcolor=\"#CCCCFF\" onload=\"InitPage()\">"));
  // The visible "To: " names the addressee field for a screen reader.
  EXPECT_EQ(1, Count(page, ">\r\n<label for=\"toname\">To: </label><input"));
  EXPECT_EQ(1, Count(page, "Auto Scroll</label><br>"));
  // The list and the menu of a phone's layout are buttons, not fields: the
  // form sends what it sent before.
  EXPECT_EQ(1, Count(page, "<button type=\"button\" class=\"People\""));
  EXPECT_EQ(1, Count(page, "<button type=\"button\" class=\"More\""));
  // The expected field tags, in document order: addressee, two colour menus, auto-scroll, hidden
  // id, message, then the three buttons.
  const std::vector<std::string> expected = {
      "<input type=\"text\" name=\"toname\" size=\"10\" readonly value=\"Everyone\" id=\"toname\">",
      "<select name=\"fcolor\" onchange=\"Setfrcolor()\" aria-label=\"Foreground Color\">",
      "<select name=\"bcolor\" onchange=\"Setbkcolor()\" aria-label=\"Background Color\">",
      "<input type=\"checkbox\" name=\"autosc\" checked>",
      "<input type=\"hidden\" name=\"CHATUSERID\" value=\"<CHATUSERID>\">",
      "<input type=\"text\" name=\"newmsg\" size=\"60\" maxlength=\"4000\" autocomplete=\"off\" "
      "onkeyup=\"return CheckKey(event)\" aria-label=\"Message\">",
      "<input type=\"submit\" name=\"sender\" value=\"Send\">",
      "<input type=\"button\" name=\"Clear\" value=\"Clear\" onclick=\"cleardata()\">",
      "<input type=\"button\" name=\"exit\" value=\"Exit\" onclick=\"exitroom()\">",
  };
  EXPECT_EQ(expected, FieldTags(page));
}

// The answer to a refused message carries the reason where the input form
// looks for it; the answer to any other post stays the empty page.
TEST_F(PagesTest, TheRefusedPostAnswerNamesTheReasonInItsOwnElement) {
  const Pages pages = Load();
  // The reason placeholder has its own element and the template has no HTTP header; the plain
  // submit reply never mentions a refusal.
  EXPECT_EQ(1, Count(pages.SubmitRefusedTemplate, "<p id=\"refused\"><REASON></p>"));
  EXPECT_EQ(std::string::npos, pages.SubmitRefusedTemplate.find("HTTP/"));
  EXPECT_EQ(std::string::npos, pages.SubmitReply.find("refused"));
  // The form shows it beside the message field, to screen readers too.
  EXPECT_EQ(1, Count(pages.BottomTemplate, "getElementById(\"refused\")"));
  EXPECT_EQ(1, Count(pages.BottomTemplate, "<span id=\"refusal\" role=\"status\""));
}

TEST_F(PagesTest, ColourChoicesMatchTheStyleClasses) {
  struct Colour {
    const char* label;
    const char* rgb;
    const char* css_class;
  };
  // Each colour's label, its RGB value and the background class the form sends; White maps to C0,
  // the others to C1 to C15 in sheet order.
  const Colour kColours[] = {
      {"Black", "#000000", "C1"}, {"Green", "#008000", "C2"},    {"Maroon", "#800000", "C3"},
      {"Olive", "#808000", "C4"}, {"Navy", "#000080", "C5"},     {"Purple", "#800080", "C6"},
      {"Gray", "#808080", "C7"},  {"Yellow", "#FFFF00", "C8"},   {"Lime", "#00FF00", "C9"},
      {"Aqua", "#00FFFF", "C10"}, {"Fuchsia", "#FF00FF", "C11"}, {"Silver", "#C0C0C0", "C12"},
      {"Red", "#FF0000", "C13"},  {"Blue", "#0000FF", "C14"},    {"Teal", "#008080", "C15"},
      {"White", "#FFFFFF", "C0"},
  };
  // Each menu starts with a selected default option: black text for the foreground, class C16 for
  // the background.
  std::string foreground = "<option value=\"#000000\" selected>Foreground Color</option>\r\n";
  std::string background = "<option value=\"C16\" selected>Background Color</option>\r\n";
  for (const Colour& c : kColours) {
    // White's foreground option is drawn in black text; every other option is drawn in its own
    // colour.
    const std::string shown_in = std::string(c.label) == "White" ? "#000000" : c.rgb;
    foreground += std::string("<option value=\"") + c.rgb + "\" style=\"color:" + shown_in + "\">" +
                  c.label + "</option>\r\n";
    // Background options send the class name and show a swatch filled in the colour itself.
    background += std::string("<option value=\"") + c.css_class +
                  "\" style=\"background-color:" + c.rgb + ";color:" + c.rgb + "\">" + c.label +
                  "</option>\r\n";
  }
  const std::string page = Load().BottomTemplate;
  EXPECT_EQ(1, Count(page, "onchange=\"Setfrcolor()\" aria-label=\"Foreground Color\">\r\n" +
                               foreground + "</select>"));
  EXPECT_EQ(1, Count(page, "onchange=\"Setbkcolor()\" aria-label=\"Background Color\">\r\n" +
                               background + "</select>"));
  // Each class the form can send has its colour in the built-in sheet.
  const std::string sheet(LoadTemplate(kStyleSheetTemplate));
  // Every class has a line with its RGB value in the built-in sheet, and the default C16 has an
  // empty rule.
  for (const Colour& c : kColours) {
    EXPECT_EQ(
        1, Count(sheet, std::string(".") + c.css_class + " {background-color:" + c.rgb + ";}\r\n"))
        << c.css_class;
  }
  EXPECT_EQ(1, Count(sheet, ".C16 {}\r\n"));
}

TEST_F(PagesTest, FreeLayoutPagesDeclareTheirCodePageEarly) {
  // These five templates are read straight from their sources, not from built pages.
  for (int number : {kBoardHeadTemplate, kInputFormTemplate, kLoginTemplate, kNameUsedTemplate,
                     kRoomFullTemplate}) {
    SCOPED_TRACE(number);
    const std::string page(LoadTemplate(number));
    const size_t at = page.find("<meta charset=\"windows-1252\">");
    ASSERT_NE(std::string::npos, at);
    // The 30-byte margin covers the 29-byte tag, so the whole declaration ends inside the first
    // 1024 bytes.
    EXPECT_LT(at, 1024u - 30);  // browsers look only at the first 1024 bytes
  }
}

// Every page a visitor sees is laid out at the width of the device: a phone
// shows a page without the tag as a desktop page shrunk to a third.
TEST_F(PagesTest, EveryPageAVisitorSeesFitsTheDevice) {
  const Pages pages = Load();
  const std::string list_head(LoadTemplate(kBoardHeadTemplate));
  const struct {
    const char* what;
    std::string page;
  } kPages[] = {
      {"login", pages.LoginResponse},
      {"frameset", pages.FramesetTemplate},
      {"board", pages.BoardHead},
      {"input form", pages.BottomTemplate},
      {"exit", pages.ExitResponse},
      {"nickname in use", pages.NameUsedResponse},
      {"room full", pages.RoomFullResponse},
      {"not found", pages.NotFoundResponse},
      {"unavailable", pages.UnavailableResponse},
  };
  for (const auto& p : kPages) {
    SCOPED_TRACE(p.what);
    std::string lower = p.page;
    // Lower-casing lets pages that write META NAME in capitals match the same search.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t head_end = lower.find("</head>");
    const size_t tag =
        lower.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1");
    ASSERT_NE(std::string::npos, tag);
    // The viewport tag must come before the first </head>, so that it is inside the head.
    EXPECT_LT(tag, head_end);
  }
  // The list frame is written by the board's script, its head with it.
  EXPECT_EQ(1, Count(list_head, "'<meta name=\"viewport\" content=\"width=device-width, "
                                "initial-scale=1\"><title>Online Users</title>'"));
}

}  // namespace
}  // namespace parlix
