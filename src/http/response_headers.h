#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace parlix {

// Response header layouts. Every header is plain ASCII, each line ends in
// CR LF and the header ends in an empty line. Each builder reads the clock
// when it runs, so a header carries the time it was built.

// "Tue, 5 Mar 2024 09:03:07 GMT": English names, day without leading zero.
std::string HttpDate(const CivilTime& utc);

std::string HtmlHeader(const Clock& clock, int32_t length);
// HtmlHeader's layout with the status "404 Not Found", for the page that
// answers a path with nothing behind it: caches, crawlers and monitors must
// not take it for the page asked for.
std::string NotFoundHeader(const Clock& clock, int32_t length);
// The same layout with "503 Service Unavailable": a file that exists but
// cannot be opened just now (the process is out of descriptors, say).
std::string UnavailableHeader(const Clock& clock, int32_t length);
// The board stream's header: no Content-Length, the response never ends.
std::string StreamHeader(const Clock& clock);
std::string CssHeader(const Clock& clock, int32_t length);
// Content type chosen by the extension after the last "." of `path`. The
// length is 64-bit: a picture or sound file may be larger than 2 GiB.
std::string FileHeader(const Clock& clock, int64_t length, std::string_view path);

// Bytes the text occupies once narrowed for sending. Text is held in the
// single-byte code page already, so this is the byte count.
int32_t AnsiLength(std::string_view text);

// HtmlHeader(AnsiLength(text)) followed by text.
std::string WithHtmlHeader(const Clock& clock, std::string_view text);

}  // namespace parlix
