#pragma once

#include <string>

namespace parlix {

// The label pass: replaces "<Sorry>" and then "<NameUsed>" everywhere in
// `name_used_page` (the nickname-in-use page, before its header is added).
void ApplyLanguage(std::string* name_used_page);

}  // namespace parlix
