// The unweighted fast row of the eta-only evaluation on vector units, built
// for the portable instruction set and, on x86-64 with GCC or Clang, for AVX2
// + FMA and AVX-512 too; the widest the processor supports is picked once at
// run time (KORVAT_KERNEL = "portable", "avx2" or "avx512" forces one, e.g.
// for the same bits on workers whose processors differ).
#ifndef KORVAT_ETA_SIMD_H
#define KORVAT_ETA_SIMD_H

#include <cstdint>

namespace korvat {

struct EtaRow;

struct FastRowArgs {
  const double* u;   // exp(eta / 2) per group
  const double* iu;  // its reciprocal
  const double* xc;  // covariates, column-major, column stride K
  int64_t K;
  int p;
  double ug, iug, delta;
  int h0, h1;
  double* col_grad;
  double* col_weight;
  double* col_cross;
  double* row_cov;  // p sums, written
};

// The largest p the vector rows take; wider designs use the scalar row.
const int kMaxVectorCovariates = 16;

typedef void (*FastRowFn)(const FastRowArgs& a, EtaRow& row);

FastRowFn pick_fast_row(bool use_delta, bool need_info);

// One run of partners b = b0 .. b1-1 of subject a in the covariance pass, all
// after a, with the pair outcomes (a first, indexed from b0) as whole values
// (+1 a wins, -1 b wins, 0 tie) in `value`, or as weights in win/loss/tie.
struct ScoreRunArgs {
  const double* us;   // exp(eta / 2) per subject
  const double* ius;  // its reciprocal
  const double* xs;   // covariates per subject, column-major, column stride n
  int64_t n;
  int p;
  double ua, iua, delta;
  const double* xa;  // a's covariates
  int b0, b1;
  const double* value;
  const double* win;
  const double* loss;
  const double* tie;
  double* cols;  // the tile's column sums: kind k of subject b at cols[k * stride + b - c0]
  int c0, stride;
};

// Longest run a ScoreRunFn takes.
const int kScoreRunMax = 256;

// Adds a's sums over the run to `sums`: [0] t, [1] t^2, [2] e, [3] t e,
// [4] e^2, then t x_b (p), then t^2 x_b (p); and b's, the same kinds seen
// from b (-t, t^2, e, -t e, e^2, -t x_a, t^2 x_a), to the column sums.
typedef void (*ScoreRunFn)(const ScoreRunArgs& a, double* sums);

// One pair (a, b) of the covariance pass on its own, with its t and e: the
// same additions, in the same order, as the vector kernels make per lane.
// Covariate c of b is xs[c * n + b], of a xa[c * xa_stride]; col is b's
// column cell of kind 0, kinds `cs` apart.
inline void add_pair_scores(double t, double e, bool use_delta, int p, const double* xs,
                            int64_t n, int b, const double* xa, int64_t xa_stride, int64_t cs,
                            double* sums, double* col) {
  const double tt = t * t;
  sums[0] += t;
  sums[1] += tt;
  col[0] -= t;
  col[cs] += tt;
  for (int c = 0; c < p; ++c) {
    sums[5 + c] += t * xs[c * n + b];
    sums[5 + p + c] += tt * xs[c * n + b];
    col[(5 + c) * cs] -= t * xa[c * xa_stride];
    col[(5 + p + c) * cs] += tt * xa[c * xa_stride];
  }
  if (use_delta) {
    sums[2] += e;
    sums[3] += t * e;
    sums[4] += e * e;
    col[2 * cs] += e;
    col[3 * cs] -= t * e;
    col[4 * cs] += e * e;
  }
}

ScoreRunFn pick_score_run(bool use_delta, bool whole);

// Two row subjects against the same run, whole outcomes (each args' value):
// the sums of two ScoreRunFn calls, the column sums touched once per pair of
// rows.
typedef void (*ScoreTwoRowsFn)(const ScoreRunArgs& a, const ScoreRunArgs& a2, double* sums,
                               double* sums2);

ScoreTwoRowsFn pick_score_two_rows(bool use_delta);

// "portable", "avx2" or "avx512": the variant pick_fast_row uses.
const char* eta_kernel_name();

}  // namespace korvat

#endif
