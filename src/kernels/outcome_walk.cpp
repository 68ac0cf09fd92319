// The outcome kernels written as the plain rule walk of decide_pair(): one
// pair at a time, stopping at the first decisive rule. Never chosen
// automatically; selected by name, it is the reference the vector builds are
// checked and timed against through the very same scans.
#include "outcome_pass.h"

#include "km_pass.h"

namespace korvat {

namespace {

// Counts are added to what c already holds, so the caller clears it first. Starting b at a + 1
// visits each pair once, under its smaller subject, so row ranges that do not overlap never write
// the same entry of codes.
void walk_counts_rows(const OutcomePlan& p, int r0, int r1, PassCounts& c, uint8_t* codes) {
  const int n = p.n;
  for (int a = r0; a < r1; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const PairDecision d = decide_pair(*p.hierarchy, p.data, n, a, b);
      // Rows before a hold a * (n - 1) - a * (a - 1) / 2 pairs: with n = 5, pair (2, 4) lands at 8
      // - 1 + 1 = 8. The 64-bit casts keep the product from overflowing int. A loss, tie or win at
      // level k is coded 3k, 3k + 1 or 3k + 2, so the tie code 3L + 1 fits the byte only while L
      // is at most 84.
      if (codes)
        codes[static_cast<int64_t>(a) * (n - 1) - static_cast<int64_t>(a) * (a - 1) / 2 + (b - a - 1)] =
            static_cast<uint8_t>(3 * d.level + d.outcome + 1);
      c.levels[d.level] += 1;
      // A flagged pair counts here even when a level decided it; cens_tie keeps only those that
      // reached the end undecided.
      c.uninf += d.uninformative;
      if (d.level == p.L && d.uninformative) c.cens_tie += 1;
    }
  }
}

// Row a also writes the entries of every later subject b, so calls on separate row ranges overlap
// in w and ties; run in parallel, each needs its own arrays, summed afterwards.
void walk_totals_rows(const OutcomePlan& p, int r0, int r1, double* w, double* ties,
                      double* tied) {
  const int n = p.n;
  for (int a = r0; a < r1; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const int g = decide_pair(*p.hierarchy, p.data, n, a, b).outcome;
      // What a gains b loses, so each pair leaves the sum of w unchanged.
      w[a] += g;
      w[b] -= g;
      if (g == 0) {
        ties[a] += 1;
        ties[b] += 1;
        *tied += 1;
      }
    }
  }
}

void walk_cross_rows(const OutcomePlan& p, const double* group, int r0, int r1, double* cross,
                     int64_t col, double* lev) {
  const int n = p.n;
  const int64_t L1 = p.L + 1;
  for (int a = r0; a < r1; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (group[a] == group[b]) continue;
      const PairDecision d = decide_pair(*p.hierarchy, p.data, n, a, b);
      if (d.outcome == 1) {
        cross[a] += 1;
        cross[col + b] += 1;
        // The table is stored by column, L1 entries each, and the column depends on which side a
        // is on. With L = 2, a win of a at level 1 goes to entry 1 if a is in group 1, otherwise
        // to entry 4.
        lev[d.level + (group[a] == 1.0 ? 0 : L1)] += 1;
      } else if (d.outcome == -1) {
        cross[col + a] += 1;
        cross[b] += 1;
        lev[d.level + (group[a] == 1.0 ? L1 : 0)] += 1;
      } else {
        cross[2 * col + a] += 1;
        cross[2 * col + b] += 1;
        // Ties fill only the last entry of the third column: 2 + 2 * 3 = 8 with L = 2.
        lev[p.L + 2 * L1] += 1;
      }
    }
  }
}

void walk_decide_run(const OutcomePlan& p, int a, int b0, int cnt, int8_t* outcome,
                     int32_t* level) {
  for (int i = 0; i < cnt; ++i) {
    const PairDecision d = decide_pair(*p.hierarchy, p.data, p.n, a, b0 + i);
    outcome[i] = static_cast<int8_t>(d.outcome);
    level[i] = d.level;
  }
}

void walk_outcome_values(const OutcomePlan& p, int a, int b0, int cnt, double* value) {
  for (int i = 0; i < cnt; ++i)
    value[i] = decide_pair(*p.hierarchy, p.data, p.n, a, b0 + i).outcome;
}

void walk_cross_level_rows(const OutcomePlan& p, const CrossLevelTask& t, int i0, int i1,
                           double* rows, double* cols) {
  const int L = p.L;
  const int64_t rc = t.row_col, cc = t.col_col;
  for (int i = i0; i < i1; ++i) {
    const int a = t.row[i];
    const double wa = t.weight[a];
    for (int b = t.lo[i]; b < t.hi[i]; ++b) {
      const PairDecision d = decide_pair(*p.hierarchy, p.data, p.n, a, b);
      const double wb = t.weight[b];
      // The column table is indexed by position, not subject: with cstart 10 and lo 4, subject 6
      // is at position 12.
      double* cb = cols + t.cstart[i] + (b - t.lo[i]);
      if (d.outcome == 1) {
        // Each side is credited with the other's weight, and a win of the row subject is entered
        // as a loss, column L + level, of the column subject.
        rows[a + d.level * rc] += wb;
        cb[(L + d.level) * cc] += wa;
      } else if (d.outcome == -1) {
        rows[a + (L + d.level) * rc] += wb;
        cb[d.level * cc] += wa;
      } else {
        rows[a + 2 * L * rc] += wb;
        cb[2 * L * cc] += wa;
      }
      // Only the row table has columns for pairs left open by censoring; cols ends at the ties,
      // column 2L.
      if (d.uninformative) {
        rows[a + (2 * L + 1) * rc] += wb;
        if (d.outcome == 0) rows[a + (2 * L + 2) * rc] += wb;
      }
    }
  }
}

