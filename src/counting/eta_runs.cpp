// eta_run_sums() (eta_runs.h).
#include "eta_runs.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../terms/btd_pair_terms.h"

namespace korvat {
namespace counting {

namespace {

// The Lagrange basis at the Chebyshev points of the second kind (barycentric
// form), column k of every x: a value on a point gets that point's 1.
struct Basis {
  std::vector<double> t, lam;
  explicit Basis(double lo, double hi, int r) : t(r), lam(r) {
    const double pi = 3.14159265358979323846;
    for (int j = 0; j < r; ++j) {
      // The points fall from hi to lo: with lo = 0, hi = 4 and r = 3 they are 4, 2 and 0. The
      // division needs r of at least 2.
      t[j] = (lo + hi) / 2 + (hi - lo) / 2 * std::cos(pi * j / (r - 1));
      lam[j] = (j % 2 == 0 ? 1.0 : -1.0) * (j == 0 || j == r - 1 ? 0.5 : 1.0);
    }
  }
  // den(x) = sum_j lam_j / (x - t_j); on a point, the point's index
  int on_point(double x) const {
    for (int j = 0; j < static_cast<int>(t.size()); ++j)
      if (x == t[j]) return j;
    return -1;
  }
  double denominator(double x) const {
    double d = 0.0;
    for (size_t j = 0; j < t.size(); ++j) d += lam[j] / (x - t[j]);
    return d;
  }
};

}  // namespace

void eta_run_sums(const double* u, const double* cnt, int V, const double* es, int ns,
                  const double* bounds, int nb, int r, bool use_delta, double log_delta,
                  double delta, double* pB, double* pT) {
  if (V < 2 || ns < 2 || r < 2) return;
  const double lo = u[0], hi = u[V - 1];
  const Basis B(lo, hi, r);
  std::vector<double> den(static_cast<size_t>(ns));
  std::vector<int> at(static_cast<size_t>(ns));
  for (int s = 0; s < ns; ++s) {
    at[s] = B.on_point(es[s]);
    // On a point the sum would divide by zero; the 0 stored instead is not read, since the main
    // loop tests at[s] first.
    den[s] = at[s] < 0 ? B.denominator(es[s]) : 0.0;
  }
  std::vector<double> eb(static_cast<size_t>(ns)), eh(static_cast<size_t>(ns));
  for (int s = 0; s < ns; ++s) {
    // The shift by hi keeps these factors at most 1 and cancels against ua and uh: with hi = 5, u
    // = 4 and es = 2, e^1 times e^-3 is e^-2.
    eb[s] = std::exp(es[s] - hi);
    eh[s] = std::exp((es[s] - hi) / 2);
  }
  std::vector<double> ua(static_cast<size_t>(V)), uh(static_cast<size_t>(V));
  for (int v = 0; v < V; ++v) {
    ua[v] = cnt[v] * std::exp(hi - u[v]);
    uh[v] = cnt[v] * std::exp((hi - u[v]) / 2);
  }
  std::vector<long double> CB(static_cast<size_t>(ns) + 1), CT(static_cast<size_t>(ns) + 1);
  std::vector<long double> sB(static_cast<size_t>(nb), 0.0L), sT(static_cast<size_t>(nb), 0.0L);
  // One point at a time, so the prefix arrays are refilled for each k instead of being held r
  // times.
  for (int k = 0; k < r; ++k) {
    CB[0] = CT[0] = 0.0L;
    for (int s = 0; s < ns; ++s) {
      const double l = at[s] >= 0 ? (at[s] == k ? 1.0 : 0.0) : B.lam[k] / (es[s] - B.t[k]) / den[s];
      // CB[s] covers the ranks below s, so the run [down, up) is CB[up] - CB[down].
      CB[s + 1] = CB[s] + static_cast<long double>(l * eb[s]);
      CT[s + 1] = CT[s] + static_cast<long double>(l * eh[s]);
    }
    for (int v = 0; v < V; ++v) {
      // t[k] may lie above u[v]: the interpolant needs h at all r points, negative differences
      // included.
      const double h = pair_probabilities((u[v] - B.t[k]) / 2, use_delta, log_delta, delta).pA;
      const double wb = h * ua[v], wt = h * uh[v];
      const double* R = bounds + v;
      for (int i = 0; i < nb; ++i) {
        const int64_t up = static_cast<int64_t>(R[static_cast<int64_t>(i) * V]);
        const int64_t down = i + 1 < nb ? static_cast<int64_t>(R[static_cast<int64_t>(i + 1) * V]) : 0;
        if (up == down) continue;
        sB[i] += wb * (CB[up] - CB[down]);
        if (use_delta) sT[i] += wt * (CT[up] - CT[down]);
      }
    }
  }
  for (int i = 0; i < nb; ++i) {
    pB[i] += static_cast<double>(sB[i]);
    // sT was summed without delta, which enters here once.
    pT[i] += use_delta ? delta * static_cast<double>(sT[i]) : 0.0;
  }
}

void eta_grid_pairs(const double* u, const double* cnt, int V, double width, int nb,
                    double* pairs) {
  std::vector<double> end0(static_cast<size_t>(V) + 1, 0.0);
  for (int v = 0; v < V; ++v) end0[v + 1] = end0[v] + cnt[v];
  std::fill(pairs, pairs + nb, 0.0);
  // the favoured pairs: those below each value's even run, per bin at least j
  // (bins >= j for the values below p, p found for each value in turn: the
  // test is monotone in both values)
  auto far = [](double x, double y) { return std::fabs((x - y) * 0.5) > 1e-12; };
  std::vector<double> ge(static_cast<size_t>(nb) + 1, 0.0);
  // For each value a, [p, q) is its even run; both ends only move forward because u increases.
  int p = 0, q = 0;
  double even = 0.0;
  for (int a = 0; a < V; ++a) {
    while (p < V && u[p] < u[a] && far(u[a], u[p])) ++p;
    while (q < V && !(u[q] > u[a] && far(u[a], u[q]))) ++q;
    ge[0] += cnt[a] * end0[p];
    // The 1 removes the subject itself. Each even pair is counted from both sides, hence the
    // halving at the end: one value with 3 subjects gives 3 * 2 = 6, so 3 pairs.
    even += cnt[a] * (end0[q] - end0[p] - 1.0);
  }
  for (int j = 1; j < nb; ++j) {
    int r = 0;
    double s = 0.0;
    for (int a = 0; a < V; ++a) {
      while (r < V && ((u[a] - u[r]) * 0.5) / width >= j) ++r;
      s += cnt[a] * end0[r];
    }
    ge[j] = s;
  }
  // ge[nb] stays 0, so the last bin takes every pair beyond it. With u = 0, 2, 6, one subject
  // each, width 1 and nb = 3, ge is 3, 3, 2, 0 and the bins get 0, 1, 2.
  for (int j = 0; j < nb; ++j) pairs[j] = ge[j] - ge[j + 1];
  pairs[0] += even / 2;
}

}  // namespace counting
}  // namespace korvat
