// Calibration of model pair probabilities against observed outcomes, per level
// and per bin of the predicted half difference.
#include <Rcpp.h>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "../terms/btd_pair_terms.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// One record per block, so threads never add to the same cell.
struct BlockCalibration {
  std::vector<double> levels;  // L x 3, row-major: decided, observed, expected concordant
  std::vector<double> bins;    // nbins x 7, row-major
};

}  // namespace

// Compares what the pair model predicts from eta with what the hierarchy decides, for all pairs a
// < b. Blocks fill their own records in parallel, which are then summed into the two result
// matrices.
List cpp_stream_calib(List hierarchy, NumericMatrix data, NumericVector eta, double delta,
                      int nbins, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(eta.size(), std::max(n, 1), "eta", "one per row of data, and at least one");
  if (nbins < 1) stop("nbins must be at least 1 (got %d)", nbins);
  if (!(delta >= 0)) stop("delta must be a non-negative number");
  const double* values = data.begin();
  const double* e = eta.begin();

  // The check above asks for at least one eta even when data has no rows, since e[0] is read
  // regardless.
  double lo = e[0], hi = e[0];
  for (int s = 1; s < n; ++s) {
    if (e[s] < lo) lo = e[s];
    if (e[s] > hi) hi = e[s];
  }
  // Half the range of eta bounds every half difference, so the bins split -dmax to dmax evenly.
  // Eta from -1 to 3 with 4 bins gives dmax 2 and width 1; if all eta are equal, width 1 avoids a
  // division by zero.
  const double dmax = (hi - lo) * 0.5;
  const double width = dmax > 0 ? (dmax + dmax) / nbins : 1.0;
  const bool ties = delta > 0;
  const double log_delta = ties ? std::log(delta) : 0.0;

  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<BlockCalibration> rec(
      plan.n_blocks, BlockCalibration{std::vector<double>(3 * static_cast<size_t>(L), 0.0),
                                      std::vector<double>(7 * static_cast<size_t>(nbins), 0.0)});

  // The pass supplies each pair's outcome a run at a time; the sums below
  // still take the pairs one by one in pair order.
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, values, n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    double* lev = rec[t].levels.data();
    double* bins = rec[t].bins.data();
    int8_t outcome[korvat::kOutcomeRun];
    int32_t level[korvat::kOutcomeRun];
    for (int a = r0; a < r1; ++a) {
      for (int b0 = a + 1; b0 < n; b0 += korvat::kOutcomeRun) {
        const int cnt = std::min(korvat::kOutcomeRun, n - b0);
        kernels.decide_run(pass, a, b0, cnt, outcome, level);
        for (int i = 0; i < cnt; ++i) {
          const int b = b0 + i;
          const int g = outcome[i], k = level[i];
          const double f = (e[a] - e[b]) * 0.5;
          const double m = std::fabs(f);
          const korvat::PairProbabilities pr = korvat::pair_probabilities(f, ties, log_delta, delta);
          // Undecided pairs have level L and no row here; they enter the bins only.
          if (k < L) {
            double* row = lev + 3 * static_cast<int64_t>(k);
            row[0] += 1;
            // With practically equal eta neither subject is favoured, so observed and expected
            // both take one half.
            if (m <= 1e-12) {
              row[1] += 0.5;
              row[2] += 0.5;
            } else if (f > 0) {
              // Concordant means that the subject with the larger eta won. The expected share is
              // conditional on a decision: pA 0.5 and pB 0.3 give 0.5 / 0.8 = 0.625.
              row[1] += g == 1 ? 1.0 : 0.0;
              row[2] += pr.pA / (pr.pA + pr.pB);
            } else {
              row[1] += g == -1 ? 1.0 : 0.0;
              row[2] += pr.pB / (pr.pA + pr.pB);
            }
          }
          // A NaN position (non-finite eta) is clamped into the first bin.
          const double pos = std::floor((f + dmax) / width);
          // With dmax 2 and width 1, f = -0.5 falls in bin 1, while the top edge f = 2 gives
          // position 4 and is pulled back into bin 3.
          int j = 0;
          if (pos >= nbins) j = nbins - 1;
          else if (pos > 0) j = static_cast<int>(pos);
          double* bin = bins + 7 * static_cast<int64_t>(j);
          bin[0] += 1;
          if (g == 1) bin[1] += 1;
          else if (g == 0) bin[2] += 1;
          else bin[3] += 1;
          // Summed probabilities sit beside the observed counts in the same order, a wins, tie, b
          // wins, so both can be compared bin by bin.
          bin[4] += pr.pA;
          bin[5] += pr.pT;
          bin[6] += pr.pB;
        }
      }
    }
  });

  NumericMatrix by_level(L, 3), fine(nbins, 7);
  // Adding in block order keeps the rounding of the sums independent of which thread finished
  // first.
  for (int t = 0; t < plan.n_blocks; ++t) {
    for (int k = 0; k < L; ++k)
      for (int c = 0; c < 3; ++c) by_level(k, c) += rec[t].levels[3 * k + c];
    for (int j = 0; j < nbins; ++j)
      for (int c = 0; c < 7; ++c) fine(j, c) += rec[t].bins[7 * static_cast<int64_t>(j) + c];
  }
  return List::create(Named("by_level") = by_level, Named("fine") = fine, Named("dmax") = dmax,
                      Named("width") = width);
}