// The Kaplan-Meier scans as the pair walk km_walk(), one pair at a time.
void walk_km_cross_level_rows(const OutcomePlan& p, const KmPlan& k, const CrossLevelTask& t,
                              int i0, int i1, double* rows, double* cols) {
  const int L = p.L;
  const int64_t rc = t.row_col, cc = t.col_col;
  for (int i = i0; i < i1; ++i) {
    const int a = t.row[i];
    const double wa = t.weight[a];
    for (int b = t.lo[i]; b < t.hi[i]; ++b) {
      const double wb = t.weight[b];
      double* cb = cols + t.cstart[i] + (b - t.lo[i]);
      // One pair may add fractions at several levels, so the sums are made in this callback rather
      // than from a single deciding level. lv must stay below L, since a win at lv = L would land
      // in the first loss column.
      auto on_level = [&](int lv, double win, double loss) {
        rows[a + lv * rc] += wb * win;
        rows[a + (L + lv) * rc] += wb * loss;
        cb[lv * cc] += wa * loss;
        cb[(L + lv) * cc] += wa * win;
      };
      const PairWeights w = km_walk(*k.hierarchy, *k.tables, k.data, p.n, a, b, on_level);
      rows[a + 2 * L * rc] += wb * w.tie;
      cb[2 * L * cc] += wa * w.tie;
      rows[a + (2 * L + 1) * rc] += wb * w.uninf;
      // A positive uninf acts as a flag here, and the whole tie weight is added: uninf 0.25, tie
      // 0.1 and wb 2 add 0.5 to column 2L + 1 and 0.2 to column 2L + 2.
      if (w.uninf > 0.0) rows[a + (2 * L + 2) * rc] += wb * w.tie;
    }
  }
}

void walk_km_counts_rows(const OutcomePlan& p, const KmPlan& k, int r0, int r1,
                         KmPassCounts& c) {
  double* counts = c.levels;
  // The level counts ignore direction, so wins and losses are added together; the callback depends
  // on no pair and serves the whole scan.
  auto on_level = [counts](int lv, double win, double loss) { counts[lv] += win + loss; };
  for (int a = r0; a < r1; ++a) {
    for (int b = a + 1; b < p.n; ++b) {
      const PairWeights w = km_walk(*k.hierarchy, *k.tables, k.data, p.n, a, b, on_level);
      counts[p.L] += w.tie;
      c.uninf += w.uninf;
      if (w.uninf > 0.0) c.cens_tie += w.tie;
    }
  }
}

void walk_km_totals_rows(const OutcomePlan& p, const KmPlan& k, int r0, int r1, double* w,
                         double* ties, double* tied) {
  for (int a = r0; a < r1; ++a) {
    for (int b = a + 1; b < p.n; ++b) {
      // Only the pair's totals are needed, so the per-level callback does nothing.
      const PairWeights pw =
          km_walk(*k.hierarchy, *k.tables, k.data, p.n, a, b, [](int, double, double) {});
      const double net = pw.win - pw.loss;
      w[a] += net;
      w[b] -= net;
      ties[a] += pw.tie;
      ties[b] += pw.tie;
      *tied += pw.tie;
    }
  }
}

void walk_km_cross_rows(const OutcomePlan& p, const KmPlan& k, const double* group, int r0,
                        int r1, double* cross, int64_t col, double* lev) {
  const int n = p.n, L = p.L;
  const int64_t L1 = L + 1;
  for (int a = r0; a < r1; ++a) {
    // columns 0 and 1 of the level table: won by the group-1 member, by the other
    const int64_t a_col = group[a] == 1.0 ? 0 : L1, b_col = group[a] == 1.0 ? L1 : 0;
    // The target columns depend only on the group of a, so one callback serves the whole row.
    auto on_level = [lev, a_col, b_col](int lv, double win, double loss) {
      lev[lv + a_col] += win;
      lev[lv + b_col] += loss;
    };
    for (int b = a + 1; b < n; ++b) {
      if (group[a] == group[b]) continue;
      const PairWeights w = km_walk(*k.hierarchy, *k.tables, k.data, n, a, b, on_level);
      cross[a] += w.win;
      cross[col + a] += w.loss;
      cross[2 * col + a] += w.tie;
      cross[b] += w.loss;
      cross[col + b] += w.win;
      cross[2 * col + b] += w.tie;
      lev[L + 2 * L1] += w.tie;
    }
  }
}

void walk_km_pair_weights(const OutcomePlan& p, const KmPlan& k, int a, int b0, int cnt,
                          double* win, double* loss, double* tie) {
  for (int i = 0; i < cnt; ++i) {
    const PairWeights pw =
        km_walk(*k.hierarchy, *k.tables, k.data, p.n, a, b0 + i, [](int, double, double) {});
    win[i] = pw.win;
    loss[i] = pw.loss;
    tie[i] = pw.tie;
  }
}

}  // namespace

// The entries are matched to the fields of OutcomeKernels by position, so a new kernel must be
// inserted at the same place in both. The extern declaration in the header gives this const object
// external linkage.
const OutcomeKernels walk_kernels = {"walk",
                                     &walk_counts_rows,
                                     &walk_totals_rows,
                                     &walk_cross_rows,
                                     &walk_decide_run,
                                     &walk_cross_level_rows,
                                     &walk_outcome_values,
                                     &walk_km_cross_level_rows,
                                     &walk_km_counts_rows,
                                     &walk_km_totals_rows,
                                     &walk_km_cross_rows,
                                     &walk_km_pair_weights,
                                     nullptr};  // the influence walk is km_influence_scan.cpp's own

}  // namespace korvat
