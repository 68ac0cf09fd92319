#include "eta_evaluation.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "../driver/plans.h"
#include "../reference/pair_accumulator.h"
#include "eta_kernel.h"

namespace korvat {

EtaPoint::EtaPoint(const TotalsDesign& d, const Eigen::VectorXd& beta, double log_delta_,
                   bool use_delta_)
    : eta(Eigen::VectorXd::Zero(d.K())),
      u(d.K()),
      iu(d.K()),
      log_delta(use_delta_ ? log_delta_ : 0.0),
      delta(use_delta_ ? std::exp(log_delta_) : 0.0),
      use_delta(use_delta_) {
  eta.noalias() += d.X * beta;
  eta_min = eta.minCoeff();
  eta_max = eta.maxCoeff();
  for (int g = 0; g < d.K(); ++g) {
    u[g] = std::exp(eta[g] * 0.5);
    iu[g] = 1.0 / u[g];
  }
}

int eta_block_count(const TotalsDesign& d, int blocks) {
  return static_cast<int>(row_blocks(d.K(), blocks).size()) - 1;
}

namespace {

// Per-thread working memory: three per-group column sums (O(K)), the row
// sums of covariates (O(p)), reused block after block.
struct EtaScratch {
  std::vector<double> col_grad, col_weight, col_cross, row_cov;
  EtaScratch(int K, int p) : col_grad(K, 0.0), col_weight(K, 0.0), col_cross(K, 0.0), row_cov(p, 0.0) {}
};

// The rows a .. b - 1 of the block of rows r0 .. r1 - 1 (consecutive runs
// of its rows, in order, with the same scratch): each row's own side goes to
// the record as it comes, the second subjects' side after the block's last.
template <bool UseDelta, bool NeedInfo, bool Weighted>
void block_rows(const TotalsDesign& d, const EtaPoint& pt, int r0, int a, int b, int r1,
                EtaScratch& s, FastRowFn vector_row, double* rec) {
  const int p = d.p();
  const int q = p + (UseDelta ? 1 : 0);
  const double* xr = d.Xr.data();
  const double* m = d.m.data();
  double* info = rec + 1 + q;
  EtaRow row;
  for (int g = a; g < b; ++g) {
    const int h0 = g + 1, h1 = d.stratum_end[g];
    if (h0 >= h1) continue;
    eta_row<UseDelta, NeedInfo, Weighted>(pt, d, g, h0, h1, s.col_grad.data(), s.col_weight.data(),
                                          s.col_cross.data(), s.row_cov.data(), vector_row, row);
    // Row g's own side of its pairs, in parameter space.
    const double mg = m[g];
    const double* xg = xr + static_cast<int64_t>(g) * p;
    rec[0] -= mg * row.sum_log;
    for (int c = 0; c < p; ++c) rec[1 + c] -= mg * (0.5 * row.sum_diff) * xg[c];
    if (UseDelta) rec[1 + p] -= mg * row.sum_tie;
    if (NeedInfo) {
      const double* S = s.row_cov.data();
      for (int l = 0; l < p; ++l)
        for (int k = 0; k < p; ++k)
          info[k + l * q] += mg * ((row.sum_weight * xg[k]) * xg[l] - xg[k] * S[l] - S[k] * xg[l]);
      if (UseDelta) {
        info[p + p * q] += mg * row.sum_tie_info;
        for (int k = 0; k < p; ++k) info[k + p * q] -= mg * row.sum_cross * xg[k];
      }
    }
  }
  // The second subjects' side, gathered per group over the block's rows.
  if (b < r1) return;
  int col_end = r0 + 1;
  for (int g = r0; g < r1; ++g)
    if (g + 1 < d.stratum_end[g]) col_end = std::max(col_end, d.stratum_end[g]);
  for (int h = r0 + 1; h < col_end; ++h) {
    const double mh = m[h];
    const double* xh = xr + static_cast<int64_t>(h) * p;
    const double gcol = s.col_grad[h];
    for (int c = 0; c < p; ++c) rec[1 + c] += mh * (0.5 * gcol) * xh[c];
    s.col_grad[h] = 0.0;
    if (NeedInfo) {
      const double wcol = s.col_weight[h];
      for (int l = 0; l < p; ++l)
        for (int k = 0; k < p; ++k) info[k + l * q] += mh * (wcol * xh[k]) * xh[l];
      s.col_weight[h] = 0.0;
      if (UseDelta) {
        const double ccol = s.col_cross[h];
        for (int k = 0; k < p; ++k) info[k + p * q] += mh * ccol * xh[k];
        s.col_cross[h] = 0.0;
      }
    }
  }
}

typedef void (*BlockFn)(const TotalsDesign&, const EtaPoint&, int, int, int, int, EtaScratch&,
                        FastRowFn, double*);

template <bool U, bool N>
BlockFn pick_weighted(bool weighted) {
  return weighted ? &block_rows<U, N, true> : &block_rows<U, N, false>;
}

BlockFn pick_block_fn(bool use_delta, bool need_info, bool weighted) {
  if (use_delta) return need_info ? pick_weighted<true, true>(weighted) : pick_weighted<true, false>(weighted);
  return need_info ? pick_weighted<false, true>(weighted) : pick_weighted<false, false>(weighted);
}

}  // namespace

void eta_block_records(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int blocks,
                       int block_from, int block_to, int threads, double* records) {
  const int q = d.p() + (pt.use_delta ? 1 : 0);
  const int width = totals_record_width(q);
  const BlockSet plan = all_pair_blocks(d.K(), blocks, threads, block_from, block_to);
  const int nb = plan.size();
  if (nb <= 0) return;
  std::fill(records, records + static_cast<int64_t>(nb) * width, 0.0);
  bool weighted = false;
  for (double mg : d.m) weighted = weighted || mg != 1.0;
  const BlockFn fn = pick_block_fn(pt.use_delta, need_info, weighted);
  const FastRowFn vector_row =
      d.p() <= kMaxVectorCovariates ? pick_fast_row(pt.use_delta, need_info) : nullptr;
  // Scratch is allocated here, one per thread: nothing in the region allocates.
  const int team = plan.team;
  std::vector<Spaced<EtaScratch> > scratch(team, Spaced<EtaScratch>(EtaScratch(d.K(), d.p())));
  const int* bp = plan.bounds.data();
  // A block's second-subject sums build up in its slot's scratch until its
  // last row, which empties it again: each slot takes its blocks one after
  // another, a wave may end inside a block, which its slot takes up at the
  // next row (rows in order, into the block's own record: the sums are those
  // of one pass).
  drive(plan, scratch_slots(team), BlockRows(plan),
        [&](int t, int64_t a, int64_t b, int slot, int) {
          fn(d, pt, bp[t], static_cast<int>(a), static_cast<int>(b), bp[t + 1],
             scratch[slot].value, vector_row,
             records + static_cast<int64_t>(t - block_from) * width);
        });
}

void eta_summed_records(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int blocks,
                        int threads, double* sum) {
  const int q = d.p() + (pt.use_delta ? 1 : 0);
  const int width = totals_record_width(q);
  const BlockSet plan = all_pair_blocks(d.K(), blocks, threads);
  bool weighted = false;
  for (double mg : d.m) weighted = weighted || mg != 1.0;
  const BlockFn fn = pick_block_fn(pt.use_delta, need_info, weighted);
  const FastRowFn vector_row =
      d.p() <= kMaxVectorCovariates ? pick_fast_row(pt.use_delta, need_info) : nullptr;
  // a record and a scratch per thread, each record added into `sum` in block
  // order before its slot takes its next block
  const int slots = std::max(1, std::min(plan.team, plan.size()));
  std::vector<Spaced<EtaScratch> > scratch(slots, Spaced<EtaScratch>(EtaScratch(d.K(), d.p())));
  std::vector<double> rec(static_cast<size_t>(slots) * width, 0.0);
  const int* bp = plan.bounds.data();
  drive(
      plan, merged_records(slots), BlockRows(plan),
      [&](int t, int64_t a, int64_t b, int slot, int) {
        fn(d, pt, bp[t], static_cast<int>(a), static_cast<int>(b), bp[t + 1],
           scratch[slot].value, vector_row, rec.data() + static_cast<int64_t>(slot) * width);
      },
      [&](int, int slot) {
        std::fill(rec.begin() + static_cast<int64_t>(slot) * width,
                  rec.begin() + static_cast<int64_t>(slot + 1) * width, 0.0);
      },
      [&](int, int slot) {
        const double* r = rec.data() + static_cast<int64_t>(slot) * width;
        for (int j = 0; j < width; ++j) sum[j] += r[j];
      });
}

void merge_eta_records(const double* records, int n_records, const TotalsDesign& d,
                       const Eigen::VectorXd& beta, double log_delta, bool use_delta,
                       bool need_info, const std::vector<double>& wk, double T, double& loglik,
                       Eigen::VectorXd& grad, Eigen::MatrixXd& info) {
  const int p = d.p(), K = d.K();
  const int q = p + (use_delta ? 1 : 0);
  const int width = totals_record_width(q);
  std::vector<double> tot(width, 0.0);
  for (int r = 0; r < n_records; ++r)
    for (int j = 0; j < width; ++j) tot[j] += records[static_cast<int64_t>(r) * width + j];

  // Outcome terms: 1/2 sum eta_a w_a, 1/2 X'w, T log(delta) and T.
  const Eigen::VectorXd eta = d.X * beta;
  double ew = 0.0;
  for (int g = 0; g < K; ++g) ew += eta[g] * wk[g];
  const Eigen::Map<const Eigen::VectorXd> w(wk.data(), K);
  const Eigen::VectorXd xw = d.X.transpose() * w;
  // Pairs inside a group: f = 0, no covariate difference.
  double within = 0.0;
  for (int g = 0; g < K; ++g) within += d.m[g] * (d.m[g] - 1.0) * 0.5;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  const PairProbabilities p0 = pair_probabilities(0.0, use_delta, log_delta, delta);

  loglik = tot[0] + 0.5 * ew - within * p0.L;
  if (use_delta) loglik += T * log_delta;
  grad.resize(q);
  for (int c = 0; c < p; ++c) grad[c] = tot[1 + c] + 0.5 * xw[c];
  if (use_delta) grad[p] = tot[1 + p] + T - within * p0.pT;
  if (!need_info) return;
  info.resize(q, q);
  for (int l = 0; l < q; ++l)
    for (int k = 0; k < q; ++k) info(k, l) = tot[1 + q + k + l * q];
  const Eigen::MatrixXd block = info.topLeftCorner(p, p);
  info.topLeftCorner(p, p) = (block + block.transpose()) / 2.0;
  if (use_delta) {
    info.row(p).head(p) = info.col(p).head(p).transpose();
    info(p, p) += within * ((p0.pA + p0.pB) * p0.pT);
  }
}

}  // namespace korvat
