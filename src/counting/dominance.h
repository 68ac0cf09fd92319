// Offline weighted dominance sums: for every query q, the sum of the weights
// of the points p with pos_j(p) < bound_j(q) in every dimension j.
//
// Coordinates are positions: in each dimension the points' positions are a
// permutation of 0 .. m-1 (a point's place in the sorted order of one rule's
// values), so a range of values is a range of positions and bounds run from
// 0 (nothing below) to m (no constraint). One dimension is a prefix sum; two a
// sweep over the first in position order with a Fenwick tree over the second;
// three a merge sort over the second of the sequence ordered by the first
// (cdq_3d); more are divide and conquer on the first dimension (the left
// half's points against the right half's queries drop that dimension), so d
// dimensions cost O((m + q) log^(d-1) m).
//
// Sums are integer arithmetic (whole weights in 64 bits, other weights in
// 128-bit fixed point), so every answer is exact and the same bits whatever
// the order in which points meet queries.
#ifndef KORVAT_COUNTING_DOMINANCE_H
#define KORVAT_COUNTING_DOMINANCE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../driver/serial_runs.h"
#include "../sums/fixed_sum.h"

namespace korvat {
namespace counting {

// The two kinds of exact sum. Whole weights: counts modulo 2^64, read back as
// signed (every total is far below 2^63). Other weights: two's complement
// 128-bit fixed point at a scale chosen from the total weight.
inline void acc_add(uint64_t& a, const uint64_t& b) { a += b; }
inline void acc_sub(uint64_t& a, const uint64_t& b) { a -= b; }
inline void acc_add(Fixed128& a, const Fixed128& b) { fixed_merge(a, b); }
inline void acc_sub(Fixed128& a, const Fixed128& b) {
  // a - b = a + (~b + 1)
  Fixed128 nb{~b.hi, ~b.lo};
  nb.lo += 1u;
  if (nb.lo == 0u) nb.hi += 1u;
  fixed_merge(a, nb);
}
template <class T> inline T acc_zero() { return T(); }
template <> inline uint64_t acc_zero<uint64_t>() { return 0u; }
template <> inline Fixed128 acc_zero<Fixed128>() { return Fixed128{0u, 0u}; }

template <class T>
class Dominance {
 public:
  // d dimensions (at least 1), m points; pos[j][p] is point p's position in
  // dimension j; w[p] its weight.
  Dominance(int d, int m, const std::vector<const int32_t*>& pos, const T* w)
      : d_(d), m_(m), pos_(pos), w_(w), tree_(static_cast<size_t>(m) + 1, acc_zero<T>()) {}

  // res[q] = the sum for the query whose bounds are bounds[q * d .. q * d + d - 1].
  void run(const int32_t* bounds, int64_t nq, T* res) {
    bounds_ = bounds;
    res_ = res;
    for (int64_t q = 0; q < nq; ++q) res[q] = acc_zero<T>();
    if (d_ == 2) {
      // every point and query at once, in the scratch buffers of the sweep
      sweep_2d(0, 1, nullptr, m_, nullptr, nq);
      return;
    }
    std::vector<int32_t> P(static_cast<size_t>(m_));
    for (int p = 0; p < m_; ++p) P[p] = p;
    std::vector<int64_t> Q(static_cast<size_t>(nq));
    for (int64_t q = 0; q < nq; ++q) Q[q] = q;
    std::vector<int> D(static_cast<size_t>(d_));
    for (int j = 0; j < d_; ++j) D[j] = j;
    solve(D, P, Q);
  }

 private:
  int d_, m_;
  std::vector<const int32_t*> pos_;
  const T* w_;
  std::vector<T> tree_;  // Fenwick tree over positions, all zero between sweeps
  const int32_t* bounds_ = nullptr;
  T* res_ = nullptr;

  int32_t qb(int64_t q, int j) const { return bounds_[q * d_ + j]; }

