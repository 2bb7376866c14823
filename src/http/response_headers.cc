#include "http/response_headers.h"

#include <cstdio>

namespace parlix {
namespace {

// English names whatever the machine's language.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr char kOk[] = "HTTP/1.0 200 OK\r\n";
constexpr char kNotFound[] = "HTTP/1.0 404 Not Found\r\n";
constexpr char kUnavailable[] = "HTTP/1.0 503 Service Unavailable\r\n";

// The first three lines every layout shares: the status, the server, the date.
std::string Preamble(const Clock& clock, const char* status = kOk) {
  std::string header = status;
  header += "Server: Chat Room for Varnholt\r\n";
  header += "Date: ";
  header += HttpDate(clock.UtcNow());
  header += "\r\n";
  return header;
}

std::string_view FileContentType(std::string_view path) {
  // Callers pass paths with a dot; without one, npos + 1 wraps to 0 and the
  // whole path is taken as the extension.
  const std::string_view extension = path.substr(path.rfind('.') + 1);
  if (extension == "gif") return "Content-Type: image/gif\r\n";
  if (extension == "jpg" || extension == "jpeg") return "Content-Type: image/jpeg\r\n";
  if (extension == "mid") return "Content-Type: audio/mid\r\n";
  return "Content-Type: application/octet-stream\r\n";
}

}  // namespace

std::string HttpDate(const CivilTime& utc) {
  // The weekday is derived from the date so a caller that filled in only the
  // calendar fields still gets the right name.
  const CivilTime t = WithWeekday(utc);
  const int month = t.month >= 1 && t.month <= 12 ? t.month : 1;
  char text[48];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d GMT", kDays[t.weekday], t.day,
                kMonths[month - 1], t.year, t.hour, t.minute, t.second);
  return text;
}

std::string HtmlHeader(const Clock& clock, int32_t length) {
  return Preamble(clock) + "Content-Type: text/html\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string NotFoundHeader(const Clock& clock, int32_t length) {
  return Preamble(clock, kNotFound) + "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string UnavailableHeader(const Clock& clock, int32_t length) {
  return Preamble(clock, kUnavailable) + "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string StreamHeader(const Clock& clock) {
  return Preamble(clock) + "Connection: Keep-Alive\r\nContent-Type: text/html\r\n\r\n";
}

std::string CssHeader(const Clock& clock, int32_t length) {
  return Preamble(clock) + "Content-Type: text/css\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string FileHeader(const Clock& clock, int64_t length, std::string_view path) {
  std::string header = Preamble(clock);
  header += FileContentType(path);
  header += "Accept-Ranges: bytes\r\nContent-Length: ";
  header += std::to_string(length);
  header += "\r\n\r\n";
  return header;
}

int32_t AnsiLength(std::string_view text) { return static_cast<int32_t>(text.size()); }

std::string WithHtmlHeader(const Clock& clock, std::string_view text) {
  std::string response = HtmlHeader(clock, AnsiLength(text));
  response += text;
  return response;
}

}  // namespace parlix
