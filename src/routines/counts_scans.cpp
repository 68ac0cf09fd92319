// Level counts over all pairs: the original routine (Gehan), its compact
// form that also stores each pair's code, the same with Kaplan-Meier scoring,
// and a cluster worker's range of blocks. All four are the counts gather of
// the driver over the all-pairs plan.
#include <Rcpp.h>

#include "../rules/outcome_code.h"
#include "args.h"
#include "read_hierarchy.h"
#include "../driver/pair_index.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"

using namespace Rcpp;

namespace {

struct Counts {
  std::vector<double> levels;
  double uninf = 0.0;
  double cens_tie = 0.0;
};

// The counts of every block, added in block order.
Counts count_all(const korvat::Scoring& s, const korvat::BlockSet& set, uint8_t* codes) {
  const korvat::CountsGather gather{s.pairs(), s.levels(), codes};
  Counts total{std::vector<double>(s.levels() + 1, 0.0)};
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::CountsRecord& c, int) { gather.fill(r0, r1, c); },
      [&](int, const korvat::CountsRecord& c) {
        for (int k = 0; k <= s.levels(); ++k) total.levels[k] += c.levels[k];
        total.uninf += c.uninf;
        total.cens_tie += c.cens_tie;
      });
  return total;
}

List counts_list(const Counts& t, int n) {
  return List::create(Named("counts") = wrap(t.levels), Named("uninf") = t.uninf,
                      Named("cens_tie") = t.cens_tie,
                      Named("n_pairs") = korvat::pair_count_double(n));
}

}  // namespace

List cpp_stream_counts(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
  return counts_list(count_all(s, korvat::all_pair_blocks(s.n(), blocks, threads), nullptr), s.n());
}

List cpp_compact_build(List hierarchy, NumericMatrix data, int blocks, int threads) {
  // everything is checked before the store is allocated, the rule count first
  if (korvat::read_hierarchy(hierarchy).size() > static_cast<size_t>(korvat::kMaxCompactRules))
    stop("compact storage supports at most 84 comparisons in a hierarchy");
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
  const double count = korvat::pair_count_double(s.n());
  if (count > 4503599627370496.0) stop("too many pairs");  // R's longest vector
  RawVector codes(static_cast<R_xlen_t>(count));  // zero-filled
  const Counts t = count_all(s, korvat::all_pair_blocks(s.n(), blocks, threads), RAW(codes));
  return List::create(Named("codes") = codes, Named("counts") = wrap(t.levels),
                      Named("uninf") = t.uninf, Named("cens_tie") = t.cens_tie);
}

// Counts of all pairs over the blocks [block_from, block_to) of the plan
// (a whole run: 0 and -1), summed in block order: list(counts, uninf,
// cens_tie, n_pairs) as cpp_stream_counts returns them; with `records`, the
// range's blocks one per row instead: counts per level (L + 1 columns), left
// open by censoring, censored ties.
SEXP cpp_counts(List args) {
  const korvat::AllPairsSum sum(args);
  const korvat::Scoring& s = sum.scoring();
  const korvat::BlockSet& set = sum.set();
  const int L = s.levels();
  if (!sum.records()) return counts_list(count_all(s, set, nullptr), s.n());
  const korvat::CountsGather gather{s.pairs(), L, nullptr};
  NumericMatrix out(set.size(), L + 3);
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::CountsRecord& c, int) { gather.fill(r0, r1, c); },
      [&](int t, const korvat::CountsRecord& c) {
        const int k = t - set.from;
        for (int l = 0; l <= L; ++l) out(k, l) = c.levels[l];
        out(k, L + 1) = c.uninf;
        out(k, L + 2) = c.cens_tie;
      });
  return out;
}
