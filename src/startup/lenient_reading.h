#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// How the port settings window reads whatever was typed or pasted into its
// port box. The reading is forgiving on purpose: the box never refuses a key,
// it shows at once what the text amounts to. The strict conversion used for
// config.ini at start lives in number_text.h.

// The number at the start of `text`. Blanks, tabs and line feeds anywhere in
// the text are dropped first. Then the longest leading part that forms a
// number is read: an optional sign, digits, an optional decimal point with
// digits, an optional exponent ("e" or "E", optional sign, digits); or "&H"
// and "&O" (either case) followed by unsigned hexadecimal or octal digits.
// Gives 0 when no number starts the text, and plus or minus infinity when the
// number is too large for a double ("1e999").
double LeadingNumber(std::string_view text);

// What the port box shows after any change of its text: the leading number
// rounded down, made positive, then held to 1..65535 ("-2.5" gives "3",
// "abc" gives "1", "70000" gives "65535"). A normalised text maps to itself.
std::string NormalisedPortText(std::string_view text);

// The port a save takes from `text`: blanks trimmed at both ends, the leading
// number rounded to the nearest whole number (halves to the even neighbour),
// in decimal digits. Nothing when that is not a port: 0 or less, above 65535,
// or too large to evaluate.
std::optional<std::string> PortToSave(std::string_view text);

}  // namespace parlix
