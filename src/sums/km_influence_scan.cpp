// The influence of the Kaplan-Meier curves on the cross-group win and loss
// totals, per subject, so that standard errors can account for the curves
// being estimated rather than known.
//
// The totals W (wins of the group coded 1 over the other group) and L (its
// losses) are sums over the cross-group pairs of scores that read the curves
// through the per-subject tables (km_tables.h). Their derivatives are taken
// in reverse: each pair adds the derivative of its score with respect to
// every table cell it read (through the walk over the levels and, for a
// repeated endpoint, through the conditioning on the earlier rule); the cell
// derivatives are then carried to the values of the curves after each jump,
// and from there to the hazard increments dL_l = d_l / Y_l of each curve.
// The influence of subject i on W through its own group's curve is
//   sum_l dW/dL_l (dN_i(u_l) - Y_i(u_l) dL_l) / Y_l,
// the first-order change of W when i enters the estimate of the hazard; the
// sum over a curve's subjects is the linear term of W(curve) - W(true curve).
// The same pass, with other weights on each pair's win and loss, gives the
// pooled curve's influence on the score of a btd() fit.
#include <algorithm>
#include <memory>

#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../km/km_curve.h"
#include "km_influence_scan.h"
#include "../km/km_influence_curves.h"
#include "../kernels/km_influence_pass.h"
#include "../kernels/km_pass.h"
#include "../km/km_tables.h"
#include "../kernels/outcome_pass.h"

namespace {

using korvat::KmCurve;
using korvat::KmField;
using korvat::KmPartials;
using korvat::RuleJumps;
using korvat::finish_influence;
using korvat::reduce_cells;
using korvat::rule_jumps;
using korvat::table_influence;

// acc[cell] += x * d(pa)/d(cell) + y * d(pb)/d(cell) over the listed cells.
inline void push_partials(const KmPartials& p, double x, double y, double* acc) {
  for (int i = 0; i < p.count; ++i) acc[p.cell[i]] += x * p.da[i] + y * p.db[i];
}

// The derivatives of one level's probabilities for one pair, seen from a,
// with respect to the cells of the tables: rule k's own and, for a repeated
// endpoint, those of the earlier rule it is conditioned on. carry(x, y, acc)
// adds x d(pa) + y d(pb) to the derivatives in acc (all rules' tables).
struct LevelGrad {
  KmPartials pk, pc;
  int64_t ok = -1, oc = -1;  // table offsets; -1: no derivative
  bool conditioned = false, act_a = false, act_b = false;
  double open = 1.0, pa = 0.0, pb = 0.0;
  double level_a = 0.0, level_b = 0.0;  // the level's probabilities, as km_level() gives them

  LevelGrad() {}
  LevelGrad(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
            int64_t n, int k, int32_t a, int32_t b) {
    set(h, km, values, n, k, a, b);
  }
  // Recomputes in place (a scan keeps one per level and reuses it pair after pair).
  void set(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
           int64_t n, int k, int32_t a, int32_t b) {
    pk.count = pc.count = 0;
    ok = oc = -1;
    conditioned = act_a = act_b = false;
    open = 1.0;
    pa = pb = level_a = level_b = 0.0;
    const double* tab = km.rule(k);
    unsigned char flag = 0;
    if (tab == nullptr) {
      korvat::km_rule(h[k], tab, km, values, n, a, b, level_a, level_b, flag);
      return;
    }
    double ua, ub;
    korvat::km_rule(h[k], tab, km, values, n, a, b, ua, ub, flag, pk);
    level_a = ua;
    level_b = ub;
    ok = km.offset[k];
    const int c = km.cond[k];
    if (c < 0 || (ua == 0.0 && ub == 0.0)) return;
    double ca, cb;
    korvat::km_rule(h[c], km.rule(c), km, values, n, a, b, ca, cb, flag, pc);
    open = 1.0 - ca - cb;
    if (open <= 0.0) {  // the earlier rule decided the pair: nothing depends on this level
      ok = -1;
      level_a = level_b = 0.0;
      return;
    }
    conditioned = true;
    oc = km.offset[c];
    act_a = ua > ca;
    act_b = ub > cb;
    pa = act_a ? (ua - ca) / open : 0.0;
    pb = act_b ? (ub - cb) / open : 0.0;
    level_a = pa;
    level_b = pb;
  }

