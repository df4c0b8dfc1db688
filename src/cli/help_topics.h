// The help command and the embedded agent-first help topics (help_topics/<name>.txt).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "command/command.h"

namespace grellix::cli {

// Topic names (file names without extension), sorted; empty when the directory cannot be read.
std::vector<std::string> availableHelpTopics();
std::vector<std::string> availableHelpTopicsIn(const base::EmbeddedFS& fs);

// The topic's text rendered for the running system; nullopt when there is no such topic.
std::optional<std::string> loadHelpTopic(std::string_view name);

// Replaces every "{{PLUGIN_BUNDLE_INSTALL_COMMAND}}" with the plugin install line of the
// system named os ("windows", "linux", "darwin", ...).
std::string renderHelpTopicForOS(std::string_view text, std::string_view os);

// The running system's name as renderHelpTopicForOS takes it.
std::string_view currentOS();

// "help [topic|command]": a topic wins over a command of the same name.
std::unique_ptr<command::Command> newHelpCommand();

const base::EmbeddedFS& HelpTopicsFS();

}  // namespace grellix::cli
