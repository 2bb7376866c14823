/*
 * These tests cover the startup checks that read how config.ini and the listen settings are laid
 * out. Each test builds its case in a fresh temporary folder or a fresh Settings value and calls
 * one check directly. ConfigPathShown gives the path named for the config file.
 * PackagedConfigWarning decides whether the package folder's config.ini needs a warning.
 * LoopbackOnlyWarnings asks for proxy settings when the server listens only on loopback. The two
 * folder tests delete their folder at the end. A failed assertion ends a test before that cleanup
 * runs.
 */
#include "startup/start_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

namespace parlix {
namespace {

// The program directory with config.ini in each of the shapes it takes:
// a file of its own, the package's link to /etc, a relative link, a link
// whose target is not there yet.
TEST(ConfigPathShownTest, NamesTheFileALinkLeadsTo) {
  char tmpl[] = "/tmp/parlix-config-path-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  // realpath gives the canonical name, so the expectations start from it.
  const std::string dir = std::filesystem::canonical(tmpl).string();
  std::filesystem::create_directories(dir + "/etc/parlix");
  std::filesystem::create_directories(dir + "/opt");
  std::ofstream(dir + "/etc/parlix/config.ini") << "PortNum=8090\n";
  std::ofstream(dir + "/opt/plain.ini") << "PortNum=8091\n";
  // Four links follow: one absolute, one relative, one that leads to another link, and two whose
  // targets do not exist.
  std::filesystem::create_symlink(dir + "/etc/parlix/config.ini", dir + "/opt/absolute.ini");
  std::filesystem::create_symlink("../etc/parlix/config.ini", dir + "/opt/relative.ini");
  std::filesystem::create_symlink("absolute.ini", dir + "/opt/chained.ini");
  std::filesystem::create_symlink(dir + "/etc/parlix/gone.ini", dir + "/opt/dangling.ini");
  std::filesystem::create_symlink("../etc/gone.ini", dir + "/opt/dangling-relative.ini");

  const struct {
    const char* name;
    std::string shown;
  } kCases[] = {
      {"plain.ini", dir + "/opt/plain.ini"},
      {"missing.ini", dir + "/opt/missing.ini"},
      {"absolute.ini", dir + "/etc/parlix/config.ini"},
      {"relative.ini", dir + "/etc/parlix/config.ini"},
      {"chained.ini", dir + "/etc/parlix/config.ini"},
      {"dangling.ini", dir + "/etc/parlix/gone.ini"},
      {"dangling-relative.ini", dir + "/opt/../etc/gone.ini"},
  };
  for (const auto& c : kCases) {
    // The case name goes into any failure message, so the failing layout can be told apart within
    // the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, ConfigPathShown(dir + "/opt/" + c.name));
  }
  std::filesystem::remove_all(dir);
}

// The package's folder, with config.ini in each shape an operator's hands
// leave it; only the package's own link is quiet, and any folder that is
// not the package's is left alone whatever it holds.
TEST(PackagedConfigWarningTest, WarnsWhenThePackagesLinkIsNotInPlace) {
  char tmpl[] = "/tmp/parlix-packaged-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  // This test compares paths only with strings it builds itself, so the temporary folder is not
  // made canonical here.
  const std::string dir = tmpl;
  const std::string package = dir + "/opt/parlix";
  const std::string target = dir + "/etc/parlix/config.ini";
  std::filesystem::create_directories(package);
  std::filesystem::create_directories(dir + "/etc/parlix");
  std::ofstream(target) << "PortNum=8090\n";
  const std::string link = package + "/config.ini";
  struct Case {
    const char* layout;
    std::function<void()> make;
    std::string app_dir;
    const char* part;  // of the warning; null: none
  };
  // Only the package's own link gives no warning, whether absolute or relative and whether app_dir
  // ends in a slash. A config.ini in a folder that is not the package's also gives none.
  const Case kCases[] = {
      {"the package's link", [&] { std::filesystem::create_symlink(target, link); }, package + "/",
       nullptr},
      {"the link, app_dir without its slash", [&] { std::filesystem::create_symlink(target, link); },
       package, nullptr},
      {"a relative link to the same file",
       [&] { std::filesystem::create_symlink("../../etc/parlix/config.ini", link); }, package + "/",
       nullptr},
      {"a file in its place (sed -i)", [&] { std::ofstream(link) << "PortNum=8091\n"; },
       package + "/", "is a file of its own"},
      {"a link elsewhere", [&] { std::filesystem::create_symlink(dir + "/elsewhere.ini", link); },
       package + "/", "links to "},
      {"nothing there", [] {}, package + "/", "is missing, not the package's link"},
      {"a folder in its place", [&] { std::filesystem::create_directory(link); }, package + "/",
       "is not a link"},
      {"a file, but not the package's folder", [&] { std::ofstream(link) << "PortNum=8091\n"; },
       dir + "/", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout);
    // Each case starts with no link and no config.ini in the root, so one case's leftovers cannot
    // shape the next.
    std::filesystem::remove_all(link);
    std::filesystem::remove_all(dir + "/config.ini");
    c.make();
    const std::optional<std::string> warning = PackagedConfigWarning(c.app_dir, package, target);
    // This is an ASSERT so a mismatch ends the loop before the optional is dereferenced below.
    // value_or prints any warning that arrived when none was expected.
    ASSERT_EQ(c.part != nullptr, warning.has_value()) << warning.value_or("");
    if (c.part == nullptr) continue;
    EXPECT_NE(std::string::npos, warning->find(c.part)) << *warning;
    // Every warning has to include the ln -sfn command that puts the package's link back.
    EXPECT_NE(std::string::npos, warning->find("ln -sfn " + target + " " + link)) << *warning;
  }
  std::filesystem::remove_all(dir);
}

TEST(LoopbackOnlyWarningsTest, AskForTheProxySettingsOnlyOnLoopback) {
  const struct {
    const char* label;
    const char* listen;  // null: every interface
    const char* trusted;
    const char* public_url;
    std::vector<std::string> warned;  // a word of each warning, in order
  } kCases[] = {
      {"every interface", nullptr, "", "", {}},
      {"a public address", "192.0.2.10", "", "", {}},
      {"loopback, both set", "127.0.0.1", "127.0.0.1", "https://example.org/chat/", {}},
      {"loopback, neither set", "127.0.0.1", "", "", {"TrustedProxies=127.0.0.1)", "PublicUrl="}},
      {"another IPv4 loopback, no proxies", "127.0.0.2", "", "https://example.org/chat/",
       {"TrustedProxies=127.0.0.2)"}},
      {"IPv6 loopback, no public address", "::1", "::1", "", {"PublicUrl="}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Settings settings;
    settings.port_text = "8090";
    // An unset listen_address stands for every interface, which never asks for anything.
    if (c.listen != nullptr) settings.listen_address = ParseIpAddress(c.listen);
    // An empty trusted text leaves the proxy list unset. Each filled-in case is a valid block, so
    // dereferencing the parse result is fine here.
    if (*c.trusted != '\0') settings.limits.trusted_proxies = {*ParseAddressBlock(c.trusted)};
    settings.public_url = c.public_url;
    const std::vector<std::string> warnings = LoopbackOnlyWarnings(settings);
    // This is an ASSERT because the loop below indexes c.warned with the same i as warnings.
    ASSERT_EQ(c.warned.size(), warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(std::string::npos, warnings[i].find(c.warned[i])) << warnings[i];
      // Every warning has to start with the listen address it is about. This line runs only when
      // warnings exist, and only cases with a listen address expect them.
      EXPECT_EQ(0u, warnings[i].find("listening on " + std::string(c.listen) + " only"))
          << warnings[i];
    }
  }
}

}  // namespace
}  // namespace parlix
