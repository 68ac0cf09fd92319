// The all-pairs scans with Kaplan-Meier scoring of censored pairs: fractional
// counts per level, cross-group sums and per-subject totals, plus the scoring
// of explicit pairs. Counts, totals and cross sums run the Kaplan-Meier
// kernels of the outcome pass (km_pass.h), explicit pairs km_walk
// (km_tables.h); blocks of rows accumulate into their own records, merged in
// block order.
#include <Rcpp.h>

#include <limits>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "../pairs/pair_index.h"
#include "km_flags.h"
#include "km_pass.h"
#include "km_tables.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Curve numbers 0..G-1, one per row; G is the largest plus one.
int check_curves(const IntegerVector& curve, int n) {
  korvat::check_min_length(curve.size(), n, "curve", "one per row of data");
  // Starting at 1 keeps one curve for empty data. Numbers may have gaps: curves 0 and 3 give G =
  // 4, with 1 and 2 left without subjects.
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    // NA_INTEGER is the smallest int, so c < 0 catches it too. Numbers out of range must stop
    // here, because the tables are indexed by curve number.
    if (c < 0 || c >= 64)
      stop("curve must hold curve numbers between 0 and 63 (element %d is %s)", s + 1,
           c == NA_INTEGER ? std::string("NA") : std::to_string(c));
    if (c + 1 > G) G = c + 1;
  }
  return G;
}

// km holds a pointer to the caller's curve vector, not a copy, so that vector has to outlive the
// setup.
struct KmSetup {
  korvat::Hierarchy h;
  korvat::KmTables km;
};

KmSetup km_setup(const List& hierarchy, const NumericMatrix& data, const IntegerVector& curve) {
  KmSetup s;
  s.h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  // The curve numbers are checked before the tables are built, whose size depends on G: (1 + 5 G)
  // n doubles per rule with curves, so 1100 for G = 2 and n = 100.
  const int G = check_curves(curve, n);
  s.km = korvat::build_km_tables(s.h, flags, data.begin(), n, curve.begin(), G);
  return s;
}

struct KmCounters {
  std::vector<double> counts;  // L + 1: weight decided at level k; last = ties
  double uninf;
  double cens_tie;
};

}  // namespace

List cpp_km_counts(List hierarchy, NumericMatrix data, IntegerVector curve, int blocks,
                   int threads) {
  // Reading and checking the R objects, errors included, comes before run_blocks(). The blocks
  // then read plain arrays and write to their own records, and the R list is made after the merge.
  const KmSetup s = km_setup(hierarchy, data, curve);
  const int n = data.nrow();
  const int L = static_cast<int>(s.h.size());
  const double* values = data.begin();
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<korvat::Spaced<KmCounters> > rec(
      plan.n_blocks, korvat::Spaced<KmCounters>(KmCounters{std::vector<double>(L + 1, 0.0), 0.0, 0.0}));

  const korvat::OutcomePlan pass = korvat::make_outcome_plan(s.h, values, n);
  const korvat::KmPlan kp = korvat::make_km_plan(s.h, s.km, values, n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    KmCounters& c = rec[t].value;
    // The kernel reaches c.counts through the pointer, but uninf and cens_tie are held in sums and
    // have to be added to the record after the call.
    korvat::KmPassCounts sums{c.counts.data(), 0.0, 0.0};
    kernels.km_counts_rows(pass, kp, r0, r1, sums);
    c.uninf += sums.uninf;
    c.cens_tie += sums.cens_tie;
  });

  // Floating-point sums depend on their order, so records are added by block number; which block
  // finishes first does not affect the merge.
  KmCounters total{std::vector<double>(L + 1, 0.0), 0.0, 0.0};
  for (int t = 0; t < plan.n_blocks; ++t) {
    const KmCounters& c = rec[t].value;
    for (int k = 0; k <= L; ++k) total.counts[k] += c.counts[k];
    total.uninf += c.uninf;
    total.cens_tie += c.cens_tie;
  }
  return List::create(Named("counts") = wrap(total.counts), Named("uninf") = total.uninf,
                      Named("cens_tie") = total.cens_tie,
                      Named("n_pairs") = korvat::pair_count_double(n));
}

