/*
 * Swaps the label tokens in the nickname-in-use page for English text, walking a fixed table of
 * token and text pairs in order.
 */
#include "content/language.h"

#include "http/text_codecs.h"

#include <string_view>

namespace parlix {
namespace {

struct Label {
  std::string_view token;
  std::string_view text;
};

// Applied in this order.
constexpr Label kLabels[] = {
    {"<Sorry>", "Sorry"},
    {"<NameUsed>",
     "Your nickname has been used by someone in the parlix. Please choose another nickname and "
     "login again."},
};

}  // namespace

void ApplyLanguage(std::string* name_used_page) {
  // Each label's token is replaced throughout the page before the next label runs.
  for (const Label& label : kLabels)
    *name_used_page = ReplaceAll(*name_used_page, label.token, label.text);
}

}  // namespace parlix
