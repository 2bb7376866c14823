#pragma once

#include <string>
#include <string_view>

namespace parlix {

// Splitters of a request text. Pure; anything they cannot find is the empty text.

// The text before the first space.
std::string RequestMethod(std::string_view request);
// The text between the first space and the next space after it, both searched
// in the whole text; empty with fewer than two spaces or when they are adjacent.
std::string RequestTarget(std::string_view request);
// The target up to its first "?" (the whole target without one).
std::string PathPart(std::string_view target);
// Whether `word` occurs in `text` ending at or after `from`: text before
// `from` was searched already, so a request trickling in byte by byte is
// searched in linear time rather than quadratic.
bool ContainsFrom(std::string_view text, std::string_view word, size_t from);
// Whether the header block of the request in `text` has ended (an empty
// line: "\r\n\r\n", "\n\n" or "\r\r"), searching from `from` as ContainsFrom does.
bool HeaderEnded(std::string_view text, size_t from = 0);
// The text after the first empty line ("\r\n\r\n", else "\r\r", else "\n\n");
// a body that would start before the 5th character counts as none.
std::string RequestBody(std::string_view request);

}  // namespace parlix
