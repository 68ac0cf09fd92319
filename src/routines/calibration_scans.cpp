// Calibration of model pair probabilities against observed outcomes over all
// pairs, per level and per bin of the predicted half difference: the
// calibration gather of the driver over the all-pairs plan.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>

#include "checks.h"
#include "../terms/btd_pair_terms.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace korvat {

// Adds the pairs (a, b) with a in [r0, r1) and b > a to r without clearing it, so r must arrive
// zeroed or hold sums to extend.
void CalibrationGather::fill(int r0, int r1, CalibrationRecord& r) const {
  const bool ties = delta > 0;
  double* lev = r.levels.data();
  double* bins = r.bins.data();
  int8_t outcome[kOutcomeRun];
  int32_t level[kOutcomeRun];
  for (int a = r0; a < r1; ++a) {
    for (int b0 = a + 1; b0 < n; b0 += kOutcomeRun) {
      const int cnt = std::min(kOutcomeRun, n - b0);
      s.kernels->decide_run(*s.pass, a, b0, cnt, outcome, level);
      for (int i = 0; i < cnt; ++i) {
        const int b = b0 + i;
        const int g = outcome[i], k = level[i];
        const double f = (eta[a] - eta[b]) * 0.5;
        const double m = std::fabs(f);
        const PairProbabilities pr = pair_probabilities(f, ties, log_delta, delta);
        // Only a pair whose level is below L enters a level row; the bins further down take every
        // pair, ties included.
        if (k < L) {
          double* row = lev + 3 * static_cast<int64_t>(k);
          row[0] += 1;
          // With no favourite to agree with, the pair counts half observed and half expected, so
          // row order cannot tilt the share.
          if (m <= 1e-12) {
            row[1] += 0.5;
            row[2] += 0.5;
          } else if (f > 0) {
            row[1] += g == 1 ? 1.0 : 0.0;
            // Dividing by pA + pB leaves the tie probability out, because this row holds decided
            // pairs only.
            row[2] += pr.pA / (pr.pA + pr.pB);
          } else {
            // Here b has the larger predictor, so a loss for a is the concordant outcome.
            row[1] += g == -1 ? 1.0 : 0.0;
            row[2] += pr.pB / (pr.pA + pr.pB);
          }
        }
        // A NaN position (non-finite eta) is clamped into the first bin.
        const double pos = std::floor((f + dmax) / width);
        int j = 0;
        // The largest f, dmax, lands one past the end: with dmax 2 and 4 bins the width is 1, f =
        // 2 gives position 4 and goes into bin 3, while f = 0.5 gives bin 2.
        if (pos >= nbins) j = nbins - 1;
        else if (pos > 0) j = static_cast<int>(pos);
        double* bin = bins + 7 * static_cast<int64_t>(j);
        bin[0] += 1;
        if (g == 1) bin[1] += 1;
        else if (g == 0) bin[2] += 1;
        else bin[3] += 1;
        bin[4] += pr.pA;
        bin[5] += pr.pT;
        bin[6] += pr.pB;
      }
    }
  }
}

}  // namespace korvat

List cpp_stream_calib(List hierarchy, NumericMatrix data, NumericVector eta, double delta,
                      int nbins, int blocks, int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
  const int n = s.n();
  const int L = s.levels();
  // At least one element is required even without rows, since e[0] is read below.
  korvat::check_min_length(eta.size(), std::max(n, 1), "eta", "one per row of data, and at least one");
  if (nbins < 1) stop("nbins must be at least 1 (got %d)", nbins);
  // Written as a negation so that NaN is refused too.
  if (!(delta >= 0)) stop("delta must be a non-negative number");
  const double* e = eta.begin();
  double lo = e[0], hi = e[0];
  for (int i = 1; i < n; ++i) {
    if (e[i] < lo) lo = e[i];
    if (e[i] > hi) hi = e[i];
  }
  // Half the range of eta bounds |f|, itself half a difference: eta from -1 to 3 gives dmax 2.
  const double dmax = (hi - lo) * 0.5;
  // Equal predictors give dmax 0; a width of 1 then avoids dividing by zero, and every pair falls
  // into bin 0.
  const double width = dmax > 0 ? (dmax + dmax) / nbins : 1.0;
  const korvat::CalibrationGather gather{s.pairs(), L, n, e, delta,
                                         delta > 0 ? std::log(delta) : 0.0, dmax, width, nbins};
  NumericMatrix by_level(L, 3), fine(nbins, 7);
  korvat::scan_pairs(
      korvat::all_pair_blocks(n, blocks, threads), gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::CalibrationRecord& r, int) { gather.fill(r0, r1, r); },
      [&](int, const korvat::CalibrationRecord& r) {
        // Records are row-major and R matrices column-major, so cells are added by index.
        for (int k = 0; k < L; ++k)
          for (int c = 0; c < 3; ++c) by_level(k, c) += r.levels[3 * k + c];
        for (int j = 0; j < nbins; ++j)
          for (int c = 0; c < 7; ++c) fine(j, c) += r.bins[7 * static_cast<int64_t>(j) + c];
      });
  return List::create(Named("by_level") = by_level, Named("fine") = fine, Named("dmax") = dmax,
                      Named("width") = width);
}
