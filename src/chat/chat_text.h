#pragma once

#include <string>
#include <string_view>

namespace parlix {

// Writers for the places a user's name or colour lands in a board fragment.
// Names arrive form-encoded from the browser; each writer below states what
// it expects.

// For a single-quoted script string (addName, delName, the names array) of a
// name already passed through HtmlEncode: backslash as "\\", CR as "\r", LF
// as "\n". HtmlEncode has already made quotes and apostrophes harmless; a
// raw line break or a final backslash would end the string or the script.
std::string ScriptStringText(std::string_view encoded);

// For the href of a name link, "javascript:toname('...')", given the display
// name (decoded once). The browser undoes the attribute's character
// references, then the URL's percent escapes, then the script string's
// escapes, so toname receives the display name itself and no name can end
// the string early.
std::string ScriptUrlAttributeText(std::string_view display);

// The length of a decoded name as the login form counts it: a character
// reference "&#" 1 to 7 digits ";" (how a browser sends a character its page's
// code page lacks) is one character, any other byte is one. Longer digit runs
// are no browser's doing and count byte by byte.
size_t FormCharacterCount(std::string_view decoded);

// A posted name as the boards and the list show it, in UTF-8: HtmlEncode of
// it read back as a browser reads page text in windows-1252. Bytes go through
// the code page; decimal and hexadecimal character references (";"
// optional) and every named reference a browser resolves are resolved
// (named_references.h: the legacy ones such as "&eacute" also without ";",
// the longest name first), so the apostrophe HtmlEncode writes as "&#146;"
// becomes U+2019 like a posted %92. Characters drawn as nothing are left
// out: control characters (C0 but the blanks, DEL, C1) and Unicode's
// default-ignorable code points (a soft hyphen, a zero-width space, a
// direction mark, an invisible operator). Every run of blanks, other spaces
// such as the no-break space among them, is one space, and none is left at
// either end. Two posted names are the same name when these are equal
// ("B%6Fb", "%42ob", "&#66;ob", "Bob%AD", "Bob&shy;", "Bob%00" and "Bob" are
// one name; "bob" is another, and so is "Jorg" beside "J&ouml;rg").
// Characters that merely look alike (a Cyrillic "B") stay apart.
std::string ShownName(std::string_view posted);

// What two posted names are compared by: ShownName folded as identifiers
// are compared (Unicode's NFKC_Casefold), so that spellings a reader cannot
// tell apart are one name: "J&ouml;rg" and "Jo&#776;rg" (an "o" with a
// combining diaeresis), "&#197;sa" and "&#8491;sa" (the Angstrom sign),
// "Bob", "bob" and a full-width "&#65314;ob". Runs of spaces are one space
// again, none at either end. Empty when the name shows nothing but marks
// and spaces: no name to tell it by.
std::string ComparedName(std::string_view posted);

// Whether a posted name holds, as its page text, a character that reorders
// the text around it (the embeddings and overrides U+202A to U+202E, the
// isolates U+2066 to U+2069). ShownName leaves them out, as they are drawn
// as nothing, but "boB" inside a right-to-left override shows as "Bob":
// such a name is refused rather than folded.
bool HoldsDirectionControl(std::string_view posted);

// Colours of a message are written into markup unquoted, so only plain
// tokens are let through; anything else becomes the empty text.
// Foreground: after UrlDecode, "#" optional then 1 to 20 letters or digits.
std::string SafeForeColor(std::string_view decoded);
// Background (a style class): 1 to 32 letters, digits, "_" or "-".
std::string SafeBackColor(std::string_view raw);

}  // namespace parlix
