#pragma once
// Memory a call may spend on column rules: what the process can really get now, shared by the
// rules the call holds at once.
#include <cstdint>
#include <string>

namespace sv899 {

// Workspace bytes that one rule node costs once the factor rows exist: lam, wt, four wavenumber
// parts and twelve factor parts, plus the segment's node and weight.
constexpr std::uint64_t RULE_BYTES_PER_NODE = 16 + 16 + 4 * 8 + 12 * 8 + 2 * 8;

// Bytes the process could allocate now: MemAvailable, or less where a memory cgroup (v2
// memory.max, v1 memory.limit_in_bytes) of the process or of any ancestor leaves less room than
// its limit minus its working set (usage less inactive page cache, which the kernel reclaims
// before it kills). Every file is read under `root` ("" for the real system: root +
// "/proc/self/mountinfo" and so on); a file missing, unreadable or malformed takes its level's
// figure away and never throws.
std::uint64_t available_memory_bytes(const std::string& root = {});

// Largest node count of one rule when rules_at_once rules share half of available_bytes.
std::uint64_t rule_node_limit(std::uint64_t available_bytes, std::uint64_t rules_at_once);

}  // namespace sv899
