#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace parlix {

// A property every input must keep. A broken one aborts, which libFuzzer
// reports as a crash and keeps the input that caused it.
inline void Require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace parlix
