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
#include <limits>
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
// The sums of a fit's score and own-pair terms over a worker's channels,
// contracted per chunk of query subjects (R/btd-count-continuous.R), so that
// no |A| x lanes range sums are held. Channel c's weight for subject b of A
// (at position i) is the Lagrange basis function j[c] of the Chebyshev points
// t (barycentric weights lam, denominator den[i] = sum_j lam_j / (e_i - t_j),
// infinite on a point) at the linear predictor e[i], times G[i, g[c]]. Per
// subject a and channel, with won and lost its range sums, y = won - lost and
// m, pT the kernels of (e[a] - t[j]) / 2:
//   won, lost and m y into the channel's column slot[c] of sums won0, lost0
//   and sy; where the column is tie_slot, also m (won + lost), pT y and
//   pT (won + lost) into sd, sp and sdp.
// Each lane batch's sums (channels up to a batch_end) start at zero and are
// added into the totals when the batch ends, channel by channel in the
// order given: the order of the sums done in R per batch, so every bit is
// theirs. The channels are counted `lanes` at a time (8 or 16).
struct ScoreChannels {
  const double* e = nullptr;    // |A|
  const double* den = nullptr;  // |A|
  const double* G = nullptr;    // |A| x ng, column-major
  const double* t = nullptr;    // r points
  const double* lam = nullptr;  // r
  int r = 1;
  std::vector<int> j, g, slot;  // per channel, 0-based
  std::vector<char> batch_end;  // per channel
  int k = 0;                    // columns of won0, lost0 and sy
  int tie_slot = -1;            // -1: no tie sums
  bool use_delta = false;
  double log_delta = 0.0;
  int lanes = kChannelLanes;
};
// won0, lost0, sy: k columns of |A| each; sd, sp, sdp: |A| (tie_slot >= 0)
// or null. All written in full. Query subjects are taken in chunks of kChannelChunk (or
// fewer: KORVAT_COUNTING_CHUNK).
void count_channel_scores(const Hierarchy& h, const double* data, int n,
                          const std::vector<int32_t>& A, const ScoreChannels& in,
                          double* const* won0, double* const* lost0, double* const* sy, double* sd,
                          double* sp, double* sdp);

// The eta-only sums of the same expansion, per subject a of A (position i):
// with mom_jg = sum_b l_j(e_b) G[b, g] (summed in long double in the order
// of A, as R's colSums() sums) and m, pT the kernels of (e[i] - t[j]) / 2,
//   em[i, g] = sum_j m mom_jg,  em2[i, g] = sum_j m^2 mom_jg,
//   ep[i] = sum_j pT mom_j1,  ep2[i] = sum_j pT^2 mom_j1,  emp[i] = sum_j m pT mom_j1
// (the three last only where ep is not null), added over j in order. Only
// e, den, G, t, lam, r, use_delta and log_delta of `in` are read. em, em2:
// ng columns of |A| each.
void channel_eta_sums(const ScoreChannels& in, int na, int ng, double* const* em,
                      double* const* em2, double* ep, double* ep2, double* emp);

}  // namespace counting
}  // namespace korvat

#endif
