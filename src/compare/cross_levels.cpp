// The pairs across two groups, every level in one visit: for each subject,
// the weight it won and lost at each level and the weight tied after the
// last, against the other group of its stratum. Only the n1 x n2 pairs
// across the groups are visited, never the pairs within a group, and the
// per-level table, the cumulative statistics and their U-statistic
// projections all follow from these per-subject sums.
//
// Rows of `data` come stratum by stratum, one group of the stratum first:
// stratum s holds rows start_s .. end_s - 1, its first group start_s ..
// mid_s - 1, with start_1 = 0 and start_s = end_{s-1}; `bounds` lists mid_1,
// end_1, mid_2, end_2, ... (0-based). A subject of the first group is the
// first subject of each of its pairs (with the reference group first, as in
// the all-pairs scans, Kaplan-Meier scores are those of the all-pairs
// routines); its row's sums stay in registers, while the second group's are
// added to a table per block, so the caller puts the larger group first when
// the order does not matter.
//
// Per-subject weights (whole numbers for a bootstrap resample: how often the
// subject was drawn) make each pair count with the product of its subjects'
// weights, and are the case weights of the Kaplan-Meier curves: the sums of a
// resample, curves estimated again on it, without rebuilding the cohort.
#include <Rcpp.h>

#include <algorithm>
#include <string>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "km_flags.h"
#include "km_pass.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Row subjects, their column ranges, and blocks of near-equal pair counts.
struct CrossRows {
  std::vector<int32_t> row, lo, hi;
  std::vector<int64_t> cstart;  // position of lo in the table of second-group subjects
  int64_t n_cols = 0;           // second-group subjects
  std::vector<int> cut;  // block boundaries in the row list
  double pairs = 0.0;
};

CrossRows cross_rows_of(const IntegerVector& bounds, int n, int blocks) {
  if (bounds.size() % 2 != 0)
    stop("bounds must hold pairs (end of the reference group, end of the stratum)");
  CrossRows c;
  int start = 0;
  for (R_xlen_t s = 0; s < bounds.size(); s += 2) {
    const int mid = bounds[s], end = bounds[s + 1];
    if (mid == NA_INTEGER || end == NA_INTEGER || mid < start || end < mid || end > n)
      stop("bounds must ascend from 0 to the number of rows of data (%d); stratum %d does not",
           n, static_cast<int>(s / 2 + 1));
    for (int a = start; a < mid; ++a) {
      c.row.push_back(a);
      c.lo.push_back(mid);
      c.hi.push_back(end);
      c.cstart.push_back(c.n_cols);
    }
    c.n_cols += end - mid;
    c.pairs += static_cast<double>(mid - start) * (end - mid);
    start = end;
  }
  if (start != n) stop("bounds must end at the number of rows of data (%d), not %d", n, start);
  if (blocks < 1) stop("blocks must be at least 1");
  const int m = static_cast<int>(c.row.size());
  c.cut.push_back(0);
  double cum = 0.0;
  int64_t k = 1;
  for (int i = 0; i < m; ++i) {
    cum += static_cast<double>(c.hi[i] - c.lo[i]);
    while (k < blocks && cum >= c.pairs * static_cast<double>(k) / blocks) {
      if (c.cut.back() < i + 1) c.cut.push_back(i + 1);
      ++k;
    }
  }
  if (c.cut.back() != m) c.cut.push_back(m);
  return c;
}

int curve_count(const IntegerVector& curve, int n) {
  korvat::check_min_length(curve.size(), n, "curve", "one per row of data");
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    if (c < 0 || c >= 64)
      stop("curve must hold curve numbers between 0 and 63 (element %d is %s)", s + 1,
           c == NA_INTEGER ? std::string("NA") : std::to_string(c));
    G = std::max(G, c + 1);
  }
  return G;
}

}  // namespace

