#pragma once
// The two parallel loops of a column call: whole small columns, one per iteration, and the
// members of one prepared big column.
#include <complex>
#include <cstdint>
#include <exception>
#include <vector>

#include "columns/scratch.h"

namespace sv899 {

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

// Everything one call shares with its loops; rows is the C-order (N, 6) result.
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
    View1<std::int64_t> offsets;
    View1<double> z;
    View1<double> zp;
    std::complex<double>* rows;
};

// Smallest z - zp of members first .. end-1, replaced only by a strictly smaller value.
double column_dmin(const ColumnCall& call, std::int64_t first, std::int64_t end);

// One parallel region of team_size threads over small_columns (dynamic, chunk 1), each column
// with its own workspace. An exception inside an iteration (a workspace that cannot grow, a rule
// beyond the memory budget) stays in the loop: the remaining iterations are skipped and the
// exception of the lowest failed position is returned, null when all columns were written.
std::exception_ptr column_loop(const ColumnCall& call, const std::vector<std::int64_t>& small_columns,
                               int team_size);

// One parallel region of team_size threads over members first .. end-1 (dynamic, chunk 32),
// all against the finished workspace of their big column. Cannot fail.
void member_loop(const ColumnCall& call, const Scratch& scratch, std::uint64_t node_count,
                 std::int64_t first_member, std::int64_t end_member, int team_size);

}  // namespace sv899
