// Per-subject outcome totals over all pairs: each subject's wins minus losses
// and its ties against every other subject, and the number of tied pairs.
// These are all a fit of the pair model needs from the outcomes, so one pass
// here replaces re-deciding every pair at every evaluation. Totals are kept
// in doubles so that fractional (Kaplan-Meier) pair scores feed the same
// sums. The original routine, its Kaplan-Meier and compact-store forms and a
// cluster worker's range are all the totals gather of the driver.
#include <Rcpp.h>

#include "../rules/outcome_code.h"
#include "../driver/pair_index.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "args.h"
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

namespace {

// The totals of the compact store of one byte per pair of n subjects.
List compact_totals(const korvat::RoutineArgs& a) {
  const RawVector codes = a.get<RawVector>("codes");
  const int n = a.get<int>("n");
  const int blocks = a.get<int>("blocks"), threads = a.get<int>("threads");
  if (n == NA_INTEGER || n < 0) stop("n must be a non-negative number of subjects");
  const int64_t N = korvat::pair_count(n);
  if (static_cast<int64_t>(codes.size()) != N)
    stop("codes must hold n(n-1)/2 = %.0f bytes for n = %d subjects, not %.0f",
         static_cast<double>(N), n, static_cast<double>(codes.size()));
  return totals_all(korvat::CompactTotalsGather{RAW(codes), n},
                    korvat::all_pair_blocks(n, blocks, threads), n);
}

}  // namespace

// Outcome totals of all pairs over the blocks [block_from, block_to) of the
// plan (a whole run: 0 and -1), from the rules, or from the compact store of
// one byte per pair (elements codes and n, blocks, threads: a whole run): each subject's wins minus losses (`w`) and
// ties, summed over the range's blocks in block order, and the tied pairs
// `T`, their sum, or with `records` the tied pairs of each block of the range.
List cpp_totals(List args) {
  // the pairs' outcomes read from a compact store (codes, n) instead of
  // decided from the rules
  if (korvat::RoutineArgs(args).has("codes")) return compact_totals(korvat::RoutineArgs(args));
  const korvat::AllPairsSum sum(args);
  const korvat::Scoring& s = sum.scoring();
  const korvat::BlockSet& set = sum.set();
  const int n = s.n();
  const korvat::TotalsGather gather{s.pairs(), n};
  if (!sum.records()) return totals_all(gather, set, n);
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
