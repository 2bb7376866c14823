// config.ini reading and the number readings: the strict whole-number
// conversion of the settings file and the forgiving ones of the port box.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "startup/config_file.h"
#include "startup/lenient_reading.h"
#include "startup/number_text.h"

namespace parlix {
namespace {

// Decimal digits of a number from 1 to 65535, without leading zeros.
bool IsPortText(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// std::to_string of some int32: an optional "-", then digits without
// leading zeros.
bool IsWholeNumberText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1)) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The port as the settings file sets it, read independently: CR LF, a lone
// CR or a lone LF ends a line; blank lines and lines starting with "#" or
// ";" (after blanks) are comments; "key=value" with the key lower-cased and
// not trimmed; an editor's UTF-8 mark before the first line is not read.
std::string ReferencePortText(std::string_view contents, std::string port_text) {
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  auto apply = [&port_text](std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(line.substr(0, eq));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (key != "portnum") return;
    if (const std::optional<int32_t> port = WholeNumber(line.substr(eq + 1)))
      port_text = std::to_string(*port);
  };
  std::string line;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] != '\r' && contents[i] != '\n') {
      line += contents[i];
      continue;
    }
    apply(line);
    line.clear();
    if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') ++i;
  }
  apply(line);
  return port_text;
}

// Nothing that could end the include script's string or element.
bool SafeInScript(std::string_view url) {
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\')
      return false;
  }
  return true;
}

void CheckConfig(std::string_view text) {
  const ConfigReading r = ParseConfig(text);
  const Settings& s = r.settings;
  Require(IsWholeNumberText(s.port_text), "the port text is a whole number in decimal");
  Require(s.port_text == ReferencePortText(text, "90"), "config.ini lines apply in order");
  Require(s.pause_ms >= 0 && s.pause_ms <= 50, "the pause lies from 0 to 50");
  Require(s.limits.max_conn_per_address >= 0 && s.limits.max_new_users_per_address >= 0 &&
              s.limits.post_burst >= 1,
          "the counts are in range");
  Require(std::isfinite(s.limits.post_rate) && s.limits.post_rate >= 0, "the rate is a rate");
  Require(SafeInScript(s.public_url), "the public URL cannot break out of the include script");

  const std::string printed = SettingsText(s);
  Require(SettingsText(ParseConfig(printed).settings) == printed,
          "printed settings read back to the same");
  Require(ParseConfig(std::string(text) + "\nPortNum=81").settings.port_text == "81",
          "a last good portnum line wins");

  Settings with_port = s;
  with_port.port_text = "8080";
  Require(SettingsText(ParseConfig(WithPortLine(text, "8080")).settings) ==
              SettingsText(with_port),
          "setting the port changes the port and nothing else");
}

void CheckWholeNumber(std::string_view text) {
  const std::optional<int32_t> number = WholeNumber(text);
  if (!number) return;
  Require(text.find_first_not_of(" \t+-.0123456789eE") == std::string_view::npos,
          "only blanks, signs, digits, point and exponent convert");
  Require(WholeNumber(std::to_string(*number)) == number, "a converted number converts back");
  Require(WholeNumber(" \t" + std::string(text) + "\t ") == number, "blanks around are accepted");
}

void CheckPortBox(std::string_view text) {
  const double leading = LeadingNumber(text);
  Require(!std::isnan(leading), "the leading number is never NaN");
  std::string packed;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n') packed += c;
  const double again = LeadingNumber(packed);
  Require(leading == again || (std::isnan(leading) && std::isnan(again)),
          "blanks, tabs and line feeds do not matter");

  const std::string shown = NormalisedPortText(text);
  Require(IsPortText(shown), "the box shows a port from 1 to 65535");
  Require(NormalisedPortText(shown) == shown, "a normalised text maps to itself");

  if (const std::optional<std::string> saved = PortToSave(text)) {
    Require(IsPortText(*saved), "a saved port lies from 1 to 65535");
    Require(PortToSave(*saved) == saved, "a saved port saves as itself");
  }
}

}  // namespace
}  // namespace parlix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parlix::CheckConfig(text);
  parlix::CheckWholeNumber(text);
  parlix::CheckPortBox(text);
  // The value part of a settings line goes through the same conversion.
  const size_t eq = text.find('=');
  if (eq != std::string_view::npos) parlix::CheckWholeNumber(text.substr(eq + 1));
  return 0;
}