List cpp_km_cross(List hierarchy, NumericMatrix data, IntegerVector group, IntegerVector curve,
                  int blocks, int threads) {
  const KmSetup s = km_setup(hierarchy, data, curve);
  const int n = data.nrow();
  const int L = static_cast<int>(s.h.size());
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  const double* values = data.begin();
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  // groups as doubles, padded with NaN (never equal, never group 1)
  std::vector<double> gd(static_cast<size_t>(col), std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < n; ++i) gd[i] = group[i];

  struct Sums {
    std::vector<double> cross;   // 3 columns `col` apart: wins, losses, ties
    std::vector<double> levels;  // (L + 1) x 3
  };
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<Sums> rec(plan.n_blocks, Sums{std::vector<double>(3 * static_cast<size_t>(col), 0.0),
                                            std::vector<double>(3 * static_cast<size_t>(L + 1), 0.0)});
  const int64_t L1 = L + 1, n64 = n;
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(s.h, values, n);
  const korvat::KmPlan kp = korvat::make_km_plan(s.h, s.km, values, n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    kernels.km_cross_rows(pass, kp, gd.data(), r0, r1, rec[t].cross.data(), col,
                          rec[t].levels.data());
  });

  NumericMatrix cross_sums(n, 3), by_level(L + 1, 3);
  for (int t = 0; t < plan.n_blocks; ++t) {
    for (int c = 0; c < 3; ++c) {
      // Block columns are col apart and the R matrix's n apart, so the two offsets differ and the
      // padding is dropped. The level arrays share one layout: with L = 2, the ties of level 1 are
      // at 1 + 2 * 3 = 7.
      for (int64_t i = 0; i < n64; ++i) cross_sums[i + c * n64] += rec[t].cross[i + c * col];
      for (int k = 0; k <= L; ++k) by_level[k + c * L1] += rec[t].levels[k + c * L1];
    }
  }
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}

List cpp_km_totals(List hierarchy, NumericMatrix data, IntegerVector curve, int blocks,
                   int threads) {
  const KmSetup s = km_setup(hierarchy, data, curve);
  const int n = data.nrow();
  const double* values = data.begin();
  struct Totals {
    std::vector<double> w;     // wins minus losses per subject
    std::vector<double> ties;  // tie weight per subject
    double T;                  // tie weight over all pairs
  };
  const korvat::ScanPlan plan(n, blocks, threads);
  // The arrays have room for the padding, but the merge stops at n, so entries past the last
  // subject are not returned.
  const size_t room = static_cast<size_t>(n) + korvat::kOutcomePad;
  std::vector<korvat::Spaced<Totals> > rec(
      plan.n_blocks, korvat::Spaced<Totals>(Totals{std::vector<double>(room, 0.0),
                                                   std::vector<double>(room, 0.0), 0.0}));
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(s.h, values, n);
  // kp keeps the addresses of s.h, s.km and values, so s has to stay in scope until run_blocks()
  // returns.
  const korvat::KmPlan kp = korvat::make_km_plan(s.h, s.km, values, n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    Totals& r = rec[t].value;
    kernels.km_totals_rows(pass, kp, r0, r1, r.w.data(), r.ties.data(), &r.T);
  });
  NumericVector w(n), ties(n);
  double T = 0.0;
  for (int t = 0; t < plan.n_blocks; ++t) {
    const Totals& r = rec[t].value;
    for (int i = 0; i < n; ++i) {
      w[i] += r.w[i];
      ties[i] += r.ties[i];
    }
    T += r.T;
  }
  return List::create(Named("w") = w, Named("ties") = ties, Named("T") = T);
}

List cpp_km_score(List hierarchy, NumericMatrix data, IntegerVector curve, IntegerVector i,
                  IntegerVector j) {
  // Pairs are scored one by one in the order given, without the block plans, so a pair may be
  // listed twice, and an empty i gives four empty vectors.
  const KmSetup s = km_setup(hierarchy, data, curve);
  const int64_t n = data.nrow();
  // The length of i sets the number of pairs, and extra elements of j are ignored. Both index
  // vectors are checked before the loop, which uses them as row numbers without further tests.
  korvat::check_min_length(j.size(), i.size(), "j", "one per element of i");
  const R_xlen_t N = i.size();
  korvat::check_subjects(i, N, n, "i");
  korvat::check_subjects(j, N, n, "j");
  NumericVector win(N), loss(N), tie(N), uninf(N);
  for (R_xlen_t k = 0; k < N; ++k) {
    // Subject numbers start at 1 in R and at 0 here, so the pair (1, 3) walks rows 0 and 2. The
    // callback is empty because the final weights of the pair are all that is returned.
    const korvat::PairWeights p =
        korvat::km_walk(s.h, s.km, data.begin(), n, i[k] - 1, j[k] - 1, [](int, double, double) {});
    win[k] = p.win;
    loss[k] = p.loss;
    tie[k] = p.tie;
    uninf[k] = p.uninf;
  }
  return List::create(Named("win") = win, Named("loss") = loss, Named("tie") = tie,
                      Named("uninf") = uninf);
}
