// The line editor for Quarn's config.toml. It knows headers, where multi-line strings and
// arrays begin and end (no line inside one is a header) and where a key line starts; every
// line that is not the plugin's own table stays byte for byte. The plugin's table is its
// sections and the dotted keys that define it in the preamble (plugins."<name>@<mkt>".x = ...)
// or under [plugins] ("<name>@<mkt>".x = ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::quarnplugin::internal {

struct tomlSection {
  std::string name;                // empty for the preamble; else the header without its brackets
  std::vector<std::string> lines;  // a section's lines begin with its header line
};

// The header's inner text when line is a table header: blanks, a trailing CR and a
// trailing "# comment" aside, it starts with '[' and ends with ']'.
bool headerName(std::string_view line, std::string* name);
// True when a header's inner text names the table plugins."<name>@<marketplace>", also
// written with blanks around its parts or with single quotes.
bool isPluginKey(std::string_view header_name, std::string_view name, std::string_view marketplace);

std::vector<tomlSection> splitSections(std::string_view text);
std::string renderSections(const std::vector<tomlSection>& sections);

// Quarn's config as Quarn reads it: a symbolic link is followed to its target, which is read as
// an own file (base::ReadFile: a FIFO, a directory or a device there is refused at once).
base::Result<std::string> readConfigText(const std::string& path);
// A missing file reads as empty text; other failures: "read Quarn config %s: %w".
base::Result<std::vector<tomlSection>> loadConfigSections(const std::string& path);
// Replaces the file atomically, keeping an existing file's mode (0644 for a new one); a
// symbolic link keeps pointing at its target, which is the file replaced.
base::Status writeConfigSections(const std::string& path, const std::vector<tomlSection>& sections);

// The same over sections loaded before (install and uninstall read the file first, so an
// unreadable one stops them before they change anything).
base::Status updateConfigSections(const std::string& path, std::vector<tomlSection> sections,
                                  std::string_view name, std::string_view marketplace);
base::Result<bool> removeConfigSections(const std::string& path, std::vector<tomlSection> sections,
                                        std::string_view name, std::string_view marketplace);

// Drops every section and dotted key of the plugin and appends a section with `enabled = true`.
base::Status updateConfig(const std::string& path, std::string_view name,
                          std::string_view marketplace);
// Drops every section and dotted key of the plugin; writes only when one was dropped.
base::Result<bool> removeConfigSection(const std::string& path, std::string_view name,
                                       std::string_view marketplace);

}  // namespace grellix::quarnplugin::internal
