// Per-subject outcome totals over all pairs: each subject's wins minus losses
// and its ties against every other subject, and the number of tied pairs.
// These are all a fit of the pair model needs from the outcomes, so one pass
// here replaces re-deciding every pair at every evaluation. Totals are kept
// in doubles so that fractional (Kaplan-Meier) pair scores feed the same
// sums. The original routine, its Kaplan-Meier and compact-store forms and a
// cluster worker's range are all the totals gather of the driver.
#include <Rcpp.h>

#include "../compare/outcome_code.h"
#include "../pairs/pair_index.h"
#include "../scan/gathers.h"
#include "../scan/pair_scan.h"
#include "../scan/plans.h"
#include "../scan/scoring.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace korvat {

void CompactTotalsGather::fill(int r0, int r1, TotalsRecord& r) const {
  double* w = r.w.data();
  double* ties = r.ties.data();
  double tied = 0.0;
  for (int a = r0; a < r1; ++a) {
    const uint8_t* row = codes + row_start(a, n) - a - 1;  // indexed by b
    double wa = 0.0, ta = 0.0;
    for (int b = a + 1; b < n; ++b) {
      const double g = static_cast<double>(decode_outcome(row[b]));
      const double tie = g == 0.0 ? 1.0 : 0.0;
      wa += g;
      ta += tie;
      w[b] -= g;
      ties[b] += tie;
    }
    w[a] += wa;
    ties[a] += ta;
    tied += ta;
  }
  r.tied += tied;
}

}  // namespace korvat

namespace {

// Every block's totals added in block order: each subject's sum is taken
// over the blocks in block order, so it does not depend on the threads even
// for fractional scores.
template <class Gather>
List totals_all(const Gather& gather, const korvat::BlockSet& set, int n) {
  NumericVector w(n), ties(n);
  double T = 0.0;
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::TotalsRecord& r, int) { gather.fill(r0, r1, r); },
      [&](int, const korvat::TotalsRecord& r) {
        for (int s = 0; s < n; ++s) {
          w[s] += r.w[s];
          ties[s] += r.ties[s];
        }
        T += r.tied;
      });
  return List::create(Named("w") = w, Named("ties") = ties, Named("T") = T);
}

}  // namespace

List cpp_outcome_totals(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
  return totals_all(korvat::TotalsGather{s.pairs(), s.n()},
                    korvat::all_pair_blocks(s.n(), blocks, threads), s.n());
}

List cpp_km_totals(List hierarchy, NumericMatrix data, IntegerVector curve, int blocks,
                   int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, true);
  const korvat::Scoring s(rules, data.begin(), data.nrow(), curve.begin(), curve.size());
  return totals_all(korvat::TotalsGather{s.pairs(), s.n()},
                    korvat::all_pair_blocks(s.n(), blocks, threads), s.n());
}

List cpp_compact_totals(RawVector codes, int n, int blocks, int threads) {
  if (n == NA_INTEGER || n < 0) stop("n must be a non-negative number of subjects");
  const int64_t N = korvat::pair_count(n);
  if (static_cast<int64_t>(codes.size()) != N)
    stop("codes must hold n(n-1)/2 = %.0f bytes for n = %d subjects, not %.0f",
         static_cast<double>(N), n, static_cast<double>(codes.size()));
  return totals_all(korvat::CompactTotalsGather{RAW(codes), n},
                    korvat::all_pair_blocks(n, blocks, threads), n);
}

// Outcome totals over a range of blocks: each subject's wins minus losses and
// ties (summed over the range's blocks in block order), and the tied pairs of
// each block. `curve` as for cpp_km_totals (empty with Gehan scoring).
List cpp_range_totals(List hierarchy, NumericMatrix data, IntegerVector curve, int blocks,
                      int block_from, int block_to, int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, true);
  const korvat::Scoring s(rules, data.begin(), data.nrow(), curve.begin(), curve.size());
  const int n = s.n();
  const korvat::BlockSet set = korvat::all_pair_blocks(n, blocks, threads, block_from, block_to);
  const korvat::TotalsGather gather{s.pairs(), n};
  NumericVector net(n), ties(n), tied(set.size());
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::TotalsRecord& r, int) { gather.fill(r0, r1, r); },
      [&](int t, const korvat::TotalsRecord& r) {
        for (int i = 0; i < n; ++i) {
          net[i] += r.w[i];
          ties[i] += r.ties[i];
        }
        tied[t - set.from] = r.tied;
      });
  return List::create(Named("w") = net, Named("ties") = ties, Named("T") = tied);
}