  // Sorts ids by an integer key in [0, kmax]: counting sort when the ids are
  // many for the key range, comparison sort otherwise.
  template <class Id, class Key>
  static void sort_by(std::vector<Id>& ids, Key key, int32_t kmax) {
    const size_t s = ids.size();
    if (s < 2) return;
    if (s * 8 >= static_cast<size_t>(kmax)) {
      std::vector<int64_t> start(static_cast<size_t>(kmax) + 2, 0);
      for (Id x : ids) ++start[static_cast<size_t>(key(x)) + 1];
      for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
      std::vector<Id> out(s);
      for (Id x : ids) out[static_cast<size_t>(start[static_cast<size_t>(key(x))]++)] = x;
      ids.swap(out);
    } else {
      std::sort(ids.begin(), ids.end(), [&](Id a, Id b) { return key(a) < key(b); });
    }
  }

  void solve(const std::vector<int>& D, std::vector<int32_t>& P, std::vector<int64_t>& Q) {
    if (P.empty() || Q.empty()) return;
    // a large problem is a few milliseconds of work: look for an interrupt
    if (P.size() + Q.size() > 4096) serial_look();
    if (D.empty()) {
      T total = acc_zero<T>();
      for (int32_t p : P) acc_add(total, w_[p]);
      for (int64_t q : Q) acc_add(res_[q], total);
      return;
    }
    // Drop queries that see none of these points in some dimension, and
    // the dimensions in which a query sees all of them: queries are grouped
    // by the dimensions that still constrain them.
    const int nd = static_cast<int>(D.size());
    std::vector<int32_t> lo(static_cast<size_t>(nd), m_), hi(static_cast<size_t>(nd), -1);
    for (int32_t p : P) {
      for (int i = 0; i < nd; ++i) {
        const int32_t v = pos_[D[i]][p];
        lo[i] = std::min(lo[i], v);
        hi[i] = std::max(hi[i], v);
      }
    }
    const unsigned full = (1u << nd) - 1u;
    std::vector<std::vector<int64_t>> by_mask(static_cast<size_t>(full) + 1);
    for (int64_t q : Q) {
      unsigned mask = 0;
      bool none = false;
      for (int i = 0; i < nd && !none; ++i) {
        const int32_t b = qb(q, D[i]);
        if (b <= lo[i]) none = true;
        else if (b <= hi[i]) mask |= 1u << i;
      }
      if (!none) by_mask[mask].push_back(q);
    }
    for (unsigned mask = 0; mask < full; ++mask) {
      if (by_mask[mask].empty()) continue;
      std::vector<int> rest;
      for (int i = 0; i < nd; ++i)
        if (mask & (1u << i)) rest.push_back(D[i]);
      std::vector<int32_t> P2(P);
      solve(rest, P2, by_mask[mask]);
      std::vector<int64_t>().swap(by_mask[mask]);
    }
    std::vector<int64_t> inside;
    inside.swap(by_mask[full]);
    const int j = D[0];
    if (inside.empty()) return;
    if (D.size() == 1) {
      prefix_1d(j, P, inside);
    } else if (D.size() == 2) {
      sweep_2d(j, D[1], P.data(), P.size(), inside.data(), inside.size());
    } else if (P.size() <= 16) {
      brute(D, P, inside);
    } else if (D.size() == 3) {
      cdq_3d(j, D[1], D[2], P, inside);
    } else {
      split(D, P, inside);
    }
  }

