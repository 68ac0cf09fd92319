// The Bradley-Terry-Davidson pair probabilities, in plain C++ (no Eigen, no
// Rcpp) so that every layer can use them: the comparison scans' calibration,
// the reference engine's accumulator and covariance, and the totals engine.
//
// For a pair (a, b) with f = (eta_a - eta_b) / 2 and tie parameter delta:
// P(a wins) = e^f / (e^f + e^-f + delta), P(b wins) = e^-f / (...),
// P(tie) = delta / (...).
#ifndef KORVAT_BTD_PAIR_TERMS_H
#define KORVAT_BTD_PAIR_TERMS_H

#include <cmath>

namespace korvat {

struct PairProbabilities {
  double pA, pB, pT, L;  // L = log(e^f + e^-f + delta)
};

// Guarded at |f| and |log_delta| of 40, where the direct form would overflow
// or lose the small probabilities.
inline PairProbabilities pair_probabilities(double f, bool use_delta, double log_delta,
                                            double delta) {
  PairProbabilities p;
  const double af = std::fabs(f);
  if (af < 40.0 && (!use_delta || std::fabs(log_delta) < 40.0)) {
    const double e = std::exp(f);
    const double ie = 1.0 / e;
    const double s = e + ie + delta;
    const double r = 1.0 / s;
    p.L = std::log(s);
    p.pA = e * r;
    p.pB = ie * r;
    p.pT = delta * r;
  } else if (!use_delta) {
    const double M = af;
    p.L = M + std::log(std::exp(f - M) + std::exp(-f - M));
    p.pA = std::exp(f - p.L);
    p.pB = std::exp(-f - p.L);
    p.pT = 0.0;
  } else {
    // Also taken for a NaN f with a moderate log_delta: every value is NaN then.
    const double M = log_delta > af ? log_delta : af;
    p.L = M + std::log(std::exp(log_delta - M) + (std::exp(f - M) + std::exp(-f - M)));
    p.pA = std::exp(f - p.L);
    p.pB = std::exp(-f - p.L);
    p.pT = std::exp(log_delta - p.L);
  }
  return p;
}

// The terms every fit, evaluation and covariance builds from the
// probabilities, written once. Templates so that the vector kernels (GCC
// vector types, where a scalar operand is broadcast) take the same arithmetic,
// operation for operation, as the scalar code.
//
// Each term is written once, in a form that takes its operands and its result
// by reference (`*_into`); the vector kernels call that form. A vector wider
// than 16 bytes passed or returned by value by a function compiled without
// AVX crosses the call in a different way than the AVX kernels calling it
// expect (GCC's -Wpsabi); through references no vector is passed in
// registers, inlined or not. The scalar code calls the value forms.

// A pair's score residual in the direction of a: t = (o - (pA - pB)) / 2,
// o = win - loss of a; the coefficients' score is t (x_a - x_b).
template <class T>
inline void pair_score_into(const T& o, const T& pA, const T& pB, T& t) {
  t = (o - (pA - pB)) * 0.5;
}
template <class T>
inline T pair_score_t(T o, T pA, T pB) {
  T t;
  pair_score_into(o, pA, pB, t);
  return t;
}

// The information weight of a pair in the coefficients, from v, the tie
// part (pA + pB) pT (0 without ties).
template <class T>
inline void pair_tie_part_into(const T& pA, const T& pB, const T& pT, T& v) {
  v = (pA + pB) * pT;
}
template <class T>
inline T pair_tie_part(T pA, T pB, T pT) {
  T v;
  pair_tie_part_into(pA, pB, pT, v);
  return v;
}
template <class T>
inline void pair_info_weight_into(const T& pA, const T& pB, const T& v, T& w) {
  w = 0.25 * (4.0 * pA * pB + v);
}
template <class T>
inline T pair_info_weight(T pA, T pB, T v) {
  T w;
  pair_info_weight_into(pA, pB, v, w);
  return w;
}

// The sandwich's middle term subtracts the pairs' own score outer products,
// sum over pairs of s s' with s = (t (x_a - x_b), e). From per-subject sums
// of the pairs a subject is in (t2 = sum t^2, t2x = sum t^2 x_partner, te =
// sum t e seen from the subject), add_own_terms() adds subject s's part of
// the coefficient block and the log(delta) column to `own` (q x q,
// column-major); finish_own_terms() then symmetrises, mirrors, and sets the
// log(delta) cell to e2 = sum over pairs of e^2.
inline void add_own_terms(const double* x, double t2, const double* t2x, double te, int p,
                          int q, bool use_delta, double* own) {
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < p; ++k) own[k + l * q] += (t2 * x[k]) * x[l] - x[k] * t2x[l];
  if (use_delta)
    for (int k = 0; k < p; ++k) own[k + p * q] += x[k] * te;
}

inline void finish_own_terms(int p, int q, bool use_delta, double e2, double* own) {
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < l; ++k) {
      const double m = (own[k + l * q] + own[l + k * q]) / 2.0;
      own[k + l * q] = m;
      own[l + k * q] = m;
    }
  if (use_delta) {
    for (int k = 0; k < p; ++k) own[p + k * q] = own[k + p * q];
    own[p + p * q] = e2;
  }
}

}  // namespace korvat

#endif
