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

#define KORVAT_INLINE inline __attribute__((always_inline))

// Vector types at namespace scope: GCC drops vector_size on a typedef that
// depends on a template parameter.
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
template <int W> struct VecOf;
template <> struct VecOf<2> { typedef v2d type; };
template <> struct VecOf<4> { typedef v4d type; };
template <> struct VecOf<8> { typedef v8d type; };

// Handles one row subject against columns h0 to h1 - 1, W at a time and then singly. The row sums
// and the col_ arrays are added to, while sum_log and, with NeedInfo, row_cov are overwritten. The
// caller must keep p within kMaxVectorCovariates, the fixed size of cov. Both template flags are
// constants, so their branches cost nothing inside the loop.
template <int W, bool UseDelta, bool NeedInfo>
KORVAT_INLINE void fast_row_body(const FastRowArgs& a, EtaRow& row) {
  typedef typename VecOf<W>::type vd;
  const int p = a.p;
  // Subtracting a zero vector copies the scalar into each lane.
  const vd ug = a.ug - vd{}, iug = a.iug - vd{}, delta = a.delta - vd{};
  const vd one = 1.0 - vd{}, half = 0.5 - vd{}, quarter = 0.25 - vd{}, four = 4.0 - vd{};
  vd s_diff = vd{}, s_tie = vd{}, s_w = vd{}, s_v = vd{}, s_r = vd{};
  vd prod = one;
  vd cov[kMaxVectorCovariates];
  for (int c = 0; c < p; ++c) cov[c] = vd{};
  double mant[W];
  int64_t expo = 0;
  for (int l = 0; l < W; ++l) mant[l] = 1.0;
  int h = a.h0;
  int since = 0;
  for (; h + W <= a.h1; h += W) {
    vd uh, iuh;
    // memcpy loads from any address; h0 need not fall on a vector boundary.
    std::memcpy(&uh, a.u + h, sizeof(vd));
    std::memcpy(&iuh, a.iu + h, sizeof(vd));
    const vd ef = ug * iuh, emf = iug * uh;
    // S normalises the three outcome weights. With ug = 2, iug = 0.5, u = iu = 1 and delta = 0.5,
    // S is 3, so pA = 2/3, pB = 1/6 and pT = 1/6.
    const vd S = ef + emf + delta;
    const vd r = one / S;
    const vd pA = ef * r, pB = emf * r;
    const vd dd = pA - pB;
    prod *= S;
    // The logs of S are gathered as a running product, which saves a log per pair. Every 16
    // factors frexp moves the exponent into expo and leaves a mantissa below 1: a lane at 12
    // becomes 0.75 with 4 added to expo. While each S stays below 2^63, 16 factors cannot overflow
    // a double.
    if (++since == 16) {
      for (int l = 0; l < W; ++l) {
        int e = 0;
        mant[l] = std::frexp(mant[l] * prod[l], &e);
        expo += e;
      }
      prod = one;
      since = 0;
    }
    s_diff += dd;
    vd cg;
    std::memcpy(&cg, a.col_grad + h, sizeof(vd));
    // The difference is added with the sign seen from the row subject, not the column's.
    cg += dd;
    std::memcpy(a.col_grad + h, &cg, sizeof(vd));
    vd pT = vd{};
    if (UseDelta) {
      pT = delta * r;
      s_tie += pT;
    }
    if (NeedInfo) {
      // v is the variance pT (1 - pT) of the tie indicator, since pA + pB = 1 - pT.
      const vd v = UseDelta ? (pA + pB) * pT : vd{};
      // w is the variance of half the win-minus-loss score. For pA = 2/3, pB = pT = 1/6 it is (4/9
      // + 5/36) / 4 = 7/48.
      const vd w = quarter * (four * pA * pB + v);
      s_w += w;
      vd cw;
      std::memcpy(&cw, a.col_weight + h, sizeof(vd));
      cw += w;
      std::memcpy(a.col_weight + h, &cw, sizeof(vd));
      for (int c = 0; c < p; ++c) {
        vd x;
        std::memcpy(&x, a.xc + c * a.K + h, sizeof(vd));
        cov[c] += w * x;
      }
      if (UseDelta) {
        // This is minus the covariance of half the win-minus-loss score with the tie indicator.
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
  double sum_log = 0.0;
  // Folds in the factors left since the last group of 16. A lane that met no pair still cancels
  // out: frexp(1) gives 0.5 and exponent 1, and log(0.5) + log(2) is 0.
  for (int l = 0; l < W; ++l) {
    int e = 0;
    mant[l] = std::frexp(mant[l] * prod[l], &e);
    expo += e;
    sum_log += std::log(mant[l]);
  }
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
  if (NeedInfo)
    for (int c = 0; c < p; ++c) {
      double s = 0.0;
      for (int l = 0; l < W; ++l) s += cov[c][l];
      // Assigned, not added, so it has to come before the tail loop, which adds to the same sums.
      a.row_cov[c] = s;
    }
  // The last h1 - h pairs, one at a time.
  double tail = 1.0;
  // At most W - 1 factors reach tail, so it needs no frexp step. The formulas must stay the same
  // as in the vector loop, or a pair's result would depend on its position in the row.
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
      const double v = UseDelta ? (pA + pB) * pT : 0.0;
      const double w = 0.25 * (4.0 * pA * pB + v);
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
  // The constant is log(2), which turns the collected binary exponents back into a natural log.
  row.sum_log = sum_log + std::log(tail) + static_cast<double>(expo) * 0.69314718055994530942;
}

// Suffix d sets UseDelta and n sets NeedInfo. Each table of four below must list them as none, n,
// d, dn to match the index in pick_fast_row().
#define KORVAT_VARIANTS(NAME, W, ATTR)                                                        \
  ATTR void NAME##_dn(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, true, true>(a, r); } \
  ATTR void NAME##_d(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, true, false>(a, r); } \
  ATTR void NAME##_n(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, false, true>(a, r); } \
  ATTR void NAME##_(const FastRowArgs& a, EtaRow& r) { fast_row_body<W, false, false>(a, r); }

KORVAT_VARIANTS(portable, 2, )
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVAT_WIDE_KERNELS 1
KORVAT_VARIANTS(avx2, 4, __attribute__((target("avx2,fma"))))
KORVAT_VARIANTS(avx512, 8, __attribute__((target("avx512f,avx2,fma"))))
#endif

struct Variant {
  const char* name;
  FastRowFn fn[4];  // [use_delta * 2 + need_info]
};

const Variant kPortable = {"portable", {portable_, portable_n, portable_d, portable_dn}};
#ifdef KORVAT_WIDE_KERNELS
const Variant kAvx2 = {"avx2", {avx2_, avx2_n, avx2_d, avx2_dn}};
const Variant kAvx512 = {"avx512", {avx512_, avx512_n, avx512_d, avx512_dn}};
#endif

// A forced variant is taken only if the processor supports it; an unsupported or unknown name
// falls through to the automatic choice, widest first.
const Variant& choose_variant() {
  const char* force = std::getenv("KORVAT_KERNEL");
  const bool forced = force != nullptr && force[0] != '\0';
#ifdef KORVAT_WIDE_KERNELS
  __builtin_cpu_init();
  const bool has512 = __builtin_cpu_supports("avx512f");
  const bool has2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
  return kPortable;
}

}  // namespace

// Called on R's thread before each scan, so KORVAT_KERNEL takes effect at once.
FastRowFn pick_fast_row(bool use_delta, bool need_info) {
  return choose_variant().fn[(use_delta ? 2 : 0) + (need_info ? 1 : 0)];
}

// Reads the environment again, so it names the variant a pick made now would use, not necessarily
// that of an earlier scan.
const char* eta_kernel_name() { return choose_variant().name; }

}  // namespace korvat
