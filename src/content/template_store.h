#pragma once

#include <string_view>

namespace parlix {

// The page templates and other shipped texts, compiled into the binary by
// number (src/content/templates/<number>.txt). Every line of a template ends
// in CR LF unless its file ends without a line end. An unknown number gives
// the empty text. The returned view lives for the whole process.
std::string_view LoadTemplate(int number);

// Numbers of the texts this program ships.
inline constexpr int kBoardHeadTemplate = 101;
inline constexpr int kInputFormTemplate = 102;
inline constexpr int kFramesetTemplate = 103;
inline constexpr int kNotFoundTemplate = 111;
inline constexpr int kLoginTemplate = 113;
inline constexpr int kNameUsedTemplate = 115;
inline constexpr int kEmptyPageTemplate = 116;
inline constexpr int kTitleTemplate = 117;
inline constexpr int kExitTemplate = 118;
inline constexpr int kStyleSheetTemplate = 119;
inline constexpr int kRoomFullTemplate = 120;
inline constexpr int kSubmitRefusedTemplate = 121;
inline constexpr int kIncludeTemplate = 132;

}  // namespace parlix
