#pragma once

#include <optional>
#include <string>

#include "http/safety_limits.h"
#include "platform/resource_limits.h"

namespace parlix {

// Descriptors the server holds besides its connections: the standard
// streams, the poller, the listener and its reserve, files being opened.
inline constexpr int kSpareDescriptors = 16;

// The warning for an open-files limit below what `connections` need, with
// the `proxy_reserve` places past them (held only behind a trusted proxy),
// or nothing when it suffices.
std::optional<std::string> DescriptorWarning(const DescriptorLimit& limit, int connections,
                                             int proxy_reserve = 0);

// The start line on memory: the limit found (if any), where it comes from,
// and the two budgets as fitted to it.
std::string MemoryLine(const std::optional<MemoryLimit>& limit, const SafetyLimits& fitted);

}  // namespace parlix
