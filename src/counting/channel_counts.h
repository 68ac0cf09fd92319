// Range sums of several weights at once: for every subject of one set, the
// sums of per-subject weight vectors over the subjects it wins against and
// over those it loses to.
//
// The covariance of a Bradley-Terry-Davidson fit with continuous covariates
// needs, per subject a, sums such as sum_b y_ab x_b and, through a Chebyshev
// expansion of the pair kernels in the partner's linear predictor,
// sum_b y_ab l_j(eta_b) x_b (R/btd-count-continuous.R): many weights over the
// same ranges. The directions of the counting evaluator run with a vector of
// kChannelLanes doubles per point in place of one count, so that the
// subjects' runs and boxes serve a whole batch of weights.
//
// Sums are doubles in the fixed order of the sweeps (one thread), so the
// result does not depend on the thread count of the caller; a box's sum is a
// signed sum of prefix sums, whose rounding is of the order of the stratum's
// total weight times the unit roundoff.
#ifndef KORVAT_COUNTING_CHANNEL_COUNTS_H
#define KORVAT_COUNTING_CHANNEL_COUNTS_H

#include <cstdint>
#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {
namespace counting {

const int kChannelLanes = 8;
// Query subjects per direction (see channel_counts.inc).
const int kChannelChunk = 1 << 18;

// Per subject of A (rows of data) and weight c: won[a + c |A|] sums W[b, c]
// over the subjects b of B that a beats at any rule, lost[...] over those it
// loses to (both |A| x C, column-major, written in full). W is column-major,
// one row per row of data (rows outside B are not read), C columns. B may
// overlap A; the pair of a subject with itself is left out.
void count_channels(const Hierarchy& h, const double* data, int n, const std::vector<int32_t>& A,
                    const std::vector<int32_t>& B, const double* W, int C, double* won,
                    double* lost);

// Per subject a of A and rule k: won[a + k |A|] = sum_c W[a, c] sum_b W[b, c]
// over the subjects b of B that a beats at rule k (lost: that beat a there),
// both |A| x L, column-major. W's rows at the subjects of A are their own
// coefficients of the channels, those at B the points' weights: A and B must
// not share a row. The calibration of a fit by counting
// (R/calibration-count.R) contracts a Chebyshev basis of the partners' linear
// predictors with the kernel's values at the query's.
void count_channel_levels(const Hierarchy& h, const double* data, int n,
                          const std::vector<int32_t>& A, const std::vector<int32_t>& B,
                          const double* W, int C, double* won, double* lost);

}  // namespace counting
}  // namespace korvat

#endif