  void carry(double x, double y, double* acc) const {
    if (ok < 0) return;
    if (!conditioned) {
      push_partials(pk, x, y, acc + ok);
      return;
    }
    // pa = (ua - ca) / (1 - ca - cb) where active, and the same for pb
    push_partials(pk, act_a ? x / open : 0.0, act_b ? y / open : 0.0, acc + ok);
    const double on_ca = (act_a ? x * (pa - 1.0) : 0.0) + y * pb;
    const double on_cb = x * pa + (act_b ? y * (pb - 1.0) : 0.0);
    push_partials(pc, on_ca / open, on_cb / open, acc + oc);
  }
};

// The walk of one pair again, keeping each level's probabilities (pa, pb)
// and entering weight (wk); returns the last level visited. Then, from the
// last level back, the derivatives of the pair's win and loss weights with
// respect to each level's probabilities: win = sum_k w_k pa_k with
// w_{k+1} = w_k (1 - pa_k - pb_k); vw, vl are the win and loss weights of the
// levels after k per unit of weight entering them. visit(k, xw, yw, xl, yl)
// receives d win / d(pa_k, pb_k) and d loss / d(pa_k, pb_k).
template <class Visit>
void walk_derivatives(const korvat::Hierarchy& h, const korvat::KmTables& km,
                      const double* values, int64_t n, int32_t a, int32_t b, double* pa,
                      double* pb, double* wk, Visit visit) {
  const int L = static_cast<int>(h.size());
  double w = 1.0;
  int last = -1;
  for (int k = 0; k < L; ++k) {
    unsigned char flag = 0;
    korvat::km_level(h, km, values, n, k, a, b, pa[k], pb[k], flag);
    wk[k] = w;
    last = k;
    w = korvat::km_weight_left(w, pa[k], pb[k]);
    if (w == 0.0) break;
  }
  double vw = 0.0, vl = 0.0;
  for (int k = last; k >= 0; --k) {
    visit(k, wk[k] * (1.0 - vw), -wk[k] * vw, -wk[k] * vl, wk[k] * (1.0 - vl));
    const double rest = std::max(0.0, 1.0 - pa[k] - pb[k]);
    vw = pa[k] + rest * vw;
    vl = pb[k] + rest * vl;
  }
}


// The sums of every cut of the hierarchy and the derivatives of each cut's
// W and L with respect to the tables' cells, from one visit of the pairs.
// cut: n x 3 per cut (wins, losses, ties of each subject); accW, accL: per
// cut K from at[K - 1], over the tables of its first K rules (a prefix of
// the store); by_level: (L + 1) x 3 as cpp_km_cross returns it.
struct CutSums {
  std::vector<double> cut, by_level;
  std::vector<double> acc;     // W's derivatives, then L's from `losses`
  std::vector<int64_t> at;     // per cut K: its derivatives from at[K - 1]
  int64_t losses = 0, stride = 0;  // columns of the tables `stride` apart
};

// The pair walk: each cut's sums and derivatives added pair by pair in the
// order a scan of the cut hierarchy adds them. Selected with the "walk"
// build of the outcome pass, it is the reference of the vector kernels.
void walk_cut_sums(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
                   int n, const int* g, const std::vector<size_t>& at, const korvat::BlockSet& plan,
                   CutSums& out) {
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;
  const size_t acc_size = at[L];
  struct Record {
    std::vector<double> levels, cut, accW, accL, pa, pb, w;
    std::vector<LevelGrad> grads;
  };
  // sized one by one rather than copied from a first record: the derivative
  // buffers are large, and a copy reads as much as it writes
  std::vector<korvat::Spaced<Record> > rec(plan.n_blocks, korvat::Spaced<Record>(Record{}));
  for (korvat::Spaced<Record>& sr : rec) {
    Record& r = sr.value;
    r.levels.assign(3 * L1, 0.0);
    r.cut.assign(3 * n64 * L, 0.0);
    r.accW.assign(acc_size, 0.0);
    r.accL.assign(acc_size, 0.0);
    r.pa.assign(L, 0.0);
    r.pb.assign(L, 0.0);
    r.w.assign(L + 1, 0.0);
    r.grads.resize(L);
  }

  korvat::drive(plan, korvat::own_records(), korvat::whole_block,
                [&](int t, int64_t, int64_t, int, int) {
    const int r0 = plan.bounds[t], r1 = plan.bounds[t + 1];
    Record& r = rec[t].value;
    double* lev = r.levels.data();
    double *pa = r.pa.data(), *pb = r.pb.data(), *wk = r.w.data();
    LevelGrad* grads = r.grads.data();
    for (int a = r0; a < r1; ++a) {
      const int64_t a_col = g[a] == 1 ? 0 : L1, b_col = g[a] == 1 ? L1 : 0;
      const bool a_first = g[a] == 1;  // W is a's wins when a is in group 1
      for (int b = a + 1; b < n; ++b) {
        if (g[a] == g[b]) continue;
        // the walk of km_walk(), each level's derivatives kept for the cuts
        double w = 1.0;
        int last = -1;
        for (int k = 0; k < L; ++k) {
          grads[k].set(h, km, values, n64, k, a, b);
          pa[k] = grads[k].level_a;
          pb[k] = grads[k].level_b;
          wk[k] = w;
          last = k;
          w = korvat::km_weight_left(w, pa[k], pb[k]);
          if (w == 0.0) break;
        }
        wk[last + 1] = w;
        // the sums of each cut, added as the walk of the cut hierarchy adds them
        double win = 0.0, loss = 0.0;
        for (int k = 0; k < L; ++k) {
          double tie = 0.0;  // past the level that closed the pair nothing is open
          if (k <= last) {
            if (pa[k] != 0.0 || pb[k] != 0.0) {
              const double wa = wk[k] * pa[k], wb = wk[k] * pb[k];
              lev[k + a_col] += wa;
              lev[k + b_col] += wb;
              win += wa;
              loss += wb;
            }
            tie = wk[k + 1];
          }
          double* cut = r.cut.data() + 3 * n64 * k;
          cut[a] += win;
          cut[n64 + a] += loss;
          cut[2 * n64 + a] += tie;
          cut[b] += loss;
          cut[n64 + b] += win;
          cut[2 * n64 + b] += tie;
          if (k == L - 1) lev[L + 2 * L1] += tie;
        }
        // each cut's derivatives of the pair's win and loss weights
        // (walk_derivatives() on the cut hierarchy)
        for (int K = 1; K <= L; ++K) {
          double* accW = r.accW.data() + at[K - 1];
          double* accL = r.accL.data() + at[K - 1];
          double vw = 0.0, vl = 0.0;
          for (int k = std::min(last, K - 1); k >= 0; --k) {
            const double xw = wk[k] * (1.0 - vw), yw = -wk[k] * vw, xl = -wk[k] * vl,
                         yl = wk[k] * (1.0 - vl);
            grads[k].carry(a_first ? xw : xl, a_first ? yw : yl, accW);
            grads[k].carry(a_first ? xl : xw, a_first ? yl : yw, accL);
            const double rest = std::max(0.0, 1.0 - pa[k] - pb[k]);
            vw = pa[k] + rest * vw;
            vl = pb[k] + rest * vl;
          }
        }
      }
    }
  });

  out.by_level.assign(3 * L1, 0.0);
  out.cut.assign(3 * n64 * L, 0.0);
  out.acc.assign(2 * acc_size, 0.0);
  out.at.assign(at.begin(), at.end());
  out.losses = static_cast<int64_t>(acc_size);
  out.stride = n64;
  double* accW = out.acc.data();
  double* accL = accW + acc_size;
  for (int t = 0; t < plan.n_blocks; ++t) {
    const Record& r = rec[t].value;
    for (size_t i = 0; i < out.by_level.size(); ++i) out.by_level[i] += r.levels[i];
    for (size_t i = 0; i < out.cut.size(); ++i) out.cut[i] += r.cut[i];
    for (size_t i = 0; i < acc_size; ++i) {
      accW[i] += r.accW[i];
      accL[i] += r.accL[i];
    }
  }
}

// The same from the vector kernel (km_influence_pass.h), on row blocks of
// near-equal numbers of cross pairs, with each cut's influence written to
// cut_psi (n x 2 per cut). Blocks run in waves of one per thread; each block
// reduces its derivatives with respect to the cells to those with respect to
// the curves (a few doubles per jump), and the reductions are added in block
// order: the sums never depend on the team, and no record of the cells is
// merged. A block touches only the cells of subjects from its first row on,
// and of the other curves than its rows' only those of its rows: only those
// are cleared and read.
void pass_cut_sums(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
                   int n, const int* g, const int* curve, int G, const std::vector<size_t>& at,
                   int blocks, int threads, const korvat::OutcomeKernels& kernels,
                   CutSums& out, double* cut_psi) {
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, values, n);
  const korvat::KmPlan kp = korvat::make_km_plan(h, km, values, n);
  const int64_t stride = pass.stride;
  const int64_t width = 1 + 5 * static_cast<int64_t>(G);  // columns of one rule's table
  // the same prefixes of the tables, their columns stride apart
  std::vector<int64_t> at_s(L + 1, 0);
  for (int K = 1; K <= L; ++K)
    at_s[K] = at_s[K - 1] + static_cast<int64_t>((at[K] - at[K - 1]) / static_cast<size_t>(n)) * stride;
  std::vector<int64_t> rule_at(static_cast<size_t>(L) * L, -1);
  for (int K = 1; K <= L; ++K)
    for (int r = 0; r < K; ++r)
      if (kp.offset[r] >= 0) rule_at[static_cast<size_t>(K - 1) * L + r] = at_s[K - 1] + kp.offset[r];
  std::vector<double> group(static_cast<size_t>(stride), std::nan(""));
  std::vector<int32_t> group_end(static_cast<size_t>(stride), static_cast<int32_t>(n));
  for (int s = 0; s < n; ++s) group[s] = static_cast<double>(g[s]);
  for (int s = n - 1; s >= 0; --s)
    group_end[s] = (s + 1 < n && g[s + 1] == g[s]) ? group_end[s + 1] : s + 1;
  korvat::KmInfluenceTask task;
  task.group = group.data();
  task.group_end = group_end.data();
  task.at = rule_at.data();
  task.acc_size = at_s[L];
  task.stride = stride;

