#include "http/forwarded_for.h"

#include <optional>
#include <string>
#include <utility>

#include "http/blanks.h"
#include "platform/ascii.h"

namespace parlix {
namespace {

constexpr std::string_view kField = "x-forwarded-for";

// The value of a header line "X-Forwarded-For: value", or nothing for a
// line of another field. No blank may stand before the colon.
std::optional<std::string_view> FieldValue(std::string_view line) {
  if (line.size() <= kField.size() || line[kField.size()] != ':') return std::nullopt;
  if (AsciiLower(line.substr(0, kField.size())) != kField) return std::nullopt;
  return line.substr(kField.size() + 1);
}

// Calls `on_line` with each header line of `request`, after the request line
// and up to the empty line; stops early when it returns false.
template <typename OnLine>
void ForEachHeaderLine(std::string_view request, OnLine on_line) {
  size_t pos = 0;
  bool request_line = true;
  while (pos < request.size()) {
    size_t end = request.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = request.size();
    const std::string_view line = request.substr(pos, end - pos);
    pos = end + (request.substr(end, 2) == "\r\n" ? 2 : 1);
    if (std::exchange(request_line, false)) continue;
    if (line.empty() || !on_line(line)) return;
  }
}

}  // namespace

bool IsTrustedProxy(const IpAddress& address, const std::vector<AddressBlock>& trusted) {
  for (const AddressBlock& block : trusted)
    if (block.Contains(address)) return true;
  return false;
}

bool HasForwardedFor(std::string_view request) {
  bool found = false;
  ForEachHeaderLine(request, [&found](std::string_view line) {
    found = FieldValue(line).has_value();
    return !found;
  });
  return found;
}

IpAddress ForwardedClient(std::string_view request, const IpAddress& proxy,
                          const std::vector<AddressBlock>& trusted) {
  // The list's entries, left to right, over every line of the field.
  std::vector<std::string_view> entries;
  bool in_field = false;  // the line before was one of the field's
  bool folded = false;
  ForEachHeaderLine(request, [&](std::string_view line) {
    // A folded continuation of the field is a part of the list we would
    // have to guess at.
    if (IsBlank(line.front())) {
      folded = in_field;
      return !folded;
    }
    const std::optional<std::string_view> value = FieldValue(line);
    in_field = value.has_value();
    if (!value) return true;
    size_t start = 0;
    while (start <= value->size()) {
      size_t comma = value->find(',', start);
      if (comma == std::string_view::npos) comma = value->size();
      const std::string_view entry = Trimmed(value->substr(start, comma - start));
      if (!entry.empty()) entries.push_back(entry);
      start = comma + 1;
    }
    return true;
  });
  if (folded) return proxy;

  IpAddress client = proxy;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::optional<IpAddress> hop = ParseIpAddress(*it);
    if (!hop) return proxy;
    client = *hop;
    if (!IsTrustedProxy(client, trusted)) break;
  }
  return client;
}

}  // namespace parlix
