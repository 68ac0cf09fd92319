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

}  // namespace korvat

#endif
