// Outcome counts per level over all pairs, with or without writing each
// pair's outcome code: one scan serves both routines.
#include <Rcpp.h>

#include "../host/parallel_scan.h"
#include "../pairs/pair_index.h"
#include "outcome_code.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// One block's counters, and also the merged totals.
struct BlockCounters {
  std::vector<double> counts;  // L + 1: decided at level k; last = overall ties
  double uninf;
  double cens_tie;
};

// codes may be null; when given it has room for every pair in pair order.
BlockCounters count_outcomes(const korvat::Hierarchy& h, const double* values, int n, int blocks,
                           int threads, uint8_t* codes) {
  const int L = static_cast<int>(h.size());
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<korvat::Spaced<BlockCounters> > rec(
      plan.n_blocks, korvat::Spaced<BlockCounters>(BlockCounters{std::vector<double>(L + 1, 0.0), 0.0, 0.0}));

  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    BlockCounters& c = rec[t].value;
    double* counts = c.counts.data();
    for (int a = r0; a < r1; ++a) {
      uint8_t* row = codes ? codes + korvat::row_start(a, n) : nullptr;  // pair (a, a + 1)
      for (int b = a + 1; b < n; ++b) {
        const korvat::PairDecision d = korvat::decide_pair(h, values, n, a, b);
        if (row) row[b - a - 1] = korvat::encode_outcome(d.level, d.outcome);
        counts[d.level] += 1.0;
        c.uninf += d.uninformative;
        if (d.level == L && d.uninformative) c.cens_tie += 1.0;
      }
    }
  });

  BlockCounters total{std::vector<double>(L + 1, 0.0), 0.0, 0.0};
  for (int t = 0; t < plan.n_blocks; ++t) {
    const BlockCounters& c = rec[t].value;
    for (int k = 0; k <= L; ++k) total.counts[k] += c.counts[k];
    total.uninf += c.uninf;
    total.cens_tie += c.cens_tie;
  }
  return total;
}

}  // namespace

List cpp_stream_counts(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const BlockCounters t = count_outcomes(h, data.begin(), n, blocks, threads, nullptr);
  return List::create(Named("counts") = wrap(t.counts), Named("uninf") = t.uninf,
                      Named("cens_tie") = t.cens_tie,
                      Named("n_pairs") = korvat::pair_count_double(n));
}

List cpp_compact_build(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_hierarchy(hierarchy);
  if (h.size() > static_cast<size_t>(korvat::kMaxCompactRules))
    stop("compact storage supports at most 84 comparisons in a hierarchy");
  korvat::check_hierarchy_columns(h, data.ncol());
  const int n = data.nrow();
  const double count = korvat::pair_count_double(n);
  if (count > 4503599627370496.0) stop("too many pairs");  // R's longest vector
  RawVector codes(static_cast<R_xlen_t>(count));  // zero-filled
  const BlockCounters t = count_outcomes(h, data.begin(), n, blocks, threads, RAW(codes));
  return List::create(Named("codes") = codes, Named("counts") = wrap(t.counts),
                      Named("uninf") = t.uninf, Named("cens_tie") = t.cens_tie);
}