  // each rule's jumps, and where each (cut, outcome, rule) puts its reduction
  std::vector<RuleJumps> jumps(L);
  for (int k = 0; k < L; ++k)
    if (km.rule(k) != nullptr) jumps[k] = rule_jumps(h, km, values, n64, curve, G, k);
  std::vector<int64_t> red_at(static_cast<size_t>(L) * L * 2, -1);
  int64_t red_size = 0;
  for (int K = 1; K <= L; ++K)
    for (int o = 0; o < 2; ++o)
      for (int r = 0; r < K; ++r)
        if (km.rule(r) != nullptr) {
          red_at[(static_cast<size_t>(K - 1) * 2 + o) * L + r] = red_size;
          red_size += jumps[r].size;
        }

  // the driver's plan of the pairs of different groups in row order
  const korvat::BlockSet set = korvat::group_pair_blocks(n, g, blocks, threads);
  const std::vector<int>& bounds = set.bounds;
  const korvat::BlockSet& plan = set;
  // per block: whether it has a cross pair, and its rows' curves
  std::vector<char> busy(plan.n_blocks, 0);
  std::vector<uint64_t> row_curves(plan.n_blocks, 0);
  for (int t = 0; t < plan.n_blocks; ++t)
    for (int a = bounds[t]; a < bounds[t + 1]; ++a) {
      if (group_end[a] < n) busy[t] = 1;
      row_curves[t] |= uint64_t(1) << curve[a];
    }
  // the part of column c of a rule's table that block t touches
  auto span = [&](int t, int64_t c, int64_t& lo, int64_t& hi) {
    const int gc = c == 0 ? -1 : static_cast<int>((c - 1) % G);
    lo = bounds[t];
    hi = (gc < 0 || (row_curves[t] >> gc & 1)) ? n64 : bounds[t + 1];
  };

