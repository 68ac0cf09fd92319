// The Kaplan-Meier influence scan in the branch-free outcome pass: the
// cross-group sums of every cut of the hierarchy and the derivatives of the
// cross-group wins and losses with respect to the Kaplan-Meier tables' cells
// (km_influence_scan.cpp carries them on to the curves).
//
// For a row subject a and a run of second subjects b (one group, one curve),
// a rule's probabilities read the second subjects' cells at a's curve and
// a's cells at the run's curve. So the derivatives with respect to the
// second subjects' cells are added to contiguous columns, and those with
// respect to a's cells are kept per lane and summed at the end of the run.
// Every case of a rule is evaluated for every lane and selected, as in the
// Kaplan-Meier pass (km_kernel.inc), whose probabilities these are to the
// bit; the derivatives and sums agree with the pair walk to rounding (they
// are added in another order).
#ifndef KORVAT_KM_INFLUENCE_PASS_H
#define KORVAT_KM_INFLUENCE_PASS_H

#include <cstdint>
#include <vector>

namespace korvat {

// One Kaplan-Meier rule as seen from one row subject against one run.
struct KmGradRule {
  int32_t variant;  // 0: the row subject is missing or ineligible (nothing decided)
  int32_t event_a, elig, mode, swap;
  const double *x, *inv, *cA, *cB, *cD, *cCE, *cCM;  // second subjects' values at a's curve
  const int64_t *ev, *e;
  double xa, thr, abs_a, tol_scale, ia;
  int64_t ct, at_zero;
  double rA, rB, rD, rCE, rCM;  // a's values at the run's curve
  int64_t col_off[6];           // the second subjects' cells: INV, A, B, D, CE, CM at a's curve
  int64_t row_cell[6];          // a's cells at the run's curve
};

// What every block reads. Two uses: the cross-group wins W and losses L of
// every cut of the hierarchy (x null: two outputs, W's then L's, pairs across
// groups only, cut sums kept), and the score of a btd() fit (x set: for each
// column c of x the output (x_a - x_b) / 2 (w - l), then with `delta` the
// output -(w + l), summed over every pair a < b, the whole hierarchy only).
struct KmInfluenceTask {
  const double* group;    // per subject as doubles, padded (cross use)
  const int32_t* group_end;  // one past the last subject of the run of equal groups from s
  const int64_t* at;      // [(K - 1) L + r]: rule r's table in cut K's derivatives, -1 if none
  int64_t acc_size;       // doubles of one output's derivatives
  int64_t stride;         // n + kOutcomePad: column length of the tables and sums
  const double* x = nullptr;  // score use: p columns of stride entries
  int32_t p = 0;
  int32_t delta = 0;
  int32_t outputs = 2;
};

// One block's sums. cut: per cut K (1..L), 3 columns (wins, losses, ties)
// of stride entries from 3 stride (K - 1); lev: the (L + 1) x 3 decisions per
// level for and against the group-1 member and the ties (both unused by the
// score); acc: each output's derivatives in turn. scratch: kernel work space of km_influence_scratch()
// doubles; rules: L entries.
struct KmInfluenceBlock {
  double* lev;
  double* cut;
  double* acc;
  double* scratch;
  KmGradRule* rules;
  // The chunks of second subjects to take, chunk_from .. chunk_to - 1 of
  // those from the block's first row on (kInfluenceChunk each): a block
  // scanned in several calls over consecutive chunks adds what one call over
  // all of them adds, in the same order.
  int chunk_from = 0;
  int chunk_to = 2147483647;
};

// Second subjects per chunk: 60 derivative columns of two rules and three
// levels then take 240 KB.
const int kInfluenceChunk = 512;

// The chunks of a block whose first row is r0, of n subjects (at least one).
inline int km_influence_chunks(int r0, int n) {
  const int64_t cols = static_cast<int64_t>(n) - r0 - 1;
  return cols <= 0 ? 1 : static_cast<int>((cols + kInfluenceChunk - 1) / kInfluenceChunk);
}

// Work space of the kernel for L levels and a task's outputs and p, in doubles.
inline int64_t km_influence_scratch(int L, int outputs, int p) {
  const int64_t l = L;
  const int64_t vectors = 26 * l + 3 * l + 1 + 5 * l + 6 * outputs * l * l + 3 * l + 2 * l + 1 + p;
  return vectors * 8 + 8;
}

}  // namespace korvat

#endif
