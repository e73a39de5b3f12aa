#pragma once
// The two parallel loops of a column call: whole small columns, one per iteration, and the
// members of one prepared big column; and the split of the columns between them.
#include <complex>
#include <cstdint>
#include <exception>
#include <vector>

#include "columns/scratch.h"

namespace sv899 {

class CallRoom;
class RulePromise;

// Read-only one-dimensional view: element i at data + i*stride bytes.
template <class T>
struct View1 {
    const char* data;
    std::int64_t size;
    std::int64_t stride;
    T operator[](std::int64_t i) const {
        return *reinterpret_cast<const T*>(data + i * stride);
    }
};

// Everything one call shares with its loops; rows is the C-order (N, 6) result. offsets is the
// call's own checked copy (n_columns + 1 entries, 0 .. N, non-decreasing), never the caller's
// array, so a member index cannot leave the member arrays whatever the caller does meanwhile.
struct ColumnCall {
    double k_p;
    std::complex<double> k_p_complex;
    std::complex<double> k_m;
    double lam_mult;
    double detour;
    int p;
    int ng;
    const double* gx;
    const double* gw;
    View1<double> rho;
    const std::int64_t* offsets;
    View1<double> z;
    View1<double> zp;
    std::complex<double>* rows;
};

// Smallest z - zp of members first .. end-1, replaced only by a strictly smaller value.
double column_dmin(const ColumnCall& call, std::int64_t first, std::int64_t end);

// Column c's dmin, rule (within what `promise` allows) and factor rows into scratch: the one
// preparation of a column, whichever phase sums its members.
void prepare_column(const ColumnCall& call, std::int64_t c, RulePromise& promise,
                    Scratch& scratch);

// The non-empty columns in increasing order: small ones (at most unit_size = ceil(N / team_size)
// members, N = offsets[n_columns]) and big ones (more).
struct ColumnSplit {
    std::vector<std::int64_t> small_columns;
    std::vector<std::int64_t> big_columns;
};
ColumnSplit split_columns(const std::int64_t* offsets, std::int64_t n_columns, int team_size);

// One parallel region of team_size threads over small_columns (dynamic, chunk 1), each column
// with its own workspace, whose rule is one of rules_at_once in `room`. An exception inside an
// iteration (a workspace that cannot grow, a rule the room refuses) stays in the loop: the
// remaining iterations are skipped and the exception of the lowest failed position is returned,
// null when all columns were written.
std::exception_ptr column_loop(const ColumnCall& call, const std::vector<std::int64_t>& small_columns,
                               int team_size, CallRoom& room, std::uint64_t rules_at_once);

// One parallel region of team_size threads over members first .. end-1 (dynamic, chunk 32),
// all against the finished workspace of their big column. Cannot fail.
void member_loop(const ColumnCall& call, const Scratch& scratch, std::uint64_t node_count,
                 std::int64_t first_member, std::int64_t end_member, int team_size);

// A whole call whose arguments passed their checks, into call.rows: the small columns in one
// region, then each big column prepared on the calling thread and its members summed by the
// team. Its rules share the room of available_bytes (read when the call starts) left after the
// other calls' promises. Throws what a phase throws (RuleTooLarge, std::bad_alloc).
void run_columns(const ColumnCall& call, std::int64_t n_columns, int team_size,
                 std::uint64_t available_bytes);

}  // namespace sv899