  // The records' cells are left uninitialised: each block clears the parts
  // it touches, so the pages of the others are never written.
  struct Record {
    std::vector<double> lev, scratch, red;
    std::unique_ptr<double[]> cut, acc;
    std::vector<korvat::KmGradRule> rules;
  };
  const int wave = std::max(1, std::min(plan.team, plan.n_blocks));
  std::vector<Record> rec(wave);
  for (Record& r : rec) {
    r.lev.assign(3 * L1, 0.0);
    r.cut.reset(new double[3 * static_cast<size_t>(stride) * L]);
    r.acc.reset(new double[2 * static_cast<size_t>(at_s[L])]);
    r.scratch.assign(static_cast<size_t>(korvat::km_influence_scratch(L, 2, 0)), 0.0);
    r.red.assign(static_cast<size_t>(red_size), 0.0);
    r.rules.resize(L);
  }
  std::vector<double> red(static_cast<size_t>(red_size), 0.0);
  out.by_level.assign(3 * L1, 0.0);
  out.cut.assign(3 * n64 * L, 0.0);
  const int64_t columns = at_s[L] / stride;  // of one outcome
  auto chunks_of = [&](int t) {
    return std::pair<int64_t, int64_t>(0, korvat::km_influence_chunks(plan.bounds[t], n));
  };
  // a block's chunks of second subjects may come in several runs (a wave may
  // end inside a block): the record is cleared before the first and reduced
  // after the last; the records are merged in block order
  korvat::drive(
    plan, korvat::merged_records(wave), chunks_of,
    [&](int t, int64_t j0, int64_t j1, int slot, int) {
      if (!busy[t]) return;
      const int r0 = plan.bounds[t], r1 = plan.bounds[t + 1];
      Record& r = rec[slot];
      if (j0 == 0) {
      std::fill(r.lev.begin(), r.lev.end(), 0.0);
      // with the padding: the kernel adds zeros there
      for (int64_t c = 0; c < 3 * static_cast<int64_t>(L); ++c)
        std::fill(r.cut.get() + c * stride + r0, r.cut.get() + (c + 1) * stride, 0.0);
      for (int64_t c = 0; c < 2 * columns; ++c) {
        int64_t lo, hi;
        span(t, (c % columns) % width, lo, hi);
        std::fill(r.acc.get() + c * stride + lo, r.acc.get() + c * stride + hi, 0.0);
        std::fill(r.acc.get() + c * stride + n64, r.acc.get() + (c + 1) * stride, 0.0);
      }
      }
      korvat::KmInfluenceBlock blk{r.lev.data(), r.cut.get(), r.acc.get(), r.scratch.data(),
                                   r.rules.data()};
      blk.chunk_from = static_cast<int>(j0);
      blk.chunk_to = static_cast<int>(j1);
      kernels.km_influence_rows(pass, kp, task, r0, r1, blk);
      if (j1 < korvat::km_influence_chunks(r0, n)) return;
      std::fill(r.red.begin(), r.red.end(), 0.0);
      auto block_span = [&](int64_t c, int64_t& lo, int64_t& hi) { span(t, c, lo, hi); };
      for (int K = 1; K <= L; ++K)
        for (int o = 0; o < 2; ++o)
          for (int k = 0; k < K; ++k) {
            const int64_t ra = red_at[(static_cast<size_t>(K - 1) * 2 + o) * L + k];
            if (ra < 0) continue;
            const double* adj = r.acc.get() + o * at_s[L] + rule_at[static_cast<size_t>(K - 1) * L + k];
            reduce_cells(jumps[k], adj, stride, n64, curve, G, block_span, r.red.data() + ra);
          }
    },
    [](int, int) {},
    [&](int t, int slot) {
      if (!busy[t]) return;
      const Record& r = rec[slot];
      for (size_t i = 0; i < out.by_level.size(); ++i) out.by_level[i] += r.lev[i];
      for (int64_t c = 0; c < 3 * static_cast<int64_t>(L); ++c)
        for (int64_t s = bounds[t]; s < n64; ++s) out.cut[c * n64 + s] += r.cut[c * stride + s];
      for (int64_t i = 0; i < red_size; ++i) red[i] += r.red[i];
    });
  for (int K = 1; K <= L; ++K)
    for (int o = 0; o < 2; ++o)
      for (int k = 0; k < K; ++k) {
        const int64_t ra = red_at[(static_cast<size_t>(K - 1) * 2 + o) * L + k];
        if (ra >= 0) finish_influence(jumps[k], red.data() + ra, G, cut_psi + n64 * (2 * (K - 1) + o));
      }
}

