// The expected probabilities of calibration() summed over runs of ranks,
// without visiting the pairs.
//
// A stratum's subjects sorted by linear predictor, in distinct values u_v
// (cnt_v subjects each); for value v and bin i, the partners of a subject of
// v in bin i are the ranks [R_{i+1}(v), R_i(v)) below it (R_{nb}(v) = 0),
// each pair seen from the subject with the larger eta, d = eta_a - eta_b >=
// 0. With h(d) = pA(d / 2) = 1 / (1 + e^-d + delta e^(-d / 2)), pB = e^-d h
// and pT = delta e^(-d / 2) h; e^-d = e^(hi - eta_a) e^(eta_b - hi) splits
// exactly between the two subjects, and h(eta_a - eta_b) is replaced by its
// interpolant at r Chebyshev points t_k of [u_1, u_V] in eta_b:
//   sum_b pB = e^(hi - eta_a) sum_k h(eta_a - t_k) sum_b l_k(eta_b) e^(eta_b - hi),
// the inner sums differences of prefix sums over the ranks (in long double,
// so a run's sum keeps its digits beside a large prefix). The error bound
// (h bounded by 2 on the strip |Im d| <= 2 pi / 3, at least 1 / (2 + delta)
// for real d >= 0) is that of R/btd-count-continuous.R's cheb_points().
#ifndef KORVAT_COUNTING_ETA_RUNS_H
#define KORVAT_COUNTING_ETA_RUNS_H

namespace korvat {
namespace counting {

// u, cnt: V distinct values (increasing) and their subjects; es: the ns
// sorted values; bounds: V x nb ranks (column-major, non-increasing along a
// row); r >= 2 points. Adds to pB[i] and pT[i] (nb each) the sums of pB and
// pT (delta included) over the pairs of bin i.
void eta_run_sums(const double* u, const double* cnt, int V, const double* es, int ns,
                  const double* bounds, int nb, int r, bool use_delta, double log_delta,
                  double delta, double* pB, double* pT);

// Pairs per bin of a grid of nb bins of width `width` (nb x 1): the pairs
// of different eta binned as the pair scan bins them, floor(|(eta_a - eta_b)
// * 0.5| / width) clamped to nb - 1, those within 1e-12 in f (even) in bin
// 0. width > 1e-12, so no even pair reaches bin 1.
void eta_grid_pairs(const double* u, const double* cnt, int V, double width, int nb,
                    double* pairs);

}  // namespace counting
}  // namespace korvat

#endif
