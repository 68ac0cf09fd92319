// Calibration of a fit on the pairs it was fitted on, with each pair seen
// from the subject the model favours.
//
// The row order of the data says nothing about a pair, so it must not decide
// which subject is "first": a cohort sorted by outcome would otherwise put
// every winner first and show every bin at a share of 1. Each pair is turned
// so that its first subject has the larger linear predictor (f >= 0); a pair
// with equal predictors counts half each way. The pairs are those of the fit:
// all pairs, the pairs within each stratum (rows sorted by stratum, one run
// each), or an explicit list; the outcomes are the fit's, whole (Gehan) or
// fractional (Kaplan-Meier scores from the pooled curve, as the fit uses).
#include "rcpp_eigen.h"

#include <algorithm>

#include "../km/km_flags.h"
#include "../km/km_tables.h"
#include "../kernels/outcome_pass.h"
#include "read_hierarchy.h"
#include "args.h"
#include "checks.h"
#include "../driver/parallel_scan.h"
#include "../reference/pair_accumulator.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"

using namespace Rcpp;

namespace {

struct CalibRecord {
  std::vector<double> levels;  // L x 3, row-major: decided, observed, expected concordant
  std::vector<double> bins;    // nbins x 7, row-major
};

// Everything a pair needs, shared read-only by the threads.
struct CalibSetup {
  const korvat::Hierarchy* h;
  const korvat::KmTables* km;  // null: whole outcomes by the rule walk
  const double* values;
  int64_t n;
  const double* eta;
  bool ties;
  double delta, log_delta, width;
  int nbins;
};

// Adds pair (a, b): its weights come from the walk over the rules, seen from
// a, then turned towards the subject the model favours. g and k, when g is
// not kUnknown, are the pair's outcome and level already decided by the
// outcome pass.
const int kUnknown = 2;
void add_pair(const CalibSetup& S, int32_t a, int32_t b, CalibRecord& rec, int g = kUnknown,
              int k = 0) {
  const double f = (S.eta[a] - S.eta[b]) * 0.5;
  const bool even = !(std::fabs(f) > 1e-12);  // no favourite: half each way
  const bool turn = f < 0;
  const double m = std::fabs(f);
  const korvat::PairProbabilities pr = korvat::pair_probabilities(m, S.ties, S.log_delta, S.delta);
  const double expected = pr.pA / (pr.pA + pr.pB);
  double* lev = rec.levels.data();
  // the rule at index `level` decided weights wa for a and wb for b
  auto on_level = [&](int level, double wa, double wb) {
    double* row = lev + 3 * static_cast<int64_t>(level);
    const double decided = wa + wb;
    row[0] += decided;
    if (even) {
      row[1] += 0.5 * decided;
      row[2] += 0.5 * decided;
    } else {
      row[1] += turn ? wb : wa;
      row[2] += decided * expected;
    }
  };
  double win, loss, tie;
  if (S.km) {
    const korvat::PairWeights w = korvat::km_walk(*S.h, *S.km, S.values, S.n, a, b, on_level);
    win = w.win;
    loss = w.loss;
    tie = w.tie;
  } else {
    korvat::PairDecision d{g, k, 0};
    if (g == kUnknown) d = korvat::decide_pair(*S.h, S.values, S.n, a, b);
    win = d.outcome == 1 ? 1.0 : 0.0;
    loss = d.outcome == -1 ? 1.0 : 0.0;
    tie = d.outcome == 0 ? 1.0 : 0.0;
    if (d.outcome != 0) on_level(d.level, win, loss);
  }
  if (even) {
    win = loss = 0.5 * (win + loss);
  } else if (turn) {
    std::swap(win, loss);
  }
  // A NaN position (non-finite eta) is clamped into the first bin.
  const double pos = std::floor(m / S.width);
  int j = 0;
  if (pos >= S.nbins) j = S.nbins - 1;
  else if (pos > 0) j = static_cast<int>(pos);
  double* bin = rec.bins.data() + 7 * static_cast<int64_t>(j);
  bin[0] += 1;
  bin[1] += win;
  bin[2] += tie;
  bin[3] += loss;
  bin[4] += pr.pA;
  bin[5] += pr.pT;
  bin[6] += pr.pB;
}

// Explicit pairs between two looks at the clock in a wave: a few tenths of
// a millisecond.
const int64_t kCalibPairsPerPiece = 4096;

List calibrate(List hierarchy, NumericMatrix data, NumericVector eta, double delta, int nbins,
               double dmax, IntegerVector stratum_end, IntegerVector i, IntegerVector j,
               int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(eta.size(), std::max(n, 1), "eta", "one per row of data, and at least one");
  if (nbins < 1) stop("nbins must be at least 1 (got %d)", nbins);
  if (!(delta >= 0)) stop("delta must be a non-negative number");
  if (!(dmax >= 0)) stop("dmax must be a non-negative number");
  const bool strata = stratum_end.size() > 0;
  if (strata) {
    korvat::check_min_length(stratum_end.size(), n, "stratum_end", "one per row of data");
    for (int s = 0; s < n; ++s)
      if (stratum_end[s] <= s || stratum_end[s] > n)
        stop("stratum_end must hold, for each row, the end of its stratum's run (element %d)", s + 1);
  }
  const R_xlen_t n_pairs = i.size();
  if (j.size() != n_pairs) stop("i and j must have the same length");
  for (R_xlen_t p = 0; p < n_pairs; ++p)
    if (i[p] < 1 || i[p] > n || j[p] < 1 || j[p] > n || i[p] == j[p])
      stop("i and j must hold two different subject numbers between 1 and %d (pair %.0f)", n,
           static_cast<double>(p + 1));

  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  // The fit's scores: from the pooled curve, or within strata from each
  // stratum's own pooled curve (explicit pairs replace strata).
  std::vector<int> curve(static_cast<size_t>(n), 0);
  int n_curves = 1;
  if (strata && n_pairs == 0) {
    n_curves = 0;
    for (int s = 0; s < n; s = stratum_end[s], ++n_curves)
      for (int r = s; r < stratum_end[s]; ++r) curve[r] = n_curves;
  }
  korvat::KmTables km;
  const bool use_km = korvat::any_km(flags);
  if (use_km) km = korvat::build_km_tables(h, flags, data.begin(), n, curve.data(), n_curves);

  CalibSetup S;
  S.h = &h;
  S.km = use_km ? &km : nullptr;
  S.values = data.begin();
  S.n = n;
  S.eta = eta.begin();
  S.ties = delta > 0;
  S.delta = delta;
  S.log_delta = S.ties ? std::log(delta) : 0.0;
  S.width = dmax > 0 ? dmax / nbins : 1.0;
  S.nbins = nbins;

  const CalibRecord empty{std::vector<double>(3 * static_cast<size_t>(L), 0.0),
                          std::vector<double>(7 * static_cast<size_t>(nbins), 0.0)};
  NumericMatrix by_level(L, 3), fine(nbins, 7);
  auto merge = [&](const CalibRecord& r) {
    for (int k = 0; k < L; ++k)
      for (int c = 0; c < 3; ++c) by_level(k, c) += r.levels[3 * k + c];
    for (int b = 0; b < nbins; ++b)
      for (int c = 0; c < 7; ++c) fine(b, c) += r.bins[7 * static_cast<int64_t>(b) + c];
  };
  const int* ends = strata ? stratum_end.begin() : nullptr;
  if (n_pairs > 0) {
    // explicit pairs, in equal runs of the list (which may be longer than a
    // block plan's int boundaries hold), one record per run
    const korvat::ListRuns runs = korvat::list_runs(static_cast<int64_t>(n_pairs), blocks);
    std::vector<CalibRecord> rec(runs.runs, empty);
    const int* pi = i.begin();
    const int* pj = j.begin();
    // in waves with an interrupt check between them, as the all-pairs scans;
    // a wave may end inside a run, which goes on from its next pair
    korvat::drive(
        korvat::list_blocks(runs, static_cast<double>(n_pairs), threads),
        korvat::own_records(kCalibPairsPerPiece),
        [&](int t) { return std::pair<int64_t, int64_t>(runs.begin(t), runs.begin(t + 1)); },
        [&](int t, int64_t p0, int64_t p1, int, int) {
          for (int64_t p = p0; p < p1; ++p) add_pair(S, pi[p] - 1, pj[p] - 1, rec[t]);
        });
    for (const CalibRecord& r : rec) merge(r);
  } else {
    // the pairs of the all-pairs plan, each row's ending at its stratum's
    // end; whole outcomes come a run at a time from the outcome pass
    const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, S.values, n);
    const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
    korvat::scan_pairs(
        korvat::all_pair_blocks(n, blocks, threads), 8.0 * (3.0 * L + 7.0 * nbins) + 64.0, empty,
        [&](int, int r0, int r1, CalibRecord& rec, int) {
          int8_t outcome[korvat::kOutcomeRun];
          int32_t level[korvat::kOutcomeRun];
          for (int a = r0; a < r1; ++a) {
            const int end = ends ? ends[a] : n;
            if (use_km) {
              for (int b = a + 1; b < end; ++b) add_pair(S, a, b, rec);
              continue;
            }
            for (int b0 = a + 1; b0 < end; b0 += korvat::kOutcomeRun) {
              const int cnt = std::min(korvat::kOutcomeRun, end - b0);
              kernels.decide_run(pass, a, b0, cnt, outcome, level);
              for (int q = 0; q < cnt; ++q) add_pair(S, a, b0 + q, rec, outcome[q], level[q]);
            }
          }
        },
        [&](int, const CalibRecord& r) { merge(r); });
  }

  return List::create(Named("by_level") = by_level, Named("fine") = fine, Named("dmax") = dmax,
                      Named("width") = S.width);
}

}  // namespace

// The calibration of a fit on its pairs. stratum_end: for each row, the end
// (0-based, exclusive) of its stratum's run of rows; empty for one stratum.
// i, j: 1-based explicit pairs; when given, they replace the pairs within
// strata.
List cpp_calibration(List args) {
  const korvat::RoutineArgs a(args);
  return calibrate(a.get<List>("rules"), a.get<NumericMatrix>("data"), a.get<NumericVector>("eta"),
                   a.get<double>("delta"), a.get<int>("nbins"), a.get<double>("dmax"),
                   a.get<IntegerVector>("stratum_end", IntegerVector()),
                   a.get<IntegerVector>("i", IntegerVector()),
                   a.get<IntegerVector>("j", IntegerVector()), a.get<int>("blocks"),
                   a.get<int>("threads"));
}
