// The model over all n(n-1)/2 pairs, streamed or from compact codes: one
// objective evaluation and the per-subject score pass, both on row blocks.
#ifndef KORVAT_ALL_PAIRS_MODEL_H
#define KORVAT_ALL_PAIRS_MODEL_H

#include "../third_party/eigen.h"

#include <cstdint>

#include <vector>

#include "all_pairs_outcomes.h"
#include "../driver/plans.h"
#include "../driver/pair_index.h"
#include "pair_accumulator.h"

namespace korvat {

// Working copies of one routine call: the centred covariates and their
// row-major copy.
struct AllPairsDesign {
  Eigen::MatrixXd Xc;
  std::vector<double> Xr;
};

// Checks the covariates and coefficients (at least 2 subjects, a parameter to
// fit, one coefficient per column) and builds the working copies.
AllPairsDesign prepare_all_pairs_design(const Eigen::Map<Eigen::MatrixXd>& X, int64_t coef_len,
                                        const char* coef_name, bool use_delta);

// Stops unless data has one row per subject of X.
void check_data_rows(int data_rows, Eigen::Index n);

// Stops unless codes hold one byte per pair of the n subjects of X.
void check_codes_length(int64_t len, Eigen::Index n);

// One evaluation over all pairs: each block fills its own accumulator in pair
// order; blocks are merged in block order.
template <class Source>
void all_pairs_objective(const Source& source, const AllPairsDesign& d, int blocks, int threads,
                         const Eigen::VectorXd& beta, double log_delta, bool use_delta,
                         bool need_hessian, double& loglik, Eigen::VectorXd& grad,
                         Eigen::MatrixXd& info) {
  const int n = static_cast<int>(d.Xc.rows());
  const int p = static_cast<int>(d.Xc.cols());
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(n);
  eta.noalias() += d.Xc * beta;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  const BlockSet plan = all_pair_blocks(n, blocks, threads);
  std::vector<Spaced<PairAccumulator> > acc(
      plan.n_blocks, Spaced<PairAccumulator>(PairAccumulator(n, p, use_delta, need_hessian)));
  const double* eta_p = eta.data();
  const double* xr = d.Xr.data();

  // a block's rows may come in several runs, in order (a wave may end inside
  // a block): each pair still goes to the block's accumulator in pair order
  drive(plan, own_records(), BlockRows(plan), [&](int t, int64_t r0, int64_t r1, int, int) {
    PairAccumulator& A = acc[t].value;
    for (int k = r0; k < r1; ++k) {
      const int64_t base = row_start(k, n) - (k + 1);
      for (int i = k + 1; i < n; ++i)
        A.add_pair(k, i, source(k, i, base + i), eta_p, xr, log_delta, delta);
    }
  });

  if (plan.n_blocks == 0) return;
  PairAccumulator& total = acc[0].value;
  for (int t = 1; t < plan.n_blocks; ++t) total.merge_from(acc[t].value);
  total.finish(d.Xc, use_delta, loglik, grad, info);
}

// Per-subject sums of pair score vectors (n x q, row-major), with a square
// tiling of the pair triangle so a tile of second subjects stays in cache.
// `own` receives the sum over pairs of each pair's score outer product,
// gathered at O(p) per pair: per first subject and column tile through a row
// buffer, per second subject through two scalars (t^2 and t e).
template <class Source>
Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> all_pairs_scores(
    const Source& source, const AllPairsDesign& d, int blocks, int threads, int tile,
    const Eigen::VectorXd& beta, double log_delta, bool use_delta, Eigen::MatrixXd& own) {
  typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMatrix;
  const int n = static_cast<int>(d.Xc.rows());
  const int p = static_cast<int>(d.Xc.cols());
  const int q = p + (use_delta ? 1 : 0);
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(n);
  eta.noalias() += d.Xc * beta;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  const BlockSet plan = all_pair_blocks(n, blocks, threads);
  // Score blocks and row buffers are all allocated here: nothing in the
  // parallel region may allocate or throw.
  std::vector<Spaced<RowMatrix> > M(plan.n_blocks, Spaced<RowMatrix>(RowMatrix::Zero(n, q)));
  // Per block: t^2 and t e per second subject (2n), then the q x q own sums.
  const int64_t own_width = 2 * static_cast<int64_t>(n) + static_cast<int64_t>(q) * q;
  std::vector<Spaced<std::vector<double> > > O(
      plan.n_blocks, Spaced<std::vector<double> >(std::vector<double>(own_width, 0.0)));
  // Row buffer: q scores, then t^2, t^2 x (p) and t e.
  std::vector<std::vector<double> > buffers(plan.n_blocks, std::vector<double>(2 * q + 2, 0.0));
  const double* xr = d.Xr.data();

  // in runs of whole row tiles from the block's first row, in order: the
  // tiles, and so every sum's order, are those of one pass over the block
  drive(plan, own_records(tile), BlockRows(plan), [&](int t, int64_t a, int64_t b, int, int) {
    const int r0 = plan.bounds[t], r1 = plan.bounds[t + 1];
    double* Mb = M[t].value.data();
    double* buf = buffers[t].data();
    double* t2col = O[t].value.data();
    double* tecol = t2col + n;
    double* C = tecol + n;
    double* t2x = buf + q + 1;
    // 64-bit tile starts: a tile edge near INT_MAX must not overflow.
    for (int64_t h = a; h < b; h += tile) {
      const int hend = static_cast<int>(std::min<int64_t>(h + tile, r1));
      for (int64_t w = h; w < n; w += tile) {
        const int wend = static_cast<int>(std::min<int64_t>(w + tile, n));
        for (int G = static_cast<int>(h); G < hend; ++G) {
          for (int c = 0; c < 2 * q + 2; ++c) buf[c] = 0.0;
          double t2 = 0.0, te = 0.0;
          const int64_t base = row_start(G, n) - (G + 1);
          const double* xg = xr + static_cast<int64_t>(G) * p;
          for (int i = std::max(static_cast<int>(w), G + 1); i < wend; ++i) {
            const int N = source(G, i, base + i);
            const double f = (eta[G] - eta[i]) / 2.0;
            const PairProbabilities pr = pair_probabilities(f, use_delta, log_delta, delta);
            const double c = pair_score_t<double>(N, pr.pA, pr.pB);
            const double cc = c * c;
            const double* xi = xr + static_cast<int64_t>(i) * p;
            double* Mi = Mb + static_cast<int64_t>(i) * q;
            for (int j = 0; j < p; ++j) {
              const double z = c * (xg[j] - xi[j]);
              buf[j] += z;
              Mi[j] += z;
              t2x[j] += cc * xi[j];
            }
            t2 += cc;
            t2col[i] += cc;
            if (use_delta) {
              const double z = (N == 0 ? 1.0 : 0.0) - pr.pT;
              buf[p] += z;
              Mi[p] += z;
              te += c * z;
              tecol[i] += c * z;
              C[p + p * q] += z * z;
            }
          }
          double* MG = Mb + static_cast<int64_t>(G) * q;
          for (int c = 0; c < q; ++c) MG[c] += buf[c];
          for (int l = 0; l < p; ++l)
            for (int k = 0; k < p; ++k)
              C[k + l * q] += (t2 * xg[k]) * xg[l] - (xg[k] * t2x[l] + t2x[k] * xg[l]);
          if (use_delta)
            for (int k = 0; k < p; ++k) C[k + p * q] += xg[k] * te;
        }
      }
    }
    if (b < r1) return;  // the second subjects' sums once the block's rows are done
    for (int i = r0 + 1; i < n; ++i) {
      const double* xi = xr + static_cast<int64_t>(i) * p;
      for (int l = 0; l < p; ++l)
        for (int k = 0; k < p; ++k) C[k + l * q] += (t2col[i] * xi[k]) * xi[l];
      if (use_delta)
        for (int k = 0; k < p; ++k) C[k + p * q] -= xi[k] * tecol[i];
    }
  });

  own.setZero(q, q);
  if (plan.n_blocks == 0) return RowMatrix::Zero(n, q);
  RowMatrix& total = M[0].value;
  for (int t = 1; t < plan.n_blocks; ++t) total += M[t].value;
  std::vector<double> ctot(static_cast<size_t>(q) * q, 0.0);
  for (int t = 0; t < plan.n_blocks; ++t)
    for (int j = 0; j < q * q; ++j) ctot[j] += O[t].value[2 * static_cast<int64_t>(n) + j];
  for (int l = 0; l < q; ++l)
    for (int k = 0; k < q; ++k) own(k, l) = ctot[k + l * q];
  // Only the upper-left block and column q-1 were gathered.
  const Eigen::MatrixXd blk = own.topLeftCorner(p, p);
  own.topLeftCorner(p, p) = (blk + blk.transpose()) / 2.0;
  if (use_delta) own.row(p).head(p) = own.col(p).head(p).transpose();
  return total;
}

}  // namespace korvat

#endif
