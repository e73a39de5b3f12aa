#pragma once
// Memory a call may spend on column rules: what the process can really get now, shared by the
// rules the call holds at once.
#include <cstdint>

namespace sv899 {

// Workspace bytes that one rule node costs once the factor rows exist: lam, wt, four wavenumber
// parts and twelve factor parts, plus the segment's node and weight.
constexpr std::uint64_t RULE_BYTES_PER_NODE = 16 + 16 + 4 * 8 + 12 * 8 + 2 * 8;

// Bytes the process could allocate now: MemAvailable, or less where a cgroup v2 memory.max
// (of the process's cgroup or an ancestor) leaves less room than that.
std::uint64_t available_memory_bytes();

// Largest node count of one rule when rules_at_once rules share half of available_bytes.
std::uint64_t rule_node_limit(std::uint64_t available_bytes, std::uint64_t rules_at_once);

}  // namespace sv899
