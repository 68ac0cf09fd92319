// One kernel body, compiled for several vector widths. GCC's vector
// extensions vectorise it at -O2 where `omp simd` did not; the body is
// force-inlined into wrappers carrying the target attribute, so each wrapper
// is compiled for its instruction set while Makevars stays portable.
#include "eta_simd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "eta_kernel.h"

namespace korvat {

namespace {

// Computes pair sums for the totals engine on vectors of 2, 4 or 8 doubles. One set of bodies
// takes a row of the eta-only evaluation, another takes one or two row subjects of the covariance
// pass; both take whole vectors first and finish the remaining pairs without them. KORVAT_VARIANTS
// turns the bodies into plain functions per instruction set, which fill one Variant table each.
// The pick functions ask choose_variant for a table and index it by flags, so callers hold only a
// function pointer. Row results go to the caller's row sums and partner results to column arrays,
// which the bodies add to and never clear.
#define KORVAT_INLINE inline __attribute__((always_inline))

// Vector types at namespace scope: GCC drops vector_size on a typedef that
// depends on a template parameter.
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
// Maps a lane count to its vector type, so a body templated on W can name the type without
// declaring a dependent typedef. Only 2, 4 and 8 are defined; another W fails to compile.
template <int W> struct VecOf;
template <> struct VecOf<2> { typedef v2d type; };
template <> struct VecOf<4> { typedef v4d type; };
template <> struct VecOf<8> { typedef v8d type; };

template <int W, bool UseDelta, bool NeedInfo>
KORVAT_INLINE void fast_row_body(const FastRowArgs& a, EtaRow& row) {
  typedef typename VecOf<W>::type vd;
  const int p = a.p;
  // A scalar minus a zero vector copies the scalar into every lane. Subtracting keeps the sign of
  // a negative zero, which adding zero would lose.
  const vd ug = a.ug - vd{}, iug = a.iug - vd{}, delta = a.delta - vd{};
  const vd one = 1.0 - vd{}, half = 0.5 - vd{};
  vd s_diff = vd{}, s_tie = vd{}, s_w = vd{}, s_v = vd{}, s_r = vd{};
  vd prod = one;
  // Fixed size, so p must not exceed kMaxVectorCovariates; nothing here checks it.
  vd cov[kMaxVectorCovariates];
  for (int c = 0; c < p; ++c) cov[c] = vd{};
  // The product of all S is kept per lane as mant[l] times a power of two, with the exponents of
  // all lanes pooled in expo. This needs one log per lane at the end instead of one per pair.
  double mant[W];
  int64_t expo = 0;
  for (int l = 0; l < W; ++l) mant[l] = 1.0;
  int h = a.h0;
  int since = 0;
  // Stops at the last whole vector and leaves h on the first pair not taken. With 19 pairs and W =
  // 8, two vectors cover 16 and the scalar loop gets 3.
  for (; h + W <= a.h1; h += W) {
    vd uh, iuh;
    // memcpy is a load that needs no alignment: h0 can be any index, so u + h need not lie on a
    // vector boundary.
    std::memcpy(&uh, a.u + h, sizeof(vd));
    std::memcpy(&iuh, a.iu + h, sizeof(vd));
    const vd ef = ug * iuh, emf = iug * uh;
    // delta enters S whatever UseDelta is; the flag only decides whether the delta sums are
    // gathered.
    const vd S = ef + emf + delta;
    const vd r = one / S;
    const vd pA = ef * r, pB = emf * r;
    const vd dd = pA - pB;
    prod *= S;
    // Folding every 16 vectors keeps prod finite as long as each S stays below 2^64, since 16 such
    // factors stay below 2^1024, the limit of a double. A longer interval would lower that bound
    // on S.
    if (++since == 16) {
      for (int l = 0; l < W; ++l) {
        int e = 0;
        // frexp returns a mantissa in [0.5, 1) and its exponent, e.g. 12 becomes 0.75 with e = 4,
        // so mant never grows from one fold to the next.
        mant[l] = std::frexp(mant[l] * prod[l], &e);
        expo += e;
      }
      prod = one;
      since = 0;
    }
    s_diff += dd;
    vd cg;
    std::memcpy(&cg, a.col_grad + h, sizeof(vd));
    // The column gets dd with the row's sign. Swapping the two groups swaps pA and pB, so the
    // value seen from h is -dd, and whoever reads col_grad has to account for that.
    cg += dd;
    std::memcpy(a.col_grad + h, &cg, sizeof(vd));
    vd pT = vd{};
    if (UseDelta) {
      pT = delta * r;
      s_tie += pT;
    }
    if (NeedInfo) {
      // v stays zero without delta, so the weight is then formed with no tie part.
      vd v = vd{}, w;
      if (UseDelta) pair_tie_part_into(pA, pB, pT, v);
      pair_info_weight_into(pA, pB, v, w);
      s_w += w;
      vd cw;
      std::memcpy(&cw, a.col_weight + h, sizeof(vd));
      cw += w;
      std::memcpy(a.col_weight + h, &cw, sizeof(vd));
      for (int c = 0; c < p; ++c) {
        vd x;
        // K is 64-bit, so c * a.K is computed in 64 bits and cannot overflow an int on wide, long
        // designs.
        std::memcpy(&x, a.xc + c * a.K + h, sizeof(vd));
        cov[c] += w * x;
      }
      if (UseDelta) {
        // Like dd, rr changes sign when the pair is swapped, yet col_cross receives it as seen
        // from the row.
        const vd rr = half * pT * dd;
        s_v += v;
        s_r += rr;
        vd cc;
        std::memcpy(&cc, a.col_cross + h, sizeof(vd));
        cc += rr;
        std::memcpy(a.col_cross + h, &cc, sizeof(vd));
      }
    }
  }
  // Folds the vectors taken since the last multiple of 16. It also runs when there were none: each
  // lane then holds 1 = 0.5 * 2^1, and its log(0.5) is cancelled by the log(2) that expo
  // contributes at the end.
  double sum_log = 0.0;
  for (int l = 0; l < W; ++l) {
    int e = 0;
    mant[l] = std::frexp(mant[l] * prod[l], &e);
    expo += e;
    sum_log += std::log(mant[l]);
  }
  // Lanes are added in index order into sums the caller has initialised. How pairs fall into lanes
  // depends on W, so the last bits can differ between variants.
  for (int l = 0; l < W; ++l) {
    row.sum_diff += s_diff[l];
    if (UseDelta) row.sum_tie += s_tie[l];
    if (NeedInfo) {
      row.sum_weight += s_w[l];
      if (UseDelta) {
        row.sum_tie_info += s_v[l];
        row.sum_cross += s_r[l];
      }
    }
  }
  // row_cov is assigned here, not added to, so this must come before the scalar loop, which adds
  // to it. It also clears row_cov when no whole vector was taken.
  if (NeedInfo)
    for (int c = 0; c < p; ++c) {
      double s = 0.0;
      for (int l = 0; l < W; ++l) s += cov[c][l];
      a.row_cov[c] = s;
    }
  // The last h1 - h pairs, one at a time.
  double tail = 1.0;
  // At most W - 1 pairs remain, 7 at the widest, fewer than the 16 factors allowed between folds,
  // so tail is a plain product without rescaling.
  for (; h < a.h1; ++h) {
    const double ef = a.ug * a.iu[h], emf = a.iug * a.u[h];
    const double S = ef + emf + a.delta;
    const double r = 1.0 / S;
    tail *= S;
    const double pA = ef * r, pB = emf * r, pT = a.delta * r;
    const double dd = pA - pB;
    row.sum_diff += dd;
    a.col_grad[h] += dd;
    if (UseDelta) row.sum_tie += pT;
    if (NeedInfo) {
      const double v = UseDelta ? pair_tie_part(pA, pB, pT) : 0.0;
      const double w = pair_info_weight(pA, pB, v);
      row.sum_weight += w;
      a.col_weight[h] += w;
      for (int c = 0; c < p; ++c) a.row_cov[c] += w * a.xc[c * a.K + h];
      if (UseDelta) {
        const double rr = 0.5 * pT * dd;
        row.sum_tie_info += v;
        row.sum_cross += rr;
        a.col_cross[h] += rr;
      }
    }
  }
  // sum_log is overwritten, unlike the other row sums. The constant is log(2), which turns the
  // pooled exponents back into a logarithm.
  row.sum_log = sum_log + std::log(tail) + static_cast<double>(expo) * 0.69314718055994530942;
}

// The lanes' sum as a fixed tree written out, so that no loop through memory
// (GCC at -O2 kept a written loop in memory) and no chain of dependent adds.
// By reference, as in terms/btd_pair_terms.h: these functions carry no target
// attribute, and a wide vector passed by value would change their calling
// convention between builds.
KORVAT_INLINE double lane_sum(const v2d& v) { return v[0] + v[1]; }
KORVAT_INLINE double lane_sum(const v4d& v) { return (v[0] + v[1]) + (v[2] + v[3]); }
KORVAT_INLINE double lane_sum(const v8d& v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// One run of partners b = b0 .. b1-1 (all after a) of row subject a: adds the
// pair scores to a's sums and, as seen from b (t changes sign, t^2 and e do
// not), to the tile's column sums. The first sweep takes t, t^2 and e of
// every pair and their plain sums; one more sweep per covariate then keeps
// its two accumulators in registers (a loop over covariates inside the pair
// loop left them in memory at -O2).
template <int W, bool UseDelta, bool WholeOutcomes>
KORVAT_INLINE void score_run_body(const ScoreRunArgs& a, double* sums) {
  typedef typename VecOf<W>::type vd;
  const int p = a.p;
  const vd ua = a.ua - vd{}, iua = a.iua - vd{}, delta = a.delta - vd{};
  const vd one = 1.0 - vd{};
  // Kept in 64 bits so that the offsets (5 + p + c) * cs below are computed in 64 bits too.
  const int64_t cs = a.stride;
  const int len = a.b1 - a.b0;
  const int whole = len - len % W;  // pairs taken on vectors
  // Hold t and t^2 from the first sweep for the covariate sweeps. A run longer than kScoreRunMax
  // would write past them; score_group keeps to the limit because its tiles are that wide.
  double tb[kScoreRunMax], ttb[kScoreRunMax];
  vd st = vd{}, t2 = vd{}, se = vd{}, te = vd{}, e2 = vd{};
  for (int k = 0; k < whole; k += W) {
    // Three index bases are in play: subject arrays use b, outcome arrays use k (counted from b0),
    // and column sums use b - c0.
    const int b = a.b0 + k;
    double* col = a.cols + (b - a.c0);
    vd us, ius, o, tie, v;
    std::memcpy(&us, a.us + b, sizeof(vd));
    std::memcpy(&ius, a.ius + b, sizeof(vd));
    if (WholeOutcomes) {
      std::memcpy(&o, a.value + k, sizeof(vd));
      // For o = +1 or -1 this gives 0, and for o = 0 it gives 1, so no separate tie array is read.
      tie = one - o * o;
    } else {
      vd win, loss;
      std::memcpy(&win, a.win + k, sizeof(vd));
      std::memcpy(&loss, a.loss + k, sizeof(vd));
      std::memcpy(&tie, a.tie + k, sizeof(vd));
      o = win - loss;
    }
    const vd ef = ua * ius, emf = iua * us;
    const vd r = one / (ef + emf + delta);
    vd t;
    // With equal predictors and delta = 1, S = 3 and pA = pB = pT = 1/3. A win of a then gives t =
    // 0.5 and e = -1/3; a tie gives t = 0 and e = 2/3.
    pair_score_into(o, ef * r, emf * r, t);
    const vd tt = t * t;
    std::memcpy(tb + k, &t, sizeof(vd));
    std::memcpy(ttb + k, &tt, sizeof(vd));
    st += t;
    t2 += tt;
    std::memcpy(&v, col, sizeof(vd));
    v -= t;
    std::memcpy(col, &v, sizeof(vd));
    std::memcpy(&v, col + cs, sizeof(vd));
    v += tt;
    std::memcpy(col + cs, &v, sizeof(vd));
    if (UseDelta) {
      // e is the observed tie minus its probability pT = delta * r.
      const vd e = tie - delta * r;
      const vd tev = t * e, ee = e * e;
      se += e;
      te += tev;
      e2 += ee;
      std::memcpy(&v, col + 2 * cs, sizeof(vd));
      v += e;
      std::memcpy(col + 2 * cs, &v, sizeof(vd));
      std::memcpy(&v, col + 3 * cs, sizeof(vd));
      v -= tev;
      std::memcpy(col + 3 * cs, &v, sizeof(vd));
      std::memcpy(&v, col + 4 * cs, sizeof(vd));
      v += ee;
      std::memcpy(col + 4 * cs, &v, sizeof(vd));
    }
  }
  sums[0] += lane_sum(st);
  sums[1] += lane_sum(t2);
  if (UseDelta) {
    sums[2] += lane_sum(se);
    sums[3] += lane_sum(te);
    sums[4] += lane_sum(e2);
  }
  // The covariates cross over: the row's sums take the partner's x, while the partner's columns
  // take the row's xa. Each column block holds p kinds, t x from kind 5 and t^2 x from kind 5 + p.
  for (int c = 0; c < p; ++c) {
    const double* xc = a.xs + c * a.n + a.b0;
    double* ctx = a.cols + (5 + c) * cs + (a.b0 - a.c0);
    double* ct2x = a.cols + (5 + p + c) * cs + (a.b0 - a.c0);
    const vd xa = a.xa[c] - vd{};
    vd tx = vd{}, t2x = vd{};
    // Covers only the pairs stored in tb and ttb; add_pair_scores below does the covariate terms
    // of the remaining pairs itself.
    for (int k = 0; k < whole; k += W) {
      vd t, tt, x, v;
      std::memcpy(&t, tb + k, sizeof(vd));
      std::memcpy(&tt, ttb + k, sizeof(vd));
      std::memcpy(&x, xc + k, sizeof(vd));
      tx += t * x;
      t2x += tt * x;
      std::memcpy(&v, ctx + k, sizeof(vd));
      v -= t * xa;
      std::memcpy(ctx + k, &v, sizeof(vd));
      std::memcpy(&v, ct2x + k, sizeof(vd));
      v += tt * xa;
      std::memcpy(ct2x + k, &v, sizeof(vd));
    }
    sums[5 + c] += lane_sum(tx);
    sums[5 + p + c] += lane_sum(t2x);
  }
  for (int k = whole; k < len; ++k) {
    const int b = a.b0 + k;
    const double ef = a.ua * a.ius[b], emf = a.iua * a.us[b];
    const double r = 1.0 / (ef + emf + a.delta);
    const double o = WholeOutcomes ? a.value[k] : a.win[k] - a.loss[k];
    const double tie = WholeOutcomes ? 1.0 - o * o : a.tie[k];
    // The stride 1 says that a.xa is a packed copy of the row's covariates; score_run_scalar
    // passes n instead because it points into the column-major table.
    add_pair_scores(pair_score_t(o, ef * r, emf * r), tie - a.delta * r, UseDelta, p, a.xs, a.n,
                    b, a.xa, 1, cs, sums, a.cols + (b - a.c0));
  }
}

// Two row subjects a1 and a2 against the same run of partners, whole
// outcomes: the same sums as two calls of score_run_body, with each column
// sum read and written once for both rows (the column side is half the
// memory traffic of the pass).
template <int W, bool UseDelta>
KORVAT_INLINE void score_two_rows_body(const ScoreRunArgs& a, const ScoreRunArgs& a2,
                                       double* sums, double* sums2) {
  typedef typename VecOf<W>::type vd;
  const int p = a.p;
  // The vector part takes only ua, iua, xa and value from a2. Partners, delta, run bounds and
  // column sums come from a, so both argument sets must agree on them.
  const vd ua = a.ua - vd{}, iua = a.iua - vd{}, delta = a.delta - vd{};
  const vd ua2 = a2.ua - vd{}, iua2 = a2.iua - vd{};
  const vd one = 1.0 - vd{};
  const int64_t cs = a.stride;
  const int len = a.b1 - a.b0;
  const int whole = len - len % W;
  double tb[kScoreRunMax], ttb[kScoreRunMax], tb2[kScoreRunMax], ttb2[kScoreRunMax];
  vd st = vd{}, t2 = vd{}, se = vd{}, te = vd{}, e2 = vd{};
  vd st_2 = vd{}, t2_2 = vd{}, se_2 = vd{}, te_2 = vd{}, e2_2 = vd{};
  for (int k = 0; k < whole; k += W) {
    const int b = a.b0 + k;
    double* col = a.cols + (b - a.c0);
    vd us, ius, o, o2, v;
    std::memcpy(&us, a.us + b, sizeof(vd));
    std::memcpy(&ius, a.ius + b, sizeof(vd));
    std::memcpy(&o, a.value + k, sizeof(vd));
    std::memcpy(&o2, a2.value + k, sizeof(vd));
    const vd ef = ua * ius, emf = iua * us;
    const vd ef2 = ua2 * ius, emf2 = iua2 * us;
    const vd r = one / (ef + emf + delta);
    const vd r2 = one / (ef2 + emf2 + delta);
    vd t;
    pair_score_into(o, ef * r, emf * r, t);
    vd t_2;
    pair_score_into(o2, ef2 * r2, emf2 * r2, t_2);
    const vd tt = t * t, tt_2 = t_2 * t_2;
    std::memcpy(tb + k, &t, sizeof(vd));
    std::memcpy(ttb + k, &tt, sizeof(vd));
    std::memcpy(tb2 + k, &t_2, sizeof(vd));
    std::memcpy(ttb2 + k, &tt_2, sizeof(vd));
    st += t;
    t2 += tt;
    st_2 += t_2;
    t2_2 += tt_2;
    std::memcpy(&v, col, sizeof(vd));
    // The two rows' terms are added together before they reach the column, which can round
    // differently from two separate calls. The bits therefore depend on which rows are paired;
    // score_group settles that by row position, strata and fast_row, not by thread.
    v -= t + t_2;
    std::memcpy(col, &v, sizeof(vd));
    std::memcpy(&v, col + cs, sizeof(vd));
    v += tt + tt_2;
    std::memcpy(col + cs, &v, sizeof(vd));
    if (UseDelta) {
      const vd e = (one - o * o) - delta * r;
      const vd e_2 = (one - o2 * o2) - delta * r2;
      const vd tev = t * e, ee = e * e, tev_2 = t_2 * e_2, ee_2 = e_2 * e_2;
      se += e;
      te += tev;
      e2 += ee;
      se_2 += e_2;
      te_2 += tev_2;
      e2_2 += ee_2;
      std::memcpy(&v, col + 2 * cs, sizeof(vd));
      v += e + e_2;
      std::memcpy(col + 2 * cs, &v, sizeof(vd));
      std::memcpy(&v, col + 3 * cs, sizeof(vd));
      v -= tev + tev_2;
      std::memcpy(col + 3 * cs, &v, sizeof(vd));
      std::memcpy(&v, col + 4 * cs, sizeof(vd));
      v += ee + ee_2;
      std::memcpy(col + 4 * cs, &v, sizeof(vd));
    }
  }
  sums[0] += lane_sum(st);
  sums[1] += lane_sum(t2);
  sums2[0] += lane_sum(st_2);
  sums2[1] += lane_sum(t2_2);
  if (UseDelta) {
    sums[2] += lane_sum(se);
    sums[3] += lane_sum(te);
    sums[4] += lane_sum(e2);
    sums2[2] += lane_sum(se_2);
    sums2[3] += lane_sum(te_2);
    sums2[4] += lane_sum(e2_2);
  }
  for (int c = 0; c < p; ++c) {
    const double* xc = a.xs + c * a.n + a.b0;
    double* ctx = a.cols + (5 + c) * cs + (a.b0 - a.c0);
    double* ct2x = a.cols + (5 + p + c) * cs + (a.b0 - a.c0);
    // Both rows' covariates are loaded so that one sweep serves them: the partner's x is read
    // once, and each column cell is updated once with both products.
    const vd xa = a.xa[c] - vd{}, xa2 = a2.xa[c] - vd{};
    vd tx = vd{}, t2x = vd{}, tx_2 = vd{}, t2x_2 = vd{};
    for (int k = 0; k < whole; k += W) {
      vd t, tt, t_2, tt_2, x, v;
      std::memcpy(&t, tb + k, sizeof(vd));
      std::memcpy(&tt, ttb + k, sizeof(vd));
      std::memcpy(&t_2, tb2 + k, sizeof(vd));
      std::memcpy(&tt_2, ttb2 + k, sizeof(vd));
      std::memcpy(&x, xc + k, sizeof(vd));
      tx += t * x;
      t2x += tt * x;
      tx_2 += t_2 * x;
      t2x_2 += tt_2 * x;
      std::memcpy(&v, ctx + k, sizeof(vd));
      v -= t * xa + t_2 * xa2;
      std::memcpy(ctx + k, &v, sizeof(vd));
      std::memcpy(&v, ct2x + k, sizeof(vd));
      v += tt * xa + tt_2 * xa2;
      std::memcpy(ct2x + k, &v, sizeof(vd));
    }
    sums[5 + c] += lane_sum(tx);
    sums[5 + p + c] += lane_sum(t2x);
    sums2[5 + c] += lane_sum(tx_2);
    sums2[5 + p + c] += lane_sum(t2x_2);
  }
  if (whole < len) {
    // the few pairs past the last whole vector, row by row
    ScoreRunArgs rest = a, rest2 = a2;
    // Outcomes are indexed from b0, so moving b0 forward means moving the value pointers equally;
    // cols and c0 stay, being relative to the tile. With b0 = 10, b1 = 29 and W = 8, the rest
    // starts at 26 and has 3 pairs. Being shorter than W, it goes entirely through the scalar loop
    // of score_run_body.
    rest.b0 = rest2.b0 = a.b0 + whole;
    rest.value = a.value + whole;
    rest2.value = a2.value + whole;
    score_run_body<W, UseDelta, true>(rest, sums);
    score_run_body<W, UseDelta, true>(rest2, sums2);
  }
}

// Name suffixes encode the template flags. For score runs, s is followed by c for whole outcomes
// or 2 for two rows, then d for delta; for fast rows, d means delta and n means information. A new
// flag combination needs a wrapper here and a slot in Variant.
#define KORVAT_VARIANTS(NAME, W, ATTR)                                                        \
  ATTR void NAME##_sd(const ScoreRunArgs& a, double* s) { score_run_body<W, true, false>(a, s); } \
  ATTR void NAME##_s(const ScoreRunArgs& a, double* s) { score_run_body<W, false, false>(a, s); } \
  ATTR void NAME##_scd(const ScoreRunArgs& a, double* s) { score_run_body<W, true, true>(a, s); } \
  ATTR void NAME##_sc(const ScoreRunArgs& a, double* s) { score_run_body<W, false, true>(a, s); } \
  ATTR void NAME##_s2d(const ScoreRunArgs& a, const ScoreRunArgs& a2, double* s, double* s2) { \
    score_two_rows_body<W, true>(a, a2, s, s2);                                               \
  }                                                                                            \
  ATTR void NAME##_s2(const ScoreRunArgs& a, const ScoreRunArgs& a2, double* s, double* s2) {  \
    score_two_rows_body<W, false>(a, a2, s, s2);                                              \
  }                                                                                            \
  ATTR void NAME##_dn(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, true, true>(a, r); } \
  ATTR void NAME##_d(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, true, false>(a, r); } \
  ATTR void NAME##_n(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, false, true>(a, r); } \
  ATTR void NAME##_(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, false, false>(a, r); }

// The empty ATTR leaves these wrappers on the build's own instruction set, so this variant exists
// on every platform.
KORVAT_VARIANTS(portable, 2, )
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVAT_WIDE_KERNELS 1
KORVAT_VARIANTS(avx2, 4, __attribute__((target("avx2,fma"))))
KORVAT_VARIANTS(avx512, 8, __attribute__((target("avx512f,avx2,fma"))))
#endif

struct Variant {
  const char* name;
  // The index treats the flags as binary digits: delta without information is 1 * 2 + 0 = 2, the
  // _d wrapper.
  FastRowFn fn[4];  // [use_delta * 2 + need_info]
  ScoreRunFn score[4];  // [whole * 2 + use_delta]
  ScoreTwoRowsFn two[2];  // [use_delta]
};

// Entries must follow the index order given in Variant. The functions within one array share a
// type, so two swapped entries would compile and silently compute the wrong sums.
const Variant kPortable = {"portable", {portable_, portable_n, portable_d, portable_dn},
                           {portable_s, portable_sd, portable_sc, portable_scd},
                           {portable_s2, portable_s2d}};
#ifdef KORVAT_WIDE_KERNELS
const Variant kAvx2 = {"avx2", {avx2_, avx2_n, avx2_d, avx2_dn}, {avx2_s, avx2_sd, avx2_sc, avx2_scd},
                       {avx2_s2, avx2_s2d}};
const Variant kAvx512 = {"avx512", {avx512_, avx512_n, avx512_d, avx512_dn},
                         {avx512_s, avx512_sd, avx512_sc, avx512_scd},
                         {avx512_s2, avx512_s2d}};
#endif

// Reads the environment and the processor's features on every call and caches nothing. Separate
// picks agree only while KORVAT_KERNEL stays unchanged between them.
const Variant& choose_variant() {
  const char* force = std::getenv("KORVAT_KERNEL");
  // An empty KORVAT_KERNEL counts as not set.
  const bool forced = force != nullptr && force[0] != '\0';
#ifdef KORVAT_WIDE_KERNELS
  __builtin_cpu_init();
  const bool has512 = __builtin_cpu_supports("avx512f");
  const bool has2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // A forced name takes effect only if the processor supports it. An unknown or unsupported name
  // falls through to the automatic choice, e.g. "avx512" on a machine with only AVX2 and FMA gives
  // kAvx2.
  if (forced) {
    if (std::strcmp(force, "avx512") == 0 && has512) return kAvx512;
    if (std::strcmp(force, "avx2") == 0 && has2) return kAvx2;
    if (std::strcmp(force, "portable") == 0) return kPortable;
  }
  if (has512) return kAvx512;
  if (has2) return kAvx2;
#else
  (void)forced;
#endif
  // Reached when no wide variant is built in or the processor supports none; a forced name makes
  // no difference here.
  return kPortable;
}

}  // namespace

// Called on R's thread before each scan, so KORVAT_KERNEL takes effect at once.
FastRowFn pick_fast_row(bool use_delta, bool need_info) {
  return choose_variant().fn[(use_delta ? 2 : 0) + (need_info ? 1 : 0)];
}

ScoreRunFn pick_score_run(bool use_delta, bool whole) {
  // Here whole is the high digit and delta the low one, the reverse of delta's place in
  // pick_fast_row: whole outcomes without delta give 2, the _sc wrapper.
  return choose_variant().score[(whole ? 2 : 0) + (use_delta ? 1 : 0)];
}

ScoreTwoRowsFn pick_score_two_rows(bool use_delta) {
  // There is no flag for whole outcomes because the two-row body reads only value; weighted
  // outcomes must go through pick_score_run.
  return choose_variant().two[use_delta ? 1 : 0];
}

// Chooses afresh, so it names the variant a pick made now would use, not necessarily the one
// behind a pointer obtained earlier.
const char* eta_kernel_name() { return choose_variant().name; }

}  // namespace korvat
