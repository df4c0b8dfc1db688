// Host auto-registration: the consumer of the host registration bus registers the discovered
// URLs that the host rules allow as Harpoon targets.
#pragma once

#include <string>

#include "harpoon/hostclassifier/host_classifier.h"
#include "harpoon/registry.h"
#include "hostbus/hostbus.h"
#include "structlog/logger.h"

namespace grellix::harpoon {

// Registers the eligible records of one bundle. anchor_host is the configured main MCP
// server's host: protected-resource records widen the host policy only for that host.
// "logger is required" without a logger; nothing happens without registry or classifier.
base::Status registerHostBundle(const hostbus::URLBundle& bundle,
                                const hostclassifier::HostClassifier* classifier,
                                Registry* registry, const structlog::Logger* logger,
                                const std::string& anchor_host);

std::string sanitizeLabel(std::string_view s);
std::string labelWithNumericSuffix(std::string_view label, int n);

}  // namespace grellix::harpoon
