// The request splitters, RequestBody and the routing path on arbitrary
// request text: each result is the part of the text its rule names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request_text.h"
#include "routing/router.h"

namespace parlix {
namespace {

constexpr size_t kNone = std::string_view::npos;

// The empty-line rule with 1-based positions: "\r\n\r\n" at p gives a body
// from p + 4; failing that "\r\r", then "\n\n", at p gives one from p + 2;
// a body starting before position 5 is none.
std::string ReferenceBody(std::string_view t) {
  size_t body_start = 0;  // 1-based; 0 while none is found
  const std::string_view kSeparators[] = {"\r\n\r\n", "\r\r", "\n\n"};
  for (std::string_view sep : kSeparators) {
    const size_t at = t.find(sep);
    if (at == kNone) continue;
    body_start = (at + 1) + sep.size();
    break;
  }
  if (body_start < 5) return {};
  return std::string(t.substr(body_start - 1));
}

void CheckSplitters(std::string_view text) {
  const size_t first = text.find(' ');
  const std::string method = RequestMethod(text);
  Require(method == (first == kNone ? std::string_view() : text.substr(0, first)),
          "the method is the text before the first space");

  const std::string target = RequestTarget(text);
  const size_t second = first == kNone ? kNone : text.find(' ', first + 1);
  if (second == kNone) {
    Require(target.empty(), "no target without two spaces");
  } else {
    Require(target == text.substr(first + 1, second - first - 1),
            "the target lies between the first two spaces");
  }

  const std::string path = PathPart(target);
  Require(path.find('?') == std::string::npos, "the path holds no ?");
  Require(std::string_view(target).starts_with(path) &&
              (path.size() == target.size() || target[path.size()] == '?'),
          "the path is the target up to its first ?");

  Require(RequestBody(text) == ReferenceBody(text), "RequestBody follows the empty-line rule");
}

void CheckRoutePath(std::string_view target) {
  const std::string route = RoutePath(target);
  Require(route.find("..") == std::string::npos, "no .. survives routing");
  Require(route.find('?') == std::string::npos, "the query is cut off");
  Require(!route.starts_with("http:"), "an absolute target is cut back to its path");
  for (char c : route) Require(!(c >= 'A' && c <= 'Z'), "the path is lower-cased");
  Require(RoutePath(route) == route, "a routed path routes to itself");
}

}  // namespace
}  // namespace parlix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parlix::CheckSplitters(text);
  // The whole text as a target too: the target rule lets header bytes and
  // line breaks into targets, and routing must cope with any of them.
  parlix::CheckRoutePath(parlix::RequestTarget(text));
  parlix::CheckRoutePath(text);
  return 0;
}
