#include "columns/budget.h"

#include <fstream>
#include <string>

#include <unistd.h>

namespace sv899 {

namespace {

// A byte count from a cgroup file: false for "max" or anything unreadable.
bool read_bytes(const std::string& path, std::uint64_t& out) {
    std::ifstream f(path);
    std::string word;
    if (!(f >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(word);
    return true;
}

bool mem_available(std::uint64_t& out) {
    std::ifstream f("/proc/meminfo");
    std::string key;
    std::uint64_t kib;
    std::string unit;
    while (f >> key >> kib) {
        std::getline(f, unit);
        if (key == "MemAvailable:") {
            out = kib * 1024;
            return true;
        }
    }
    return false;
}

// The unified hierarchy's path of this process ("0::/a/b"), empty outside cgroup v2.
std::string cgroup_v2_path() {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return {};
}

}  // namespace

std::uint64_t available_memory_bytes() {
    std::uint64_t avail;
    if (!mem_available(avail)) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long page = sysconf(_SC_PAGE_SIZE);
        avail = pages > 0 && page > 0
                    ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                    : 0;
    }
    // Every level of the cgroup path may carry its own limit; the tightest one binds.
    std::string path = cgroup_v2_path();
    while (!path.empty()) {
        const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        std::uint64_t max, current;
        if (read_bytes(dir + "/memory.max", max) && read_bytes(dir + "/memory.current", current)) {
            const std::uint64_t room = max > current ? max - current : 0;
            if (room < avail) avail = room;
        }
        if (path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return avail;
}

std::uint64_t rule_node_limit(std::uint64_t available_bytes, std::uint64_t rules_at_once) {
    // Half: MemAvailable counts page cache that is costly to reclaim in full, the estimate moves
    // while the call runs, and the rest of the process (the result array, other threads'
    // calls) needs room too.
    return available_bytes / 2 / (rules_at_once > 0 ? rules_at_once : 1) / RULE_BYTES_PER_NODE;
}

}  // namespace sv899