// The pooled curve's influence on a btd() score from the vector kernel: the
// same blocks as the pair walk (every pair a < b), each block's derivatives
// reduced to the curve's jumps and the reductions added in block order.
void pass_score_influence(const korvat::Hierarchy& h, const korvat::KmTables& km,
                          const double* values, int n, const double* x, int p, bool use_delta,
                          int blocks, int threads, const korvat::OutcomeKernels& kernels,
                          double* psi) {
  const int L = static_cast<int>(h.size());
  const int q = p + (use_delta ? 1 : 0);
  const int64_t n64 = n;
  const std::vector<int> pooled(n, 0);
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, values, n);
  const korvat::KmPlan kp = korvat::make_km_plan(h, km, values, n);
  const int64_t stride = pass.stride;
  const int64_t acc_size = static_cast<int64_t>(kp.store.size());
  const int64_t columns = acc_size / stride;  // of one output
  // one cut, the whole hierarchy: rule r's table at its place in the store
  std::vector<int64_t> rule_at(static_cast<size_t>(L) * L, -1);
  for (int r = 0; r < L; ++r) rule_at[static_cast<size_t>(L - 1) * L + r] = kp.offset[r];
  std::vector<double> xs(static_cast<size_t>(std::max(p, 1)) * stride, 0.0);
  for (int c = 0; c < p; ++c) std::copy(x + c * n64, x + (c + 1) * n64, xs.begin() + c * stride);
  std::vector<double> group(static_cast<size_t>(stride), 0.0);
  std::vector<int32_t> group_end(static_cast<size_t>(stride), static_cast<int32_t>(n));
  korvat::KmInfluenceTask task;
  task.group = group.data();
  task.group_end = group_end.data();
  task.at = rule_at.data();
  task.acc_size = acc_size;
  task.stride = stride;
  task.x = xs.data();
  task.p = p;
  task.delta = use_delta ? 1 : 0;
  task.outputs = q;

  std::vector<RuleJumps> jumps(L);
  std::vector<int64_t> red_at(static_cast<size_t>(q) * L, -1);
  int64_t red_size = 0;
  for (int k = 0; k < L; ++k)
    if (km.rule(k) != nullptr) jumps[k] = rule_jumps(h, km, values, n64, pooled.data(), 1, k);
  for (int o = 0; o < q; ++o)
    for (int k = 0; k < L; ++k)
      if (km.rule(k) != nullptr) {
        red_at[static_cast<size_t>(o) * L + k] = red_size;
        red_size += jumps[k].size;
      }

  const korvat::BlockSet plan = korvat::all_pair_blocks(n, blocks, threads);
  struct Record {
    std::vector<double> scratch, red, lev;
    std::unique_ptr<double[]> acc;
    std::vector<korvat::KmGradRule> rules;
  };
  const int wave = std::max(1, std::min(plan.team, plan.n_blocks));
  std::vector<Record> rec(wave);
  for (Record& r : rec) {
    r.lev.assign(3 * static_cast<size_t>(L + 1), 0.0);
    r.acc.reset(new double[static_cast<size_t>(q) * acc_size]);
    r.scratch.assign(static_cast<size_t>(korvat::km_influence_scratch(L, q, p)), 0.0);
    r.red.assign(static_cast<size_t>(red_size), 0.0);
    r.rules.resize(L);
  }
  std::vector<double> red(static_cast<size_t>(red_size), 0.0);
  auto chunks_of = [&](int t) {
    return std::pair<int64_t, int64_t>(0, korvat::km_influence_chunks(plan.bounds[t], n));
  };
  // in runs of a block's chunks, as in the cross influence above
  korvat::drive(
    plan, korvat::merged_records(wave), chunks_of,
    [&](int t, int64_t j0, int64_t j1, int slot, int) {
      const int r0 = plan.bounds[t], r1 = plan.bounds[t + 1];
      Record& r = rec[slot];
      // a block touches the cells of subjects from its first row on
      if (j0 == 0)
        for (int64_t c = 0; c < q * columns; ++c)
          std::fill(r.acc.get() + c * stride + r0, r.acc.get() + (c + 1) * stride, 0.0);
      korvat::KmInfluenceBlock blk{r.lev.data(), nullptr, r.acc.get(), r.scratch.data(),
                                   r.rules.data()};
      blk.chunk_from = static_cast<int>(j0);
      blk.chunk_to = static_cast<int>(j1);
      kernels.km_influence_rows(pass, kp, task, r0, r1, blk);
      if (j1 < korvat::km_influence_chunks(r0, n)) return;
      std::fill(r.red.begin(), r.red.end(), 0.0);
      auto block_span = [&](int64_t, int64_t& lo, int64_t& hi) {
        lo = r0;
        hi = n64;
      };
      for (int o = 0; o < q; ++o)
        for (int k = 0; k < L; ++k) {
          const int64_t ra = red_at[static_cast<size_t>(o) * L + k];
          if (ra < 0) continue;
          reduce_cells(jumps[k], r.acc.get() + o * acc_size + kp.offset[k], stride, n64,
                       pooled.data(), 1, block_span, r.red.data() + ra);
        }
    },
    [](int, int) {},
    [&](int, int slot) {
      const std::vector<double>& rr = rec[slot].red;
      for (int64_t i = 0; i < red_size; ++i) red[i] += rr[i];
    });
  for (int o = 0; o < q; ++o)
    for (int k = 0; k < L; ++k) {
      const int64_t ra = red_at[static_cast<size_t>(o) * L + k];
      if (ra >= 0) finish_influence(jumps[k], red.data() + ra, 1, psi + o * n64);
    }
}

}  // namespace

