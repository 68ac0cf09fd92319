// Outcome counts per level over all pairs, with or without writing each
// pair's outcome code: one scan serves both routines.
#include <Rcpp.h>

#include "../host/parallel_scan.h"
#include "../pairs/pair_index.h"
#include "outcome_code.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"
#include "window_rules_read.h"

using namespace Rcpp;

namespace {

// One block's counters (integers: exact whatever the merge order).
struct BlockCounters {
  std::vector<int64_t> counts;  // L + 1: decided at level k; last = overall ties
  int64_t uninf;
  int64_t cens_tie;
};

// The merged totals, as the routines report them.
struct Counts {
  std::vector<double> counts;
  double uninf;
  double cens_tie;
};

// Scans the blocks t0 .. t1 - 1 of plan into rec[t - t0]. codes may be null;
// when given it is the whole store, with room for every pair in pair order.
void count_block_range(const korvat::OutcomePlan& pass, const korvat::ScanPlan& plan, int t0,
                       int t1, uint8_t* codes,
                       std::vector<korvat::Spaced<BlockCounters> >& rec) {
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_block_range(plan, t0, t1, [&](int t, int r0, int r1) {
    BlockCounters& c = rec[t - t0].value;
    korvat::PassCounts pc{c.counts.data(), 0, 0};
    kernels.counts_rows(pass, r0, r1, pc, codes);
    c.uninf = pc.uninf;
    c.cens_tie = pc.cens_tie;
  });
}

Counts count_outcomes(const korvat::Hierarchy& h, const double* values, int n, int blocks,
                      int threads, uint8_t* codes) {
  const int L = static_cast<int>(h.size());
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, values, n);
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<korvat::Spaced<BlockCounters> > rec(
      plan.n_blocks,
      korvat::Spaced<BlockCounters>(BlockCounters{std::vector<int64_t>(L + 1, 0), 0, 0}));
  count_block_range(pass, plan, 0, plan.n_blocks, codes, rec);

  Counts total{std::vector<double>(L + 1, 0.0), 0.0, 0.0};
  for (int t = 0; t < plan.n_blocks; ++t) {
    const BlockCounters& c = rec[t].value;
    for (int k = 0; k <= L; ++k) total.counts[k] += static_cast<double>(c.counts[k]);
    total.uninf += static_cast<double>(c.uninf);
    total.cens_tie += static_cast<double>(c.cens_tie);
  }
  return total;
}

}  // namespace

List cpp_stream_counts(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const Counts t = count_outcomes(h, data.begin(), n, blocks, threads, nullptr);
  return List::create(Named("counts") = wrap(t.counts), Named("uninf") = t.uninf,
                      Named("cens_tie") = t.cens_tie,
                      Named("n_pairs") = korvat::pair_count_double(n));
}

List cpp_compact_build(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_hierarchy(hierarchy);
  if (h.size() > static_cast<size_t>(korvat::kMaxCompactRules))
    stop("compact storage supports at most 84 comparisons in a hierarchy");
  korvat::check_hierarchy_columns(h, data.ncol());
  korvat::check_window_rules(h, data.begin(), data.nrow(), data.ncol());
  const int n = data.nrow();
  const double count = korvat::pair_count_double(n);
  if (count > 4503599627370496.0) stop("too many pairs");  // R's longest vector
  RawVector codes(static_cast<R_xlen_t>(count));  // zero-filled
  const Counts t = count_outcomes(h, data.begin(), n, blocks, threads, RAW(codes));
  return List::create(Named("codes") = codes, Named("counts") = wrap(t.counts),
                      Named("uninf") = t.uninf, Named("cens_tie") = t.cens_tie);
}
