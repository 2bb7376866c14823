#pragma once

#include <string>
#include <string_view>

namespace parlix {

inline constexpr std::string_view kProductName = "Parlix " PARLIX_VERSION " for Varnholt";
inline constexpr std::string_view kHomePage = "https://parlix.example/";

// The About box as text: caption "About ", the product, the home page and
// a Close button.
std::string AboutBoxText(bool interactive);

// Shows the About box on out_fd. With a terminal on in_fd it stays open until
// Enter or Esc (its Close button); "o" opens the home page with xdg-open and
// leaves it open. Without a terminal it is printed once. Returns the exit
// status of the process (always 0).
int ShowAboutBox(int in_fd, int out_fd);

}  // namespace parlix
