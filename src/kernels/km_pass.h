// Kaplan-Meier scoring in the branch-free outcome pass.
//
// The pair walk km_walk() (km_tables.h) scores one pair at a time and stops
// at the first rule that decides the whole weight; its branches follow the
// censoring pattern of each pair and are mispredicted most of the time. The
// kernels below (km_kernel.inc, one build per instruction set beside the
// Gehan kernels) instead evaluate every case of every rule for a run of
// second subjects and combine them with masks. For a row subject a and a run
// of second subjects b, every table value a pair reads is either a's own
// (one value per curve, spread over the lanes: the run's subjects usually
// share one curve) or b's at a's curve (a contiguous load), so the pair loop
// only loads, compares and selects.
//
// Every pair's weights are those of km_walk() to the bit on x86-64: the same
// operations in the same order, products kept apart from the sums that follow
// them (no fused multiply-add, which the scalar walk built with R's flags
// never uses). Sums over a row
// subject's pairs are accumulated lane by lane and so in another order than
// the walk's: they agree to rounding; sums over a column subject's pairs are
// added in the walk's order and agree to the bit.
#ifndef KORVAT_KM_PASS_H
#define KORVAT_KM_PASS_H

#include <cstdint>
#include <vector>

#include "../km/km_tables.h"
#include "outcome_pass.h"

namespace korvat {

// The Kaplan-Meier tables laid out for the vector loads: each column padded
// to the pass's stride with zeros (finite, so masked lanes stay finite).
struct KmPlan {
  int G = 1;                      // curves
  int64_t stride = 0;             // n + kOutcomePad
  std::vector<int64_t> offset;    // per rule: start of its table in store, -1 without curves
  std::vector<int32_t> cond;      // per rule: the earlier rule on the same endpoint, or -1
  std::vector<double> store;      // per rule with curves: 1 + 5G columns of stride entries
  std::vector<int64_t> curve;     // curve of each subject (0 in the padding)
  std::vector<int32_t> run_end;   // one past the last subject of the run of equal curves from s
  const Hierarchy* hierarchy = nullptr;  // for the rule walk
  const KmTables* tables = nullptr;
  const double* data = nullptr;

  const double* column(int k, KmField f, int g) const {
    return store.data() + offset[k] + (1 + static_cast<int64_t>(f) * G + g) * stride;
  }
  const double* inverse(int k) const { return store.data() + offset[k]; }
};

// Built on R's thread before any parallel region; keeps the addresses of h,
// km and values, which must outlive it.
KmPlan make_km_plan(const Hierarchy& h, const KmTables& km, const double* values, int n);

// The build of the outcome pass that scores these tables: the vector
// kernels, or the pair walk when a rule has competing events (its
// cumulative incidence formulas are in km_rule() only).
inline const OutcomeKernels& kernels_for(const KmTables& km) {
  return km.any_cif ? walk_kernels : outcome_kernels();
}

// Kaplan-Meier pair weights a run at a time from the branch-free pass, for
// the covariance pass of the totals engine: (a, b0, b1, win, loss, tie), b0 > a.
struct KmPassPairSource {
  const OutcomePlan* plan;
  const KmPlan* km;
  const OutcomeKernels* kernels;
  inline void operator()(int32_t a, int32_t b0, int32_t b1, double* win, double* loss,
                         double* tie) const {
    kernels->km_pair_weights(*plan, *km, a, b0, b1 - b0, win, loss, tie);
  }
};

}  // namespace korvat

#endif
