/*
 * Checks how prompts are routed and what text each route yields. The first tests call the internal
 * classifier and excerpt builders directly; the later ones go through the public functions, from
 * the plugin context up to the finished message. Expected lines, paths and headings are written
 * out, so a change to the wording or layout of an excerpt has to be matched here.
 */
#include "plugins/assistantkb.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "docs/assistantkb.h"

namespace grellix::plugins {
namespace {

TEST(PluginKB, RuntimeOperationClassifier) {
  struct Case {
    std::string prompt;
    bool want;
  };
  // "confirm the status" has a topic and a verb but no product word. The upper-case "LUMBRA:"
  // matches because the prompt is lowered first.
  std::vector<Case> cases = {
      {"how do I list plugin runtimes", true},
      {"grellix rm web", true},
      {"confirm the status", false},
      {"grellix runtimes listing", false},  // no verb as a whole word
      {"LUMBRA: stop the alias demo", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::isRuntimeOperationPrompt(c.prompt), c.want) << c.prompt;
  }
  EXPECT_TRUE(internal::containsPluginWord("a rm-b", "rm"));
  EXPECT_FALSE(internal::containsPluginWord("arm_b", "rm"));
}

// The excerpts are joined without a final newline, so the count from Split equals the number of
// entries in the list.
TEST(PluginKB, FixedExcerptLineCounts) {
  auto count = [](const std::string& s) { return base::Split(s, "\n").size(); };
  EXPECT_EQ(count(internal::buildBundledBinaryGuidanceExcerpt(docs::HostOS::kPosix)), 34u);
  // The same count as on POSIX shows that the commands that vary by OS stay on one line each.
  EXPECT_EQ(count(internal::buildBundledBinaryGuidanceExcerpt(docs::HostOS::kWindows)), 34u);
  EXPECT_EQ(count(internal::buildBundledSetupInstallExcerpt(docs::HostOS::kPosix)), 14u);
  EXPECT_EQ(count(internal::buildBundledRuntimeFlowsExcerpt()), 29u);
  auto bin = base::Split(internal::buildBundledBinaryGuidanceExcerpt(docs::HostOS::kPosix), "\n");
  EXPECT_EQ(bin[0], "# Obtaining a grellix binary");
  EXPECT_EQ(bin[4], "- --grellix-bin /path/to/grellix");
  EXPECT_EQ(bin[12], "- latest releases: " + std::string(docs::kReleasesURL));
  EXPECT_EQ(bin[19], docs::kBuildCommand);
  // Index 33 is the last of the 34 lines, the wrapper command.
  EXPECT_EQ(bin[33], "- sh scripts/install_plugin.sh --grellix-bin /path/to/grellix");
  auto setup = base::Split(internal::buildBundledSetupInstallExcerpt(docs::HostOS::kPosix), "\n");
  EXPECT_EQ(setup[11],
            "- From the exported bundle root on this OS, run: sh scripts/install_plugin.sh "
            "--grellix-bin /path/to/grellix");
}

TEST(PluginKB, ContextsByRule) {
  auto bin = BuildLumbraPromptContext("grellix not found on my PATH");
  EXPECT_TRUE(bin.starts_with("Curated lumbra plugin references injected from the binary.\n"));
  // Matching across the newline also pins the order: the heading follows directly after the path,
  // and binary.md is match 1.
  EXPECT_NE(bin.find("plugin_knowledge.match.1.path=plugins/lumbra/skills/lumbra/references/"
                     "binary.md\nplugin_knowledge.match.1.heading=Obtaining a grellix binary"),
            std::string::npos);
  EXPECT_NE(bin.find("plugin_knowledge.match.2.heading=Setup and install"), std::string::npos);

  auto rt = BuildLumbraPromptContext("how do I list plugin runtimes");
  EXPECT_TRUE(rt.starts_with("Curated lumbra plugin runtime guidance injected from the binary."));
  EXPECT_NE(rt.find("runtime-flows.md\nplugin_knowledge.match.1.heading=Runtime flows"),
            std::string::npos);
  // The runtime route gives a single excerpt, so no second match may appear.
  EXPECT_EQ(rt.find("plugin_knowledge.match.2"), std::string::npos);

  // This prompt has no product word, so it cannot be a runtime prompt, and the document expected
  // here is one that the fixed routes do not quote.
  auto search = BuildLumbraPromptContext("admin key reference");
  EXPECT_NE(search.find("plugins/lumbra/skills/lumbra/references/profiles-state-and-keys.md"),
            std::string::npos);
  // With no match the headers are left out too, so the result is fully empty.
  EXPECT_EQ(BuildLumbraPromptContext("zzzqqq"), "");
}

TEST(KnowledgeItem, ShapeAndAbsence) {
  EXPECT_FALSE(BuildQuarnKnowledgeItem("zzzqqq").has_value());
  auto item = BuildQuarnKnowledgeItem("grellix not found on my PATH");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)["type"], "message");
  EXPECT_EQ((*item)["role"], "developer");
  ASSERT_EQ((*item)["content"].size(), 1u);
  EXPECT_EQ((*item)["content"][0]["type"], "input_text");
  std::string text = (*item)["content"][0]["text"];
  // The general guidance opens the text, and the check below finds the blank line where the plugin
  // context begins.
  EXPECT_TRUE(text.starts_with("Deterministic grellix binary-missing guidance"));
  EXPECT_NE(text.find("missing-binary guidance.\n\nCurated lumbra plugin references"),
            std::string::npos);
  EXPECT_EQ(text.find("Packaged grellix knowledge base"), std::string::npos);  // no search
  // A part made of spaces is dropped like an empty one, and the rest keep their order.
  EXPECT_EQ(internal::compactKnowledgeParts({" a ", "", "  ", "b"}),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace grellix::plugins
