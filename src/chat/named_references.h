#pragma once

#include <cstddef>
#include <string_view>

namespace parlix {

// One named character reference as a browser resolves it in page text: the
// name without "&" and ";", and the one or two characters it stands for.
struct NamedReference {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 for a reference to one character
  bool legacy;      // also resolved without the closing ";"
};

// The table, sorted by name in byte order (named_references.cc, written by
// tools/named_references/generate.py), and the length of its longest name.
extern const NamedReference kNamedReferences[];
extern const size_t kNamedReferenceCount;
extern const size_t kLongestReferenceName;

}  // namespace parlix
