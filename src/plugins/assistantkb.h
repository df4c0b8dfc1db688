// The plugin knowledge base: curated excerpts of the Lumbra plugin's references for
// binary-acquisition and runtime-operation prompts, otherwise a keyword search over the five
// reference documents; and the knowledge item, the developer message that carries both bases'
// excerpts for one prompt (the terminal assistant and the admin UI's assistant attach it to
// every turn).
//
//   if (auto item = plugins::BuildQuarnKnowledgeItem(prompt)) items.push_back(*item);
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/assistantkb.h"

namespace grellix::plugins {

// The plugin prompt context for one prompt; may be empty.
std::string BuildLumbraPromptContext(std::string_view prompt);

// The documents context and the plugin context, trimmed, the non-empty ones joined with a
// blank line; empty when both are.
std::string BuildQuarnKnowledgeText(std::string_view prompt);

// {"type":"message","role":"developer","content":[{"type":"input_text","text":...}]} for the
// prompt, or nullopt when neither base has anything for it.
std::optional<nlohmann::json> BuildQuarnKnowledgeItem(std::string_view prompt);

namespace internal {
bool isBinaryAcquisitionPrompt(std::string_view prompt);
bool isRuntimeOperationPrompt(std::string_view prompt);
// A whole word: a maximal run of [a-z0-9_] in the lower-cased text.
bool containsPluginWord(std::string_view lower, std::string_view word);
std::string buildBundledBinaryGuidanceExcerpt(docs::HostOS os);
std::string buildBundledSetupInstallExcerpt(docs::HostOS os);
std::string buildBundledRuntimeFlowsExcerpt();
// The five reference documents, in search order.
std::vector<std::string> referencePaths();
// The non-blank parts, trimmed, in order.
std::vector<std::string> compactKnowledgeParts(const std::vector<std::string>& parts);
}  // namespace internal

}  // namespace grellix::plugins
