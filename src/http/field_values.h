#pragma once

#include <string>
#include <string_view>

namespace parlix {

// How every form and query field is read: the first occurrence of `key`
// (a field name followed by "=") anywhere in `text`, letters compared without
// regard to case; the value runs to the next "&", except that the last
// character of the text is never taken for a separator. Undecoded, untrimmed.
std::string FieldValue(std::string_view text, std::string_view key);

// The text after the first "?" of a target; the whole target without one.
std::string QueryPart(std::string_view target);

// The extractors.
std::string QueryChatUserId(std::string_view target);
std::string FormUserName(std::string_view request);
std::string QueryToName(std::string_view target);
std::string QueryFColor(std::string_view target);
std::string QueryBColor(std::string_view target);
std::string QueryNewMsg(std::string_view target);  // HtmlEncode of the value

}  // namespace parlix
