#include "columns/budget.h"

#include "columns/rule.h"
#include "contour/text_lines.h"

#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace sv899 {

namespace {

using u64 = std::uint64_t;
using Ledger = seamfield_process::RuleLedger;

// "max" of cgroup v2; also what v1's huge "unlimited" figure amounts to.
constexpr u64 NO_LIMIT = std::numeric_limits<u64>::max();

std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A plain decimal count; false for anything else, overflow included.
bool parse_u64(std::string_view s, u64& out) {
    if (s.empty()) return false;
    u64 v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        const u64 d = static_cast<u64>(c - '0');
        if (v > (NO_LIMIT - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// A file holding one figure (memory.max, memory.current, ...); "max" reads as NO_LIMIT where
// `max_allowed`. False when missing, unreadable or anything but one such line.
bool read_figure(const std::string& path, bool max_allowed, u64& out) {
    sv_contour::TextLines f(path.c_str());
    std::string_view line, extra;
    if (!f.next(line) || f.next(extra)) return false;
    line = trim(line);
    if (max_allowed && line == "max") {
        out = NO_LIMIT;
        return true;
    }
    return parse_u64(line, out);
}

bool mem_available(const std::string& root, u64& out) {
    constexpr std::string_view key = "MemAvailable:";
    sv_contour::TextLines f((root + "/proc/meminfo").c_str());
    std::string_view line;
    while (f.next(line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        const std::string_view rest = trim(line.substr(key.size()));
        const std::size_t space = rest.find(' ');
        u64 kib;
        if (space == std::string_view::npos || trim(rest.substr(space)) != "kB" ||
            !parse_u64(rest.substr(0, space), kib) || kib > NO_LIMIT / 1024)
            return false;
        out = kib * 1024;
        return true;
    }
    return false;
}

// The files of one memory controller's level and the memory.stat keys of its file cache: the
// two LRU lists, and the pages on them the kernel cannot drop without unmapping or writing them.
struct Controller {
    const char* limit;
    const char* usage;
    std::string_view active, inactive, mapped, dirty, writeback;
};
constexpr Controller V2{"/memory.max", "/memory.current", "active_file", "inactive_file",
                        "file_mapped", "file_dirty", "file_writeback"};
constexpr Controller V1{"/memory.limit_in_bytes", "/memory.usage_in_bytes", "total_active_file",
                        "total_inactive_file", "total_mapped_file", "total_dirty",
                        "total_writeback"};

// File cache the kernel reclaims before it kills: both file lists less the mapped, dirty and
// writeback pages among them. A list whose key is missing or malformed holds nothing here; when
// one of the pinned figures cannot be read, no cache counts.
u64 reclaimable_cache(const std::string& path, const Controller& c) {
    std::optional<u64> figure[5];
    const std::string_view keys[5] = {c.active, c.inactive, c.mapped, c.dirty, c.writeback};
    sv_contour::TextLines f(path.c_str());
    std::string_view line;
    while (f.next(line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        for (int k = 0; k < 5; ++k) {
            u64 v;
            if (!figure[k] && line.substr(0, space) == keys[k] &&
                parse_u64(trim(line.substr(space + 1)), v))
                figure[k] = v;
        }
    }
    if (!figure[2] || !figure[3] || !figure[4]) return 0;
    // each figure is below 2**64, so none of these sums can wrap in 128 bits
    const unsigned __int128 lists =
        static_cast<unsigned __int128>(figure[0].value_or(0)) + figure[1].value_or(0);
    const unsigned __int128 pinned =
        static_cast<unsigned __int128>(*figure[2]) + *figure[3] + *figure[4];
    if (lists <= pinned) return 0;
    return lists - pinned > NO_LIMIT ? NO_LIMIT : static_cast<u64>(lists - pinned);
}

// Room under the limit of the level at `dir`: the limit less the working set (usage less the
// reclaimable file cache). False where the level has no limit or its limit cannot be read; a
// level whose usage cannot be read still has no more room than its limit, and without a readable
// memory.stat the usage counts whole.
bool level_room(const std::string& dir, const Controller& c, u64& room) {
    u64 limit, usage;
    if (!read_figure(dir + c.limit, true, limit) || limit == NO_LIMIT) return false;
    if (!read_figure(dir + c.usage, false, usage)) {
        room = limit;
        return true;
    }
    const u64 cache = reclaimable_cache(dir + "/memory.stat", c);
    const u64 working = cache < usage ? usage - cache : 0;
    room = limit > working ? limit - working : 0;
    return true;
}

// Lowers avail to the tightest room from `dir` up to its first base_len characters (the
// mount's root); dir is used up.
void walk(std::string& dir, std::size_t base_len, const Controller& c, u64& avail) {
    for (;;) {
        u64 room;
        if (level_room(dir, c, room) && room < avail) avail = room;
        if (dir.size() <= base_len) return;
        dir.resize(dir.rfind('/'));
    }
}

// A mountinfo path with its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                                     (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool has_token(std::string_view list, std::string_view token) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == token) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The part of cgroup `path` below a mount whose root is `mount_root` ("" for the mount's own
// level), or false where the path does not lie under it ("/.." outside a cgroup namespace).
bool below(std::string_view path, std::string_view mount_root, std::string_view& rel) {
    if (path.empty() || path[0] != '/') return false;
    for (std::string_view rest = path; !rest.empty();) {
        rest.remove_prefix(1);  // the slash
        const std::size_t next = rest.find('/');
        if (rest.substr(0, next) == "..") return false;
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    while (!mount_root.empty() && mount_root.back() == '/') mount_root.remove_suffix(1);
    if (path.compare(0, mount_root.size(), mount_root) != 0 ||
        (path.size() > mount_root.size() && path[mount_root.size()] != '/'))
        return false;
    rel = path.substr(mount_root.size());
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    return true;
}

// One mountinfo line's root, mount point, file system type and super options.
struct Mount {
    std::string_view root, point, fstype, options;
};

bool parse_mount(std::string_view line, Mount& m) {
    // id parent major:minor root point options [optional...] - fstype source super-options
    int field = 0, after_dash = -1;
    for (std::size_t at = 0; at <= line.size(); ++field) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(at, end - at);
        at = end + 1;
        if (after_dash < 0) {
            if (field == 3) m.root = word;
            else if (field == 4) m.point = word;
            else if (field >= 6 && word == "-") after_dash = 0;
        } else if (after_dash == 0) {
            m.fstype = word;
            after_dash = 1;
        } else if (after_dash == 1) {
            after_dash = 2;
        } else {
            m.options = word;
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint64_t available_memory_bytes(const std::string& root) {
    u64 avail;
    if (!mem_available(root, avail)) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long page = sysconf(_SC_PAGE_SIZE);
        avail = pages > 0 && page > 0 ? static_cast<u64>(pages) * static_cast<u64>(page) : 0;
    }

    // This process's cgroup in the unified hierarchy ("0::/a/b") and in v1's memory hierarchy
    // ("4:memory:/a/b").
    std::optional<std::string> v2_path, v1_path;
    {
        sv_contour::TextLines f((root + "/proc/self/cgroup").c_str());
        std::string_view line;
        while (f.next(line)) {
            const std::size_t c1 = line.find(':');
            const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            if (c2 == std::string_view::npos) continue;
            const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
            if (line.substr(0, c1) == "0" && controllers.empty())
                v2_path.emplace(line.substr(c2 + 1));
            else if (has_token(controllers, "memory"))
                v1_path.emplace(line.substr(c2 + 1));
        }
    }
    if (!v2_path && !v1_path) return avail;

    // Every mount of either hierarchy; the walk stops at the mount's root, the highest level the
    // process can see. On hybrid hosts the unified one usually carries no memory files.
    sv_contour::TextLines f((root + "/proc/self/mountinfo").c_str());
    std::string_view line;
    while (f.next(line)) {
        Mount m;
        if (!parse_mount(line, m)) continue;
        const std::optional<std::string>* path = nullptr;
        const Controller* c = nullptr;
        if (m.fstype == "cgroup2") {
            path = &v2_path;
            c = &V2;
        } else if (m.fstype == "cgroup" && has_token(m.options, "memory")) {
            path = &v1_path;
            c = &V1;
        }
        std::string_view rel;
        if (!path || !*path || !below(**path, unescape(m.root), rel)) continue;
        std::string dir = root + unescape(m.point);
        const std::size_t base_len = dir.size();
        walk(dir.append(rel), base_len, *c, avail);
    }
    return avail;
}

std::uint64_t rule_node_limit(std::uint64_t available_bytes, std::uint64_t rules_at_once) {
    // Half: MemAvailable counts page cache that is costly to reclaim in full, the estimate moves
    // while the call runs, and the rest of the process (the result array, other threads'
    // calls) needs room too.
    return available_bytes / 2 / (rules_at_once > 0 ? rules_at_once : 1) / RULE_BYTES_PER_NODE;
}

std::uint64_t CallRoom::room_left(std::uint64_t total) const {
    // own_ is in the ledger total, so the difference is what the other calls have promised
    const u64 others = total - own_;
    return available_ > others ? available_ - others : 0;
}

std::uint64_t CallRoom::node_limit(std::uint64_t rules_at_once) {
    const std::lock_guard<std::mutex> hold(lock_);
    return rule_node_limit(room_left(Ledger::promised.load(std::memory_order_acquire)),
                           rules_at_once);
}

void CallRoom::promise(std::uint64_t nodes, std::uint64_t rules_at_once) {
    const std::lock_guard<std::mutex> hold(lock_);
    u64 total = Ledger::promised.load(std::memory_order_acquire);
    u64 bytes;
    do {
        // within the rule's share of the room left, and all promises within what is available
        if (nodes > rule_node_limit(room_left(total), rules_at_once)) throw RuleTooLarge();
        bytes = nodes * RULE_BYTES_PER_NODE;  // at most half the room left
        if (bytes > available_ || total > available_ - bytes) throw RuleTooLarge();
    } while (!Ledger::promised.compare_exchange_weak(total, total + bytes,
                                                      std::memory_order_acq_rel));
    own_ += bytes;
}

void CallRoom::give_back(std::uint64_t nodes) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    const u64 bytes = nodes * RULE_BYTES_PER_NODE;
    own_ -= bytes;
    Ledger::promised.fetch_sub(bytes, std::memory_order_acq_rel);
}

}  // namespace sv899