  // Three dimensions: points and queries in one sequence ordered by the
  // first (a point at position p before a query of bound b exactly when
  // p < b), then a bottom-up merge sort on the second: when two adjacent
  // runs merge, the left run's points are all before the right run's
  // queries in the first dimension, so sweeping the merge in order of the
  // second with a Fenwick tree over the third counts each point for each
  // query once, at the run where they part.
  void cdq_3d(int j, int k, int l, const std::vector<int32_t>& P, const std::vector<int64_t>& Q) {
    // events: a point p as p, a query q as -(q + 1)
    std::vector<int64_t> ev;
    ev.reserve(P.size() + Q.size());
    for (int32_t p : P) ev.push_back(p);
    for (int64_t q : Q) ev.push_back(-(q + 1));
    auto key = [&](int64_t e, int dim) -> int64_t {
      return e >= 0 ? 2 * static_cast<int64_t>(pos_[dim][e]) + 1 : 2 * static_cast<int64_t>(qb(-e - 1, dim));
    };
    // by the first dimension (the order of equal keys, queries of one bound,
    // changes no sum: every sum is exact), counting where the events are many
    serial_look();
    sort_by(ev, [&](int64_t e) { return key(e, j); }, 2 * m_ + 1);
    serial_look();
    const size_t N = ev.size();
    std::vector<int64_t> buf(N);
    std::vector<int64_t> k1(N), kb(N);  // second-dimension keys alongside
    for (size_t i = 0; i < N; ++i) k1[i] = key(ev[i], k);
    T* t = tree_.data();
    const int M = m_;
    for (size_t width = 1; width < N; width *= 2) {
      serial_look();
      for (size_t lo = 0; lo < N; lo += 2 * width) {
        if ((lo & 65535) < 2 * width) serial_look();
        const size_t mid = std::min(lo + width, N), hi = std::min(lo + 2 * width, N);
        size_t a = lo, b = mid, out = lo;
        bool any = false;
        while (a < mid || b < hi) {
          const bool left = b >= hi || (a < mid && k1[a] < k1[b]);
          const size_t at = left ? a++ : b++;
          const int64_t e = ev[at];
          if (left) {
            if (e >= 0 && mid < hi) {
              for (int x = pos_[l][e] + 1; x <= M; x += x & -x) acc_add(t[x], w_[e]);
              any = true;
            }
          } else if (e < 0 && any) {
            const int64_t q = -e - 1;
            T sum = acc_zero<T>();
            for (int x = qb(q, l); x > 0; x -= x & -x) acc_add(sum, t[x]);
            acc_add(res_[q], sum);
          }
          buf[out] = e;
          kb[out++] = k1[at];
        }
        if (any) {
          for (size_t i = lo; i < mid; ++i) {
            const int64_t e = ev[i];
            if (e >= 0)
              for (int x = pos_[l][e] + 1; x <= M; x += x & -x) acc_sub(t[x], w_[e]);
          }
        }
      }
      ev.swap(buf);
      k1.swap(kb);
    }
  }

  void prefix_1d(int j, std::vector<int32_t>& P, std::vector<int64_t>& Q) {
    sort_by(P, [&](int32_t p) { return pos_[j][p]; }, m_);
    sort_by(Q, [&](int64_t q) { return qb(q, j); }, m_);
    T run = acc_zero<T>();
    size_t at = 0;
    for (int64_t q : Q) {
      const int32_t b = qb(q, j);
      while (at < P.size() && pos_[j][P[at]] < b) acc_add(run, w_[P[at++]]);
      acc_add(res_[q], run);
    }
  }

  struct PointRec {
    int32_t pj, pk;
    T w;
  };
  struct QueryRec {
    int32_t bj, bk;
    int64_t q;
  };

  // Scratch of the sweeps, kept from one sweep to the next: fresh pages of
  // large buffers cost more than the sweep's arithmetic.
  std::vector<PointRec> pr_, pout_;
  std::vector<QueryRec> qr_, qout_;
  std::vector<int64_t> start_;

  // Records sorted by their first key (in [0, kmax]): counting sort when
  // they are many for the range, comparison sort otherwise.
  template <class Rec>
  void sort_records(std::vector<Rec>& r, size_t s, std::vector<Rec>& out, int32_t kmax) {
    if (s < 2) return;
    if (s * 8 >= static_cast<size_t>(kmax)) {
      start_.assign(static_cast<size_t>(kmax) + 2, 0);
      for (size_t i = 0; i < s; ++i) ++start_[static_cast<size_t>(first_key(r[i])) + 1];
      for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
      if (out.size() < s) out.resize(s);
      for (size_t i = 0; i < s; ++i)
        out[static_cast<size_t>(start_[static_cast<size_t>(first_key(r[i]))]++)] = r[i];
      r.swap(out);
    } else {
      std::sort(r.begin(), r.begin() + static_cast<int64_t>(s),
                [](const Rec& a, const Rec& b) { return first_key(a) < first_key(b); });
    }
  }
  static int32_t first_key(const PointRec& x) { return x.pj; }
  static int32_t first_key(const QueryRec& x) { return x.bj; }