List cpp_cross_levels(List hierarchy, NumericMatrix data, IntegerVector bounds,
                      NumericVector weight, IntegerVector curve, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  const CrossRows cr = cross_rows_of(bounds, n, blocks);
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  std::vector<double> wt(static_cast<size_t>(col), 0.0);
  if (weight.size() == 0) {
    std::fill(wt.begin(), wt.begin() + n, 1.0);
  } else {
    korvat::check_min_length(weight.size(), n, "weight", "one per row of data (or none)");
    for (int s = 0; s < n; ++s) {
      if (!(weight[s] >= 0.0) || !std::isfinite(weight[s]))
        stop("weight must hold finite weights of 0 or more (element %d is not)", s + 1);
      wt[s] = weight[s];
    }
  }
  const std::vector<int> km_flags = korvat::read_km_flags(hierarchy);
  const bool km = korvat::any_km(km_flags);
  korvat::KmTables tables;
  if (km) tables = korvat::build_km_tables(h, km_flags, data.begin(), n, curve.begin(),
                                           curve_count(curve, n), wt.data());
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  korvat::KmPlan km_pass;
  if (km) km_pass = korvat::make_km_plan(h, tables, data.begin(), n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  const int64_t cc = cr.n_cols + korvat::kOutcomePad;
  const korvat::CrossLevelTask task{wt.data(),      cr.row.data(), cr.lo.data(), cr.hi.data(),
                                    cr.cstart.data(), col,          cc};

  // Row subjects' sums go straight to their own cells (each row lies in one
  // block); column subjects' sums go to one table per block in flight, added
  // in block order after each wave, so they never depend on the threads.
  // A wave holds as many blocks as fit in kWaveBytes (at least one per
  // thread): each wave is a parallel region whose end waits for every
  // thread, which on a loaded machine costs more than the blocks themselves.
  const int R = 2 * L + 3, C = 2 * L + 1;
  std::vector<double> rows(static_cast<size_t>(R) * col, 0.0), cols(static_cast<size_t>(C) * cc, 0.0);
  const korvat::ScanPlan plan(cr.cut, threads, cr.pairs);
  const double kWaveBytes = 64.0 * 1024 * 1024;
  const double table_bytes = 8.0 * C * static_cast<double>(cc);
  const int wave = std::max(std::max(plan.team, 1),
                            static_cast<int>(std::min<double>(plan.n_blocks, kWaveBytes / table_bytes)));
  std::vector<std::vector<double> > rec(std::min(wave, std::max(plan.n_blocks, 1)));
  for (int t0 = 0; t0 < plan.n_blocks; t0 += wave) {
    const int t1 = std::min(t0 + wave, plan.n_blocks);
    for (int i = 0; i < t1 - t0; ++i) rec[i].assign(static_cast<size_t>(C) * cc, 0.0);
    korvat::run_block_range(plan, t0, t1, [&](int t, int i0, int i1) {
      if (km)
        kernels.km_cross_level_rows(pass, km_pass, task, i0, i1, rows.data(), rec[t - t0].data());
      else
        kernels.cross_level_rows(pass, task, i0, i1, rows.data(), rec[t - t0].data());
    });
    for (int i = 0; i < t1 - t0; ++i)
      for (size_t x = 0; x < cols.size(); ++x) cols[x] += rec[i][x];
  }

  // Every subject's sums at its own row: the first group's from the row
  // table, the second group's from the column table.
  NumericMatrix wins(n, L), losses(n, L);
  NumericVector ties(n);
  for (int s = 0; s < n; ++s) {
    for (int k = 0; k < L; ++k) {
      wins[s + static_cast<int64_t>(k) * n] = rows[s + k * col];
      losses[s + static_cast<int64_t>(k) * n] = rows[s + (L + k) * col];
    }
    ties[s] = rows[s + 2 * L * col];
  }
  int64_t at = 0;
  for (R_xlen_t s = 0; s < bounds.size(); s += 2) {
    for (int b = bounds[s]; b < bounds[s + 1]; ++b, ++at) {
      for (int k = 0; k < L; ++k) {
        wins[b + static_cast<int64_t>(k) * n] = cols[at + k * cc];
        losses[b + static_cast<int64_t>(k) * n] = cols[at + (L + k) * cc];
      }
      ties[b] = cols[at + 2 * L * cc];
    }
  }
  double uninf = 0.0, cens_tie = 0.0;
  for (int32_t a : cr.row) {
    uninf += wt[a] * rows[a + (2 * L + 1) * col];
    cens_tie += wt[a] * rows[a + (2 * L + 2) * col];
  }
  return List::create(Named("wins") = wins, Named("losses") = losses, Named("ties") = ties,
                      Named("uninf") = uninf, Named("cens_tie") = cens_tie,
                      Named("n_pairs") = cr.pairs);
}
