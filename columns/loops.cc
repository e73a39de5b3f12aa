#include "columns/loops.h"

#include <atomic>
#include <exception>

#include "columns/budget.h"
#include "columns/factors.h"
#include "columns/member.h"
#include "columns/rule.h"

namespace sv899 {

double column_dmin(const ColumnCall& call, std::int64_t first, std::int64_t end) {
    double dmin = call.z[first] - call.zp[first];
    for (std::int64_t m = first + 1; m < end; ++m) {
        const double d = call.z[m] - call.zp[m];
        if (d < dmin) dmin = d;
    }
    return dmin;
}

void prepare_column(const ColumnCall& call, std::int64_t c, RulePromise& promise,
                    Scratch& scratch) {
    const double dmin = column_dmin(call, call.offsets[c], call.offsets[c + 1]);
    column_rule(call.rho[c], call.k_p, call.k_m, dmin, call.lam_mult, call.p, call.detour,
                call.gx, call.gw, call.ng, scratch, promise.node_limit(), &promise);
    column_factors(call.k_p_complex, call.k_m, scratch);
}

ColumnSplit split_columns(const std::int64_t* offsets, std::int64_t n_columns, int team_size) {
    const std::int64_t n = offsets[n_columns];
    const std::int64_t unit_size = (n + team_size - 1) / team_size;
    ColumnSplit split;
    for (std::int64_t c = 0; c < n_columns; ++c) {
        const std::int64_t size = offsets[c + 1] - offsets[c];
        if (size == 0) continue;
        (size > unit_size ? split.big_columns : split.small_columns).push_back(c);
    }
    return split;
}

namespace {

// The C++ runtime keeps a thread's exception state in thread-local storage that glibc allocates
// on first use, aborting the process when it cannot. Touching it as a worker enters the loop,
// while memory is still there, lets the worker catch an allocation failure later. (The asm
// keeps the call: GCC drops an unused pure call, and a volatile local inside the region too.)
inline void touch_exception_state() {
    const int n = std::uncaught_exceptions();
    asm volatile("" : : "r"(n));
}

void evaluate_small_column(const ColumnCall& call, std::int64_t c, CallRoom& room,
                           std::uint64_t rules_at_once) {
    RulePromise promise(room, rules_at_once);
    Scratch scratch;
    prepare_column(call, c, promise, scratch);
    const std::uint64_t node_count = scratch.lam.size();
    for (std::int64_t m = call.offsets[c]; m < call.offsets[c + 1]; ++m)
        column_member(scratch, node_count, call.z[m], call.zp[m], call.rows + 6 * m);
}

}  // namespace

std::exception_ptr column_loop(const ColumnCall& call, const std::vector<std::int64_t>& small_columns,
                               int team_size, CallRoom& room, std::uint64_t rules_at_once) {
    const std::int64_t count = static_cast<std::int64_t>(small_columns.size());
    // One slot per position, written only by the iteration of that position.
    std::vector<std::exception_ptr> errors(small_columns.size());
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team_size)
    {
        touch_exception_state();
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t i = 0; i < count; ++i) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                evaluate_small_column(call, small_columns[i], room, rules_at_once);
            } catch (...) {
                errors[i] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (failed.load(std::memory_order_relaxed))
        for (const auto& e : errors)
            if (e) return e;
    return nullptr;
}

void member_loop(const ColumnCall& call, const Scratch& scratch, std::uint64_t node_count,
                 std::int64_t first_member, std::int64_t end_member, int team_size) {
#pragma omp parallel num_threads(team_size)
    {
#pragma omp for schedule(dynamic, 32) nowait
        for (std::int64_t m = first_member; m < end_member; ++m)
            column_member(scratch, node_count, call.z[m], call.zp[m], call.rows + 6 * m);
    }
}

void run_columns(const ColumnCall& call, std::int64_t n_columns, int team_size,
                 std::uint64_t available_bytes) {
    const ColumnSplit split = split_columns(call.offsets, n_columns, team_size);
    CallRoom room(available_bytes);
    // Rules held at once: one per worker in the small-column loop (no more than there are small
    // columns), then one big column's at a time.
    const std::uint64_t small_at_once =
        split.small_columns.size() < static_cast<std::size_t>(team_size)
            ? split.small_columns.size()
            : static_cast<std::size_t>(team_size);
    if (std::exception_ptr e = column_loop(call, split.small_columns, team_size, room, small_at_once))
        std::rethrow_exception(e);
    for (const std::int64_t c : split.big_columns) {
        RulePromise promise(room, 1);
        Scratch scratch;
        prepare_column(call, c, promise, scratch);
        member_loop(call, scratch, scratch.lam.size(), call.offsets[c], call.offsets[c + 1],
                    team_size);
    }
}

}  // namespace sv899
