// The pairs across two groups that a level leaves undecided, split into
// neutral pairs (both outcomes known and within the threshold, or the rule
// does not apply to the pair) and uninformative ones (censoring hides the
// order, or an outcome is missing).
//
// The branch-free pass gives each pair's deciding level; only the levels a
// pair passes undecided are looked at again: the subjects' missing outcomes
// and eligibility from per-subject tables, and for a rule on event times (or
// over a follow-up window) its own censoring flag, from the rule alone. Most
// pairs are decided at the first level, so this costs little more than the
// pass. Counts are whole numbers, kept per thread and added exactly.
#include <Rcpp.h>

#include <algorithm>
#include <vector>

#include "../host/parallel_scan.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

// Rows 1 .. n_ref of data are the reference group, the rest the compared
// group. unknown and applies: n x L (0/1), a subject's outcome on each rule
// missing, and the rule applying to the subject; tte: per rule, whether
// censoring can hide an order. Returns the L x 2 counts (neutral,
// uninformative) of the n_ref x (n - n_ref) pairs.
NumericMatrix cpp_cross_split(List hierarchy, NumericMatrix data, int n_ref, IntegerMatrix unknown,
                              IntegerMatrix applies, IntegerVector tte, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  if (n_ref == NA_INTEGER || n_ref < 0 || n_ref > n)
    stop("n_ref must lie between 0 and %d, the rows of data", n);
  if (unknown.nrow() != n || unknown.ncol() != L || applies.nrow() != n || applies.ncol() != L)
    stop("unknown and applies must be %d x %d: one row per row of data, one column per rule", n,
         L);
  if (tte.size() != L) stop("tte must hold one value per rule (%d)", L);
  const int n_trt = n - n_ref;
  NumericMatrix out(L, 2);
  if (n_ref == 0 || n_trt == 0 || L == 0) return out;

  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  const double* values = data.begin();
  const int* unk = unknown.begin();
  const int* app = applies.begin();
  std::vector<int> flagged(tte.begin(), tte.end());

  const int nb = std::min(n_ref, 64);
  const int team = korvat::team_size(threads, nb, static_cast<double>(n_ref) * n_trt);
  // per thread: neutral and uninformative counts per level, then the run buffers
  std::vector<korvat::Spaced<std::vector<int64_t> > > counts(
      team, korvat::Spaced<std::vector<int64_t> >(std::vector<int64_t>(2 * L, 0)));
  std::vector<std::vector<int8_t> > outcome(team, std::vector<int8_t>(korvat::kOutcomeRun));
  std::vector<std::vector<int32_t> > level(team, std::vector<int32_t>(korvat::kOutcomeRun));
  korvat::run_waves(0, nb, team, [&](int t, int thread) {
    int64_t* c = counts[thread].value.data();
    int8_t* o = outcome[thread].data();
    int32_t* lev = level[thread].data();
    const int a0 = static_cast<int>(static_cast<int64_t>(t) * n_ref / nb);
    const int a1 = static_cast<int>(static_cast<int64_t>(t + 1) * n_ref / nb);
    for (int a = a0; a < a1; ++a) {
      for (int b0 = n_ref; b0 < n; b0 += korvat::kOutcomeRun) {
        const int cnt = std::min(korvat::kOutcomeRun, n - b0);
        kernels.decide_run(pass, a, b0, cnt, o, lev);
        for (int i = 0; i < cnt; ++i) {
          const int b = b0 + i;
          for (int k = 0; k < lev[i]; ++k) {
            const int64_t ka = static_cast<int64_t>(k) * n;
            bool u = unk[ka + a] != 0 || unk[ka + b] != 0;
            if (!u && flagged[k] != 0) {
              unsigned char hidden = 0;
              h[k].compare(values, n, a, b, &hidden);
              u = hidden != 0;
            }
            u = u && app[ka + a] != 0 && app[ka + b] != 0;
            ++c[2 * k + (u ? 1 : 0)];
          }
        }
      }
    }
  });
  for (int t = 0; t < team; ++t)
    for (int k = 0; k < L; ++k) {
      out(k, 0) += static_cast<double>(counts[t].value[2 * k]);
      out(k, 1) += static_cast<double>(counts[t].value[2 * k + 1]);
    }
  return out;
}
