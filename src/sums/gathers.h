// What a scan of the driver (pair_scan.h) gathers from each block of pairs:
// one record type and one fill per kind of sum, each running the Gehan or
// the Kaplan-Meier kernels of the outcome pass as the scoring says. Records
// are zeroed by the driver; a fill writes only its own record (and, for the
// two-group sums, the cells of its own row subjects).
#ifndef KORVAT_SCAN_GATHERS_H
#define KORVAT_SCAN_GATHERS_H

#include <cstdint>
#include <limits>
#include <vector>

#include "../rules/hierarchy.h"
#include "../kernels/km_pass.h"
#include "../kernels/outcome_pass.h"

namespace korvat {

// The pass and, with Kaplan-Meier scoring, its tables (null for Gehan).
// The kernels are those picked on R's thread when the scoring was built.
struct PairScoring {
  const OutcomeKernels* kernels;
  const OutcomePlan* pass;
  const KmPlan* km;
};

// Level counts over all pairs: decided at level k (k < L), tied after the
// last level (k = L), left open by censoring, and of those tied after every
// level. Gehan counts whole pairs (integers, exact in any order); Kaplan-Meier
// fractional weights.
struct CountsRecord {
  std::vector<int64_t> whole;
  std::vector<double> levels;
  double uninf;
  double cens_tie;
};

struct CountsGather {
  PairScoring s;
  int L;
  uint8_t* codes;  // Gehan only: when not null, each pair's code at its pair index

  CountsRecord zero() const {
    return CountsRecord{std::vector<int64_t>(L + 1, 0), std::vector<double>(L + 1, 0.0), 0.0, 0.0};
  }
  double bytes() const { return 16.0 * (L + 1) + 64.0; }
  void fill(int r0, int r1, CountsRecord& c) const {
    const OutcomeKernels& k = *s.kernels;
    // the rows may come in several runs (pair_scan.h): each run goes on from
    // the record's sums, so they are those of one run over all the rows
    if (s.km) {
      KmPassCounts sums{c.levels.data(), c.uninf, c.cens_tie};
      k.km_counts_rows(*s.pass, *s.km, r0, r1, sums);
      c.uninf = sums.uninf;
      c.cens_tie = sums.cens_tie;
    } else {
      PassCounts pc{c.whole.data(), 0, 0};
      k.counts_rows(*s.pass, r0, r1, pc, codes);
      for (int l = 0; l <= L; ++l) c.levels[l] = static_cast<double>(c.whole[l]);
      // whole numbers of pairs, exact in doubles
      c.uninf += static_cast<double>(pc.uninf);
      c.cens_tie += static_cast<double>(pc.cens_tie);
    }
  }
};

// Per-subject totals over all pairs: wins minus losses and ties, indexed by
// subject (n + kOutcomePad entries: the last vector of a row may touch the
// padding), and the tied pairs.
struct TotalsRecord {
  std::vector<double> w;
  std::vector<double> ties;
  double tied;
};

struct TotalsGather {
  PairScoring s;
  int n;

  TotalsRecord zero() const {
    const size_t len = static_cast<size_t>(n) + kOutcomePad;
    return TotalsRecord{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0), 0.0};
  }
  double bytes() const { return 16.0 * (n + kOutcomePad); }
  void fill(int r0, int r1, TotalsRecord& r) const {
    const OutcomeKernels& k = *s.kernels;
    if (s.km)
      k.km_totals_rows(*s.pass, *s.km, r0, r1, r.w.data(), r.ties.data(), &r.tied);
    else
      k.totals_rows(*s.pass, r0, r1, r.w.data(), r.ties.data(), &r.tied);
  }
};

// The same totals read from a compact store of each pair's outcome code.
struct CompactTotalsGather {
  const uint8_t* codes;
  int n;

  TotalsRecord zero() const {
    const size_t len = static_cast<size_t>(n) + kOutcomePad;
    return TotalsRecord{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0), 0.0};
  }
  double bytes() const { return 16.0 * (n + kOutcomePad); }
  void fill(int r0, int r1, TotalsRecord& r) const;
};

// Cross-group sums over all pairs, pairs of subjects in different groups
// only: per subject its wins, losses and ties in three columns `col` = n +
// kOutcomePad apart, and the (L + 1) x 3 table of decisions per level in
// favour of and against the group-1 member, and ties.
struct CrossRecord {
  std::vector<double> cross;
  std::vector<double> levels;
};

