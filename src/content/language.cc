#include "content/language.h"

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
  for (const Label& label : kLabels) {
    for (size_t at = name_used_page->find(label.token); at != std::string::npos;
         at = name_used_page->find(label.token, at + label.text.size())) {
      name_used_page->replace(at, label.token.size(), label.text);
    }
  }
}

}  // namespace parlix
