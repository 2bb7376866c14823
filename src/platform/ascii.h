#pragma once

#include <string>
#include <string_view>

namespace parlix {

// Case folding of the ASCII letters only. Every other byte, the letters of
// Windows-1252 above 127 included, stays as it is, whatever the locale: the
// pages, the registry and the file lookup all compare bytes, and the Windows
// host folded the same way.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}
inline std::string AsciiUpper(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

}  // namespace parlix