class CrossGather {
 public:
  // group: one code per subject. Padded with 0 for Gehan and NaN for
  // Kaplan-Meier scoring, as each kernel expects.
  CrossGather(PairScoring s, int L, const int* group, int n)
      : s_(s), L_(L), col_(static_cast<int64_t>(n) + kOutcomePad),
        g_(static_cast<size_t>(col_), s.km ? std::numeric_limits<double>::quiet_NaN() : 0.0) {
    for (int i = 0; i < n; ++i) g_[i] = static_cast<double>(group[i]);
  }
  int64_t col() const { return col_; }
  CrossRecord zero() const {
    return CrossRecord{std::vector<double>(3 * static_cast<size_t>(col_), 0.0),
                       std::vector<double>(3 * static_cast<size_t>(L_ + 1), 0.0)};
  }
  double bytes() const { return 24.0 * (col_ + L_ + 1); }
  void fill(int r0, int r1, CrossRecord& r) const {
    const OutcomeKernels& k = *s_.kernels;
    if (s_.km)
      k.km_cross_rows(*s_.pass, *s_.km, g_.data(), r0, r1, r.cross.data(), col_, r.levels.data());
    else
      k.cross_rows(*s_.pass, g_.data(), r0, r1, r.cross.data(), col_, r.levels.data());
  }

 private:
  PairScoring s_;
  int L_;
  int64_t col_;
  std::vector<double> g_;
};

// The pairs across two groups, every level in one visit (CrossLevelTask in
// outcome_pass.h): a block's row subjects write their own cells of the
// shared row table, its column subjects' sums go to the block's record.
struct CrossLevelsGather {
  PairScoring s;
  CrossLevelTask task;
  double* rows;
  int columns;  // columns of the record: 2L + 1

  std::vector<double> zero() const {
    return std::vector<double>(static_cast<size_t>(columns) * task.col_col, 0.0);
  }
  double bytes() const { return 8.0 * columns * static_cast<double>(task.col_col); }
  void fill(int i0, int i1, std::vector<double>& cols) const {
    const OutcomeKernels& k = *s.kernels;
    if (s.km)
      k.km_cross_level_rows(*s.pass, *s.km, task, i0, i1, rows, cols.data());
    else
      k.cross_level_rows(*s.pass, task, i0, i1, rows, cols.data());
  }
};

// Calibration of the model's pair probabilities over all pairs (Gehan
// scoring): per level the pairs decided, observed and expected concordant (L
// x 3, row-major), and per bin of the predicted half difference of eta the
// pairs, wins, ties, losses and the three probabilities' sums (nbins x 7,
// row-major). The pass supplies each pair's outcome a run at a time; the sums
// still take the pairs one by one in pair order.
struct CalibrationRecord {
  std::vector<double> levels;
  std::vector<double> bins;
};

struct CalibrationGather {
  PairScoring s;
  int L;
  int n;
  const double* eta;
  double delta;     // tie parameter, 0 without ties
  double log_delta;
  double dmax;      // half the range of eta: bins cover [-dmax, dmax]
  double width;
  int nbins;

  CalibrationRecord zero() const {
    return CalibrationRecord{std::vector<double>(3 * static_cast<size_t>(L), 0.0),
                             std::vector<double>(7 * static_cast<size_t>(nbins), 0.0)};
  }
  double bytes() const { return 8.0 * (3.0 * L + 7.0 * nbins) + 64.0; }
  void fill(int r0, int r1, CalibrationRecord& r) const;
};

// The pairs across two groups that a level leaves undecided, split into
// neutral pairs (both outcomes known and within the threshold, or the rule
// does not apply to the pair) and uninformative ones (censoring hides the
// order, or an outcome is missing): per level k, neutral at 2k and
// uninformative at 2k + 1, whole numbers. The pass gives each pair's deciding
// level; only the levels a pair passes undecided are looked at again, from
// per-subject tables and, for a rule whose censoring can hide an order, the
// rule itself.
struct CrossSplitGather {
  PairScoring s;
  const Hierarchy* h;
  const double* values;  // the data, column-major, n rows
  int n;
  int L;
  const int* unknown;   // n x L: the subject's outcome on the rule is missing
  const int* applies;   // n x L: the rule applies to the subject
  const int* hideable;  // per rule: censoring can hide an order
  const int32_t* row;   // the plan's row subjects (CrossRows)
  const int32_t* lo;
  const int32_t* hi;

  std::vector<int64_t> zero() const { return std::vector<int64_t>(2 * static_cast<size_t>(L), 0); }
  double bytes() const { return 16.0 * L + 64.0; }
  void fill(int i0, int i1, std::vector<int64_t>& c) const;
};

}  // namespace korvat

#endif