namespace korvat {

void km_cross_influence(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                        int n, const int* group, const int* curve, int G, int blocks, int threads,
                        double* by_level_out, double* cut_sums, double* cut_psi) {
  const korvat::KmTables km = korvat::build_km_tables(h, flags, values, n, curve, G);
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;

  // per cut after level K (1..L): its derivatives at accW, accL[at[K - 1]],
  // over the tables of its own rules (its first K rules' tables, a prefix of
  // the store)
  const size_t rule_width = static_cast<size_t>(km.columns) * static_cast<size_t>(n);
  std::vector<size_t> at(L + 1, 0);
  size_t prefix = 0;
  for (int K = 1; K <= L; ++K) {
    if (km.offset[K - 1] >= 0) prefix = static_cast<size_t>(km.offset[K - 1]) + rule_width;
    at[K] = at[K - 1] + prefix;
  }
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  CutSums sums;
  // the vector kernels do not score competing events: the pair walk does
  if (kernels.km_influence_rows != nullptr && n > 0 && !km.any_cif) {
    pass_cut_sums(h, km, values, n, group, curve, G, at, blocks, threads, kernels, sums, cut_psi);
  } else {
    const korvat::BlockSet plan = korvat::all_pair_blocks(n, blocks, threads);
    walk_cut_sums(h, km, values, n, group, at, plan, sums);
    for (int K = 1; K <= L; ++K) {
      double* psi = &cut_psi[2 * n64 * (K - 1)];
      const double* accW = sums.acc.data() + sums.at[K - 1];
      table_influence(h, km, values, n64, curve, G, accW, psi, K, sums.stride);
      table_influence(h, km, values, n64, curve, G, accW + sums.losses, psi + n64, K,
                      sums.stride);
    }
  }
  std::copy(sums.by_level.begin(), sums.by_level.end(), by_level_out);
  std::copy(sums.cut.begin(), sums.cut.end(), cut_sums);
}

void km_score_influence(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                        int n, const double* x, int p, bool use_delta, int blocks, int threads,
                        double* psi_out) {
  const int q = p + (use_delta ? 1 : 0);
  const std::vector<int> pooled(n, 0);
  const korvat::KmTables km = korvat::build_km_tables(h, flags, values, n, pooled.data(), 1);
  const int L = static_cast<int>(h.size());
  const size_t width = km.store.size();
  const int64_t n64 = n;
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  if (kernels.km_influence_rows != nullptr && n > 0 && !km.any_cif) {
    pass_score_influence(h, km, values, n, x, p, use_delta, blocks, threads, kernels, psi_out);
    return;
  }

  // the pair walk: the reference of the vector kernels ("walk" build)
  struct Record {
    std::vector<double> acc, pa, pb, w, dx;
  };
  const korvat::BlockSet plan = korvat::all_pair_blocks(n, blocks, threads);
  std::vector<korvat::Spaced<Record> > rec(
      plan.n_blocks,
      korvat::Spaced<Record>(Record{std::vector<double>(width * q, 0.0), std::vector<double>(L),
                                    std::vector<double>(L), std::vector<double>(L),
                                    std::vector<double>(p)}));
  korvat::drive(plan, korvat::own_records(), korvat::whole_block,
                [&](int t, int64_t, int64_t, int, int) {
    const int r0 = plan.bounds[t], r1 = plan.bounds[t + 1];
    Record& r = rec[t].value;
    double* acc = r.acc.data();
    double* dx = r.dx.data();
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        for (int c = 0; c < p; ++c) dx[c] = 0.5 * (x[a + c * n64] - x[b + c * n64]);
        walk_derivatives(h, km, values, n64, a, b, r.pa.data(), r.pb.data(), r.w.data(),
                         [&](int k, double xw, double yw, double xl, double yl) {
                           const LevelGrad lg(h, km, values, n64, k, a, b);
                           for (int c = 0; c < p; ++c)
                             lg.carry(dx[c] * (xw - xl), dx[c] * (yw - yl), acc + c * width);
                           if (use_delta) lg.carry(-(xw + xl), -(yw + yl), acc + p * width);
                         });
      }
    }
  });
  std::vector<double> acc(width * q, 0.0);
  for (int t = 0; t < plan.n_blocks; ++t) {
    const std::vector<double>& r = rec[t].value.acc;
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += r[i];
  }
  for (int c = 0; c < q; ++c)
    table_influence(h, km, values, n64, pooled.data(), 1, acc.data() + c * width,
                    psi_out + c * n64);
}

}  // namespace korvat
