#pragma once
// Memory a call may spend on column rules: what the process can really get now, less what the
// other calls in flight have promised for their rules, shared by the rules the call holds at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The rule bytes promised to the column calls in flight in this process: one record for every
// build of the module loaded (a default-visibility inline variable is a GNU unique symbol, which
// the dynamic linker binds to a single definition across the RTLD_LOCAL loads of extension
// modules; both builds come from these sources, so they agree on its layout).
namespace seamfield_process {

struct [[gnu::visibility("default")]] RuleLedger {
    static inline std::atomic<std::uint64_t> promised{0};
};

}  // namespace seamfield_process

namespace sv899 {

// Workspace bytes that one rule node costs once the factor rows exist: lam, wt, four wavenumber
// parts and twelve factor parts, plus the segment's node and weight.
constexpr std::uint64_t RULE_BYTES_PER_NODE = 16 + 16 + 4 * 8 + 12 * 8 + 2 * 8;

// Bytes the process could allocate now: MemAvailable, or less where a memory cgroup (v2
// memory.max, v1 memory.limit_in_bytes) of the process or of any ancestor leaves less room than
// its limit minus its working set: usage less the file cache the kernel reclaims before it kills
// (both file lists less their mapped, dirty and writeback pages). Every file is read under `root` ("" for the real system: root +
// "/proc/self/mountinfo" and so on); a limit missing, unreadable or malformed takes its level's
// figure away, a usage so leaves the limit as the level's room, and nothing throws.
std::uint64_t available_memory_bytes(const std::string& root = {});

// Largest node count of one rule when rules_at_once rules share half of available_bytes.
std::uint64_t rule_node_limit(std::uint64_t available_bytes, std::uint64_t rules_at_once);

// The room of one column call: the bytes available when it started, less what the other calls in
// flight have promised. Each rule is promised before it grows (RulePromise) and given back when
// it goes, so calls running at once never count the same room twice. A promise counted again once
// its pages show in the kernel's figures errs on the safe side.
class CallRoom {
public:
    explicit CallRoom(std::uint64_t available_bytes) : available_(available_bytes) {}
    CallRoom(const CallRoom&) = delete;
    CallRoom& operator=(const CallRoom&) = delete;

    // Node limit of one of rules_at_once rules from the room left now.
    std::uint64_t node_limit(std::uint64_t rules_at_once);
    // Promises the bytes of `nodes` nodes of one of rules_at_once rules; throws RuleTooLarge when
    // they pass that rule's limit now, or would take all promises past the bytes available.
    void promise(std::uint64_t nodes, std::uint64_t rules_at_once);
    void give_back(std::uint64_t nodes) noexcept;

private:
    // Available less the others' share of the ledger total `total`, with lock_ held.
    std::uint64_t room_left(std::uint64_t total) const;

    const std::uint64_t available_;
    std::mutex lock_;          // orders this call's promises against its own count
    std::uint64_t own_ = 0;    // bytes this call has promised, all in the ledger too
};

// One rule's promise, given back when it goes out of scope (declare it before the rule's
// workspace, so the memory goes first).
class RulePromise {
public:
    RulePromise(CallRoom& room, std::uint64_t rules_at_once)
        : room_(room), rules_at_once_(rules_at_once) {}
    ~RulePromise() {
        if (nodes_ > 0) room_.give_back(nodes_);
    }
    RulePromise(const RulePromise&) = delete;
    RulePromise& operator=(const RulePromise&) = delete;

    std::uint64_t node_limit() { return room_.node_limit(rules_at_once_); }
    // Promises the rule's node count once it is known (once per promise); throws RuleTooLarge.
    void take(std::uint64_t nodes) {
        room_.promise(nodes, rules_at_once_);
        nodes_ = nodes;
    }

private:
    CallRoom& room_;
    const std::uint64_t rules_at_once_;
    std::uint64_t nodes_ = 0;
};

// In a forked child: no call is in flight there (only the forking thread lives on, and no call
// forks), so nothing is promised.
inline void forget_promises_in_child() noexcept {
    seamfield_process::RuleLedger::promised.store(0, std::memory_order_relaxed);
}

}  // namespace sv899
