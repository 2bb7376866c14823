#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlix {

// Text in this program is a byte string in Windows-1252, the code page the
// pages declare. It is single-byte and every byte value round-trips, so no
// conversion happens anywhere: request bytes are the text, the text is the
// response bytes, and a length in characters is a length in bytes.

// Undoes form encoding: "+" becomes a space first, then every "%" takes up
// to two following characters as hexadecimal (invalid ones give byte 0) and
// consumes them whatever they were.
std::string UrlDecode(std::string_view text);

// UrlDecode, then "<", ">", the double quote and the apostrophe escaped as
// "&lt;", "&gt;", "&quot;" and "&#146;", in that order. "&" is left alone.
std::string HtmlEncode(std::string_view text);

// Value of up to two hexadecimal digits; 0 for anything else.
int32_t HexValue(std::string_view text);

// Every occurrence of `from` in `text` replaced by `to` (exact match, left
// to right, replacements never rescanned). One pass: replacing in place
// would move the rest of the text once per occurrence.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace parlix
