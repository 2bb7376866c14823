#include "startup/config_file.h"

#include <fstream>
#include <iterator>

#include "startup/number_text.h"

namespace parlix {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void ApplyLine(std::string_view line, std::string* port_text) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  if (AsciiLower(line.substr(0, eq)) != "portnum") return;
  if (const auto port = WholeNumber(line.substr(eq + 1))) *port_text = std::to_string(*port);
}

}  // namespace

std::string PortTextFromConfig(std::string_view contents, std::string port_text) {
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\r', start);
    if (end == std::string_view::npos) {
      ApplyLine(contents.substr(start), &port_text);
      break;
    }
    ApplyLine(contents.substr(start, end - start), &port_text);
    start = end + 1;
    if (start < contents.size() && contents[start] == '\n') ++start;
  }
  return port_text;
}

std::string ReadPortText(const std::string& path, std::string port_text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return port_text;
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return PortTextFromConfig(contents, std::move(port_text));
}

}  // namespace parlix
