#pragma once

#include <string_view>

namespace parlix {

// A modal message with an OK button: the text goes to err_fd exactly as
// given (with one line end after it); when in_fd is a terminal, it waits
// for Enter, which is its OK.
void MessageBox(std::string_view text, int in_fd = 0, int err_fd = 2);

// Writes all of `text` to fd, retrying short writes; errors are ignored.
void WriteAll(int fd, std::string_view text);

}  // namespace parlix
