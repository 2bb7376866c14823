#include "http/request_text.h"

namespace parlix {

std::string RequestMethod(std::string_view request) {
  const size_t space = request.find(' ');
  if (space == std::string_view::npos) return {};
  return std::string(request.substr(0, space));
}

std::string RequestTarget(std::string_view request) {
  // The second space is looked for in the whole text, not only the request
  // line: a line without a version ("GET /x\r\n...") takes header text into
  // its target, which then matches no route.
  const size_t first = request.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(request.substr(first + 1, second - first - 1));
}

bool ContainsFrom(std::string_view text, std::string_view word, size_t from) {
  const size_t start = from >= word.size() ? from - (word.size() - 1) : 0;
  return text.find(word, start) != std::string_view::npos;
}

bool HeaderEnded(std::string_view text, size_t from) {
  return ContainsFrom(text, "\r\n\r\n", from) || ContainsFrom(text, "\n\n", from) ||
         ContainsFrom(text, "\r\r", from);
}

std::string PathPart(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::string RequestBody(std::string_view request) {
  size_t start = std::string_view::npos;
  size_t at = request.find("\r\n\r\n");
  if (at != std::string_view::npos) {
    start = at + 4;
  } else if ((at = request.find("\r\r")) != std::string_view::npos ||
             (at = request.find("\n\n")) != std::string_view::npos) {
    start = at + 2;
  }
  // An empty line this close to the start cannot follow a request line, so
  // what comes after it is not a body.
  if (start == std::string_view::npos || start < 4) return {};
  return std::string(request.substr(start));
}

}  // namespace parlix
