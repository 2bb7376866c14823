/*
 * Builds the start lines about resource limits: a warning when the soft open-files limit cannot
 * cover the connections, the proxy reserve and the spare descriptors, and a memory line with the
 * limit found and the two fitted budgets, whose sizes SizeText writes.
 */
#include "startup/resources.h"

#include <algorithm>
#include <cstdint>

namespace parlix {
namespace {

std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Whole MiB only: 3145728 gives "3 MiB", 3145729 gives "3145729 bytes", and 512 KiB stays in
  // bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> DescriptorWarning(const DescriptorLimit& limit, int connections,
                                             int proxy_reserve) {
  // For example, 1000 connections with a reserve of 24 need 1040 descriptors.
  const uint64_t need = static_cast<uint64_t>(connections) + static_cast<uint64_t>(proxy_reserve) +
                        kSpareDescriptors;
  if (limit.soft >= need) return std::nullopt;
  // The connections the limit leaves room for once the spare descriptors are taken: a soft limit
  // of 1024 gives 1008, and one of 10 gives 0 rather than wrapping below zero.
  const uint64_t room = limit.soft > kSpareDescriptors ? limit.soft - kSpareDescriptors : 0;
  std::string what = std::to_string(connections) + " connections";
  if (proxy_reserve > 0)
    what += " and the " + std::to_string(proxy_reserve) + " kept for a proxy's clients not named yet";
  return "the open-files limit is " + std::to_string(limit.soft) + " (hard limit " +
         std::to_string(limit.hard) + "), below the " + std::to_string(need) + " that " + what +
         " need: past about " + std::to_string(room) +
         " connections, new clients wait until a descriptor is free (raise LimitNOFILE= or "
         "ulimit -n)";
}

std::string MemoryLine(const std::optional<MemoryLimit>& limit, const SafetyLimits& fitted) {
  const std::string budgets = "output budget " + SizeText(fitted.output_budget) +
                              ", held requests budget " + SizeText(fitted.held_request_budget);
  if (!limit) return "memory: no limit set for the process; " + budgets;
  return "memory: " + SizeText(limit->bytes) + " at most (" + limit->source +
         "); each budget at most a quarter of it: " + budgets;
}

}  // namespace parlix