  // Two dimensions: points and queries in order of the first, the points
  // before a query's bound added to a Fenwick tree over the second. Points
  // and queries are copied into records so that the sweep reads memory in
  // order. P and Q null: every point and every query.
  void sweep_2d(int j, int k, const int32_t* P, size_t np, const int64_t* Q, size_t nq) {
    if (pr_.size() < np) pr_.resize(np);
    if (qr_.size() < nq) qr_.resize(nq);
    for (size_t i = 0; i < np; ++i) {
      const int32_t p = P ? P[i] : static_cast<int32_t>(i);
      pr_[i] = PointRec{pos_[j][p], pos_[k][p], w_[p]};
    }
    for (size_t i = 0; i < nq; ++i) {
      const int64_t q = Q ? Q[i] : static_cast<int64_t>(i);
      qr_[i] = QueryRec{qb(q, j), qb(q, k), q};
    }
    sort_records(pr_, np, pout_, m_);
    sort_records(qr_, nq, qout_, m_);
    T* t = tree_.data();
    const int M = m_;
    size_t at = 0;
    serial_look();
    for (size_t i = 0; i < nq; ++i) {
      if ((i & 65535) == 65535) serial_look();
      const QueryRec& q = qr_[i];
      while (at < np && pr_[at].pj < q.bj) {
        const PointRec& p = pr_[at++];
        for (int x = p.pk + 1; x <= M; x += x & -x) acc_add(t[x], p.w);
      }
      T s = acc_zero<T>();
      for (int x = q.bk; x > 0; x -= x & -x) acc_add(s, t[x]);
      acc_add(res_[q.q], s);
    }
    // Back to all zero for the next sweep.
    if (at * 4 > static_cast<size_t>(M)) {
      std::fill(tree_.begin(), tree_.end(), acc_zero<T>());
    } else {
      for (size_t i = 0; i < at; ++i)
        for (int x = pr_[i].pk + 1; x <= M; x += x & -x) acc_sub(t[x], pr_[i].w);
    }
  }

  void brute(const std::vector<int>& D, const std::vector<int32_t>& P,
             const std::vector<int64_t>& Q) {
    for (int64_t q : Q) {
      T s = acc_zero<T>();
      for (int32_t p : P) {
        bool in = true;
        for (int j : D)
          if (pos_[j][p] >= qb(q, j)) { in = false; break; }
        if (in) acc_add(s, w_[p]);
      }
      acc_add(res_[q], s);
    }
  }

  // Halves the points at the median position of the first dimension: the
  // queries whose bound lies past it see every left point there, so the left
  // points and those queries drop the dimension.
  void split(const std::vector<int>& D, std::vector<int32_t>& P, std::vector<int64_t>& Q) {
    const int j = D[0];
    const size_t half = P.size() / 2;
    std::nth_element(P.begin(), P.begin() + half, P.end(),
                     [&](int32_t a, int32_t b) { return pos_[j][a] < pos_[j][b]; });
    const int32_t v = pos_[j][P[half]];
    std::vector<int32_t> left(P.begin(), P.begin() + half), right(P.begin() + half, P.end());
    std::vector<int32_t>().swap(P);
    std::vector<int64_t> ql, qr;
    for (int64_t q : Q) (qb(q, j) <= v ? ql : qr).push_back(q);
    std::vector<int64_t>().swap(Q);
    if (!qr.empty()) {
      std::vector<int> rest(D.begin() + 1, D.end());
      std::vector<int32_t> l2(left);
      std::vector<int64_t> q2(qr);
      solve(rest, l2, q2);
      solve(D, right, qr);
    }
    solve(D, left, ql);
  }
};

}  // namespace counting
}  // namespace korvat

#endif
