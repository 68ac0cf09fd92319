// Kaplan-Meier scoring by counting (the algebra is in km_counting.h).
//
// Per stratum the subjects are copied into a local array, so that the curves
// (one per group, or one pooled) and their tables are those the pair scan
// builds for the stratum. Per rule the other subjects are laid out by class
// (not eligible, missing, event, censored) and value; a query subject's runs
// at each rule are found by evaluating the rule's own decision (the
// comparator, or the Kaplan-Meier region of the pair) with a galloping
// search, since within a class each outcome is one run of values. A pair's
// contribution to a sum is then a point in a box of runs, with a weight that
// is a combination of seven point weights (kChannels): the dominance counting
// of dominance.h sums the seven at once, and each box's combination is taken
// with the query subject's coefficients.
#include "km_counting.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "../km/km_flags.h"
#include "../km/km_influence_curves.h"
#include "../km/km_tables.h"
#include "../driver/serial_runs.h"
#include "../errors/fail.h"
#include "dominance.h"

namespace korvat {
namespace counting {

namespace {

// Point weights: 1; 1/S_b(t_b); A, B, D of b's row at the query's curve;
// CE and CM of that row times 1/S_b(t_b). Each times the subject's weight.
const int kChannels = 7;
enum Channel { kOne = 0, kInv = 1, kTabA = 2, kTabB = 3, kTabD = 4, kCeInv = 5, kCmInv = 6 };

// The query's own cells a pair's scores read: 1 / S_a(t_a), and A, B, D,
// CE, CM of its row at the other group's curve.
const int kCells = 6;
enum Cell { kCellInv = 0, kCellA, kCellB, kCellD, kCellCe, kCellCm };

struct KmSums {
  Fixed128 c[kChannels];
};
inline void acc_add(KmSums& a, const KmSums& b) {
  for (int i = 0; i < kChannels; ++i) fixed_merge(a.c[i], b.c[i]);
}
inline void acc_sub(KmSums& a, const KmSums& b) {
  for (int i = 0; i < kChannels; ++i) counting::acc_sub(a.c[i], b.c[i]);
}

// What a rule does with one pair: decided (for the query subject, or
// against), tied with the order known or hidden, and at the Kaplan-Meier
// rule the regions of fractional scores.
enum Category {
  kWon = 0, kLost, kShut, kOpen,
  // a censored, b an event: b cannot win (within tau after a, or its win
  // probability not positive), or it can
  kCeNear, kCeFar,
  kEcNear, kEcFar,  // the mirror image: a an event, b censored
  // both censored: kCc plus four bits, 1: b's time at least t_a - tau (b's
  // later events integrated, else a's), 2: a's at least t_b - tau, 4: the
  // pair scan's first term of a's probability positive, 8: of b's
  kCc,
  kCategories = kCc + 16
};
const int kCcLaterB = 1, kCcLaterA = 2, kCcHeadA = 4, kCcHeadB = 8;
inline bool fractional(int c) { return c >= kCeNear; }

const int kMaxRanges = 8;
struct Ranges {
  int n = 0;
  int32_t lo[kMaxRanges], hi[kMaxRanges];
  void add(int32_t a, int32_t b) {
    if (a >= b) return;
    if (n > 0 && hi[n - 1] == a) { hi[n - 1] = b; return; }
    lo[n] = a;
    hi[n] = b;
    ++n;
  }
};

// Union of two range sets (each sorted, disjoint).
Ranges unite(const Ranges& x, const Ranges& y) {
  Ranges out;
  int i = 0, j = 0;
  while (i < x.n || j < y.n) {
    if (j >= y.n || (i < x.n && x.lo[i] < y.lo[j])) { out.add(x.lo[i], x.hi[i]); ++i; }
    else { out.add(y.lo[j], y.hi[j]); ++j; }
  }
  return out;
}

// A linear form over the channels: sum of coef[c] * channel c; the first
// coefficient is a whole number (so that whole parts stay exact).
struct Form {
  double c[kChannels];
  Form() { for (double& x : c) x = 0.0; }
  static Form one() { Form f; f.c[kOne] = 1.0; return f; }
  Form operator-(const Form& o) const { Form f; for (int i = 0; i < kChannels; ++i) f.c[i] = c[i] - o.c[i]; return f; }
};

// The subjects of one stratum, local.
struct Local {
  int m = 0;
  std::vector<double> x;   // m x columns, column-major
  std::vector<int> curve;  // curve number of each subject
  std::vector<double> w;   // case weights (empty: 1 each)
};

int columns_used(const Hierarchy& h) {
  int c = 0;
  for (const ComparisonRule& r : h) c = std::max(c, std::max(r.col, std::max(r.col2, r.elig)) + 1);
  return c;
}

Local make_local(const double* data, int n, int cols, const std::vector<int32_t>& rows,
                 const std::vector<int>& curve, const double* weight) {
  Local L;
  L.m = static_cast<int>(rows.size());
  L.x.resize(static_cast<size_t>(L.m) * cols);
  for (int c = 0; c < cols; ++c)
    for (int i = 0; i < L.m; ++i)
      L.x[static_cast<size_t>(c) * L.m + i] = data[static_cast<int64_t>(c) * n + rows[i]];
  L.curve = curve;
  if (weight) {
    L.w.resize(static_cast<size_t>(L.m));
    for (int i = 0; i < L.m; ++i) L.w[i] = weight[rows[i]];
  }
  return L;
}

int subject_class(const ComparisonRule& r, const double* x, int m, int i) {
  if (r.elig >= 0) {
    const double e = x[static_cast<int64_t>(r.elig) * m + i];
    if (std::isnan(e) || e == 0.0) return 0;
  }
  const double v = x[static_cast<int64_t>(r.col) * m + i];
  if (std::isnan(v)) return 1;
  if (r.kind == kKindNumeric) return 2;
  return x[static_cast<int64_t>(r.col2) * m + i] > 0.5 ? 2 : 3;
}

// The points (local subjects P) laid out for one rule.
struct Layout {
  int32_t start[5];
  std::vector<int32_t> at;   // position -> local subject
  std::vector<int32_t> pos;  // point index (into P) -> position
};

Layout lay_out(const ComparisonRule& r, const Local& S, const std::vector<int32_t>& P) {
  const int np = static_cast<int>(P.size());
  Layout L;
  std::vector<int> cls(static_cast<size_t>(np));
  int count[4] = {0, 0, 0, 0};
  for (int p = 0; p < np; ++p) {
    cls[p] = subject_class(r, S.x.data(), S.m, P[p]);
    ++count[cls[p]];
  }
  L.start[0] = 0;
  for (int c = 0; c < 4; ++c) L.start[c + 1] = L.start[c] + count[c];
  std::vector<std::pair<double, int32_t>> key(static_cast<size_t>(np));
  int fill[4];
  for (int c = 0; c < 4; ++c) fill[c] = L.start[c];
  const double* v = S.x.data() + static_cast<int64_t>(r.col) * S.m;
  for (int p = 0; p < np; ++p) key[fill[cls[p]]++] = std::make_pair(cls[p] >= 2 ? v[P[p]] : 0.0, p);
  for (int c = 2; c < 4; ++c) std::sort(key.begin() + L.start[c], key.begin() + L.start[c + 1]);
  L.at.resize(static_cast<size_t>(np));
  L.pos.resize(static_cast<size_t>(np));
  for (int q = 0; q < np; ++q) {
    L.at[q] = P[key[q].second];
    L.pos[key[q].second] = q;
  }
  return L;
}

// One stratum and direction: the query subjects against the points.
class Counter {
 public:
  Counter(const Hierarchy& h, int km_rule, const Local& S, const KmTables& tab,
          const std::vector<int32_t>& P, int point_curve, int query_curve)
      : h_(h), j_(km_rule), S_(S), tab_(tab), P_(P), gb_(point_curve), ga_(query_curve) {
    L_ = static_cast<int>(h.size());
    for (int l = 0; l < L_; ++l) lay_.push_back(lay_out(h[l], S, P));
    const ComparisonRule& r = h[j_];
    t_ = tab_.rule(j_);
    ev_ = S.x.data() + static_cast<int64_t>(r.col2) * S.m;
    // the points' channels, 0 where a region never reads them
    const int np = static_cast<int>(P.size());
    chan_.assign(static_cast<size_t>(np) * kChannels, 0.0);
    double big = 1.0, wsum = 0.0;
    for (int p = 0; p < np; ++p) {
      const int32_t b = P[p];
      const double wb = S.w.empty() ? 1.0 : S.w[b];
      wsum += wb;
      double* c = &chan_[static_cast<size_t>(p) * kChannels];
      channels(b, wb, c);
      for (int i = 1; i < kChannels; ++i) big = std::max(big, std::fabs(c[i]));
    }
    // every box sum of a channel stays below the points' total times the
    // largest channel value
    scale_ = fixed_scale_for((wsum + 1.0) * big * 4.0);
    pw_.resize(static_cast<size_t>(np));
    for (int p = 0; p < np; ++p)
      for (int i = 0; i < kChannels; ++i) {
        pw_[p].c[i] = Fixed128{0u, 0u};
        keep(fixed_add(pw_[p].c[i], chan_[static_cast<size_t>(p) * kChannels + i], scale_));
      }
  }

  // Sums per query subject (local ids Q): won, lost at each rule, the weight
  // first left open (uninformative) and the part of it tied after every rule.
  struct Out {
    std::vector<double> won, lost;  // L x |Q|, rule-major
    std::vector<double> tied, open, cens;
    double n_points = 0.0;  // the points' total weight
  };

  void run(const std::vector<int32_t>& Q, const FixedScale& acc_scale) {
    const int nq = static_cast<int>(Q.size());
    const int slots = 2 * L_ + 3;
    acc_.assign(static_cast<size_t>(nq) * slots, Fixed128{0u, 0u});
    acc_scale_ = acc_scale;
    const int np = static_cast<int>(P_.size());
    // queries in order of their class and time at the Kaplan-Meier rule, so
    // that each query's runs start near the previous query's (runs())
    std::vector<int> order(static_cast<size_t>(nq));
    {
      const ComparisonRule& r = h_[j_];
      std::vector<std::pair<std::pair<int, double>, int>> key(static_cast<size_t>(nq));
      for (int qi = 0; qi < nq; ++qi) {
        const int cl = subject_class(r, S_.x.data(), S_.m, Q[qi]);
        key[qi] = std::make_pair(
            std::make_pair(cl, cl >= 2 ? S_.x[static_cast<size_t>(r.col) * S_.m + Q[qi]] : 0.0), qi);
      }
      std::sort(key.begin(), key.end());
      for (int t = 0; t < nq; ++t) order[t] = key[t].second;
    }
    hints_.assign(static_cast<size_t>(L_) * 4, std::vector<int32_t>());
    for (int d = 1; d <= L_ && np > 0; ++d) {
      std::vector<const int32_t*> pos;
      for (int l = 0; l < d; ++l) pos.push_back(lay_[l].pos.data());
      Dominance<KmSums> dom(d, np, pos, pw_.data());
      const size_t limit = static_cast<size_t>(std::max(8 * np, 1 << 18));
      for (int t = 0; t < nq; ++t) {
        const int qi = order[t];
        terms(Q[qi], qi, d);
        if ((t & 1023) == 1023) serial_look();  // an interrupt every few milliseconds
        if (eopt_.size() >= limit) flush(dom);
      }
      flush(dom);
    }
  }

  // The sums, once run() and any pair_terms() are done; `self` takes the
  // query's own pair out of the total (all pairs).
  Out read(int nq, bool self) const {
    const int slots = 2 * L_ + 3;
    const int np = static_cast<int>(P_.size());
    Out out;
    out.won.assign(static_cast<size_t>(L_) * nq, 0.0);
    out.lost.assign(static_cast<size_t>(L_) * nq, 0.0);
    out.tied.assign(static_cast<size_t>(nq), 0.0);
    out.open.assign(static_cast<size_t>(nq), 0.0);
    out.cens.assign(static_cast<size_t>(nq), 0.0);
    Fixed128 total{0u, 0u};
    for (int p = 0; p < np; ++p) fixed_add(total, chan_[static_cast<size_t>(p) * kChannels], acc_scale_);
    for (int qi = 0; qi < nq; ++qi) {
      const Fixed128* a = &acc_[static_cast<size_t>(qi) * slots];
      Fixed128 t = total;
      if (self) fixed_add(t, -1.0, acc_scale_);
      for (int k = 0; k < L_; ++k) {
        out.won[static_cast<size_t>(k) * nq + qi] = fixed_value(a[k], acc_scale_);
        out.lost[static_cast<size_t>(k) * nq + qi] = fixed_value(a[L_ + k], acc_scale_);
        counting::acc_sub(t, a[k]);
        counting::acc_sub(t, a[L_ + k]);
      }
      fixed_merge(t, a[2 * L_ + 2]);
      out.tied[qi] = fixed_value(t, acc_scale_);
      out.open[qi] = fixed_value(a[2 * L_], acc_scale_);
      out.cens[qi] = fixed_value(a[2 * L_ + 1], acc_scale_);
    }
    out.n_points = fixed_value(total, acc_scale_);
    return out;
  }

  // One pair in the same algebra (the self pair of the all-pairs count):
  // adds sgn times its terms to the query's slots.
  void pair_terms(int32_t a, int32_t b, int qi, int sgn) {
    const int slots = 2 * L_ + 3;
    Fixed128* acc = &acc_[static_cast<size_t>(qi) * slots];
    const double wb = S_.w.empty() ? 1.0 : S_.w[b];
    double ch[kChannels];
    channels(b, wb, ch);
    auto val = [&](const Form& f) {
      double s = 0.0;
      for (int i = 0; i < kChannels; ++i) s += f.c[i] * ch[i];
      return s;
    };
    auto put = [&](int slot, double v) { keep(fixed_add(acc[slot], sgn * v, acc_scale_)); };
    double w = wb;  // the weight carried, times the point's weight
    bool open = false;
    for (int k = 0; k < L_; ++k) {
      const int c = category(k, a, b);
      if (c == kWon || c == kLost) {
        put(c == kWon ? k : L_ + k, w);
        return;
      }
      if (c == kOpen && !open) {
        open = true;
        put(2 * L_, w);
      }
      if (fractional(c)) {
        // the Kaplan-Meier rule is the only fractional one: w is wb here
        Form pa, pb, rest;
        forms(c, a, pa, pb, rest);
        put(k, val(pa));
        put(L_ + k, val(pb));
        w = val(rest);
        if (!open) {
          open = true;
          put(2 * L_, w);
        }
      }
    }
    if (open) put(2 * L_ + 1, w);
  }

  // Asks run() for the derivatives of each query's won and lost sums with
  // respect to its own cells (|Q| x 2L x kCells).
  void want_derivatives(int nq) {
    deriv_ = true;
    dacc_.assign(static_cast<size_t>(nq) * 2 * L_ * kCells, 0.0);
  }
  const std::vector<double>& derivatives() const { return dacc_; }

 private:
  const Hierarchy& h_;
  int j_, L_;
  const Local& S_;
  const KmTables& tab_;
  const std::vector<int32_t>& P_;
  int gb_, ga_;
  const double* t_ = nullptr;
  const double* ev_ = nullptr;
  std::vector<Layout> lay_;
  std::vector<double> chan_;
  std::vector<KmSums> pw_;
  FixedScale scale_, acc_scale_;
  std::vector<Fixed128> acc_;
  bool deriv_ = false;
  std::vector<double> dacc_;
  // A box's weight: the query's form over the channels, added to a slot.
  struct Option {
    Ranges r;
    Form f;
    int slot;
    int cat = -1;   // the fractional region the form is of (-1: none)
    int part = -1;  // its win (0) or loss (1) probability, or the weight it leaves (2)
  };
  // Queued for the next sweep: the options of the queries (with their query),
  // the exact box sums they gather, the corners' bounds (d each) and per
  // corner its entries (option, sign).
  struct Queued {
    int32_t query, slot;
    Form f;
    int32_t a;  // the query's local subject
    int8_t cat, part;
  };
  std::vector<Queued> opt_;
  std::vector<Ranges> R_, tie_;
  std::vector<std::vector<int32_t>> hints_;  // per rule and block: the last query's run ends
  std::vector<int32_t> ends_;
  std::vector<Option> opts_;
  std::vector<const Ranges*> dims_;
  std::vector<int32_t> bounds_;
  std::vector<int64_t> estart_{0};
  std::vector<int32_t> eopt_;
  std::vector<int8_t> esgn_;
  // one query's corners before they are queued
  std::vector<int32_t> lbounds_;
  std::vector<int32_t> lopt_;
  std::vector<int> lorder_;
  std::vector<int8_t> lsgn_;

  // A value that does not fit the fixed-point scale (or is not finite: the
  // curves' tables at an infinite time) would be left out of its sum: refused.
  static void keep(bool added) {
    if (!added)
      fail("Kaplan-Meier counting met a score that is not finite or beyond its sums' scale; "
           "use the pair scan (evaluation = \"pairs\")");
  }

  bool out_of_sample(int32_t a) const { return !S_.w.empty() && S_.w[a] == 0.0; }

  void channels(int32_t b, double wb, double* c) const {
    for (int i = 0; i < kChannels; ++i) c[i] = 0.0;
    c[kOne] = wb;
    const int cl = subject_class(h_[j_], S_.x.data(), S_.m, b);
    if (cl == 2) {
      c[kTabA] = wb * col(kA, ga_)[b];
      c[kTabB] = wb * col(kB, ga_)[b];
    } else if (cl == 3) {
      const double ib = t_[b];
      c[kInv] = wb * ib;
      c[kTabD] = wb * col(kD, ga_)[b];
      c[kCeInv] = wb * col(kCE, ga_)[b] * ib;
      c[kCmInv] = wb * col(kCM, ga_)[b] * ib;
    }
  }

  const double* col(KmField f, int g) const { return km_column(t_, S_.m, tab_.curves, f, g); }

  // The rule's decision for query a and other subject b.
  int category(int l, int32_t a, int32_t b) const {
    const ComparisonRule& r = h_[l];
    if (l != j_) {
      unsigned char f = 0;
      const int g = r.compare(S_.x.data(), S_.m, a, b, &f);
      return g > 0 ? kWon : g < 0 ? kLost : f ? kOpen : kShut;
    }
    const double* x = S_.x.data();
    const int m = S_.m;
    if (r.elig >= 0) {
      const double ea = x[static_cast<int64_t>(r.elig) * m + a], eb = x[static_cast<int64_t>(r.elig) * m + b];
      if (std::isnan(ea) || std::isnan(eb) || ea == 0.0 || eb == 0.0) return kShut;
    }
    const double xa = x[static_cast<int64_t>(r.col) * m + a], xb = x[static_cast<int64_t>(r.col) * m + b];
    if (std::isnan(xa) || std::isnan(xb)) return kShut;
    const bool ea = ev_[a] > 0.5, eb = ev_[b] > 0.5;
    const double thr = r.thr;
    const bool up = r.sign > 0;
    const double tol = thr > 0 ? ComparisonRule::tolerance(xa, xb, kThresholdTolerance) : 0.0;
    if (ea && eb) {
      if (xa == xb) return kShut;
      if (r.exceeds(xa - xb, tol)) return up ? kWon : kLost;
      if (r.exceeds(xb - xa, tol)) return up ? kLost : kWon;
      return kShut;
    }
    // the pair scan's conditions, each monotone in b's time within its class
    const double ia = t_[a];
    if (!ea && eb) {
      if (r.censored_decides(xa, xb, tol)) return up ? kWon : kLost;
      if (thr == 0.0 && xa == xb) return kOpen;
      return xb - xa > thr && 1.0 - col(kB, ga_)[b] * ia > 0.0 ? kCeFar : kCeNear;
    }
    if (ea && !eb) {
      if (r.censored_decides(xb, xa, tol)) return up ? kLost : kWon;
      if (thr == 0.0 && xa == xb) return kOpen;
      return xa - xb > thr && 1.0 - col(kB, gb_)[a] * t_[b] > 0.0 ? kEcFar : kEcNear;
    }
    const double ib = t_[b];
    int bits = 0;
    if (xb >= xa - thr) bits |= kCcLaterB;
    if (xa >= xb - thr) bits |= kCcLaterA;
    if (1.0 - col(kD, gb_)[a] * ib > 0.0) bits |= kCcHeadA;
    if (1.0 - col(kD, ga_)[b] * ia > 0.0) bits |= kCcHeadB;
    return kCc + bits;
  }

  // The forms of a fractional region for query a: its probabilities of a
  // win and a loss (direction applied) and the weight it leaves.
  void forms(int c, int32_t a, Form& pa, Form& pb, Form& rest) const {
    Form la, lb;
    const double ia = t_[a];
    switch (c) {
      case kCeNear:
        la.c[kTabA] = ia;
        break;
      case kCeFar:
        la.c[kTabA] = ia;
        lb.c[kOne] = 1.0;
        lb.c[kTabB] = -ia;
        break;
      case kEcNear:
        lb.c[kInv] = col(kA, gb_)[a];
        break;
      case kEcFar:
        la.c[kOne] = 1.0;
        la.c[kInv] = -col(kB, gb_)[a];
        lb.c[kInv] = col(kA, gb_)[a];
        break;
      default: {  // both censored
        const int bits = c - kCc;
        if (bits & kCcHeadA) {
          la.c[kOne] = 1.0;
          la.c[kInv] = -col(kD, gb_)[a];
        }
        if (bits & kCcLaterB) la.c[kCeInv] += ia;
        else la.c[kInv] += ia * col(kCM, gb_)[a];
        if (bits & kCcHeadB) {
          lb.c[kOne] = 1.0;
          lb.c[kTabD] = -ia;
        }
        if (bits & kCcLaterA) lb.c[kInv] += ia * col(kCE, gb_)[a];
        else lb.c[kCmInv] += ia;
        break;
      }
    }
    rest = Form::one() - la - lb;
    // A subject out of the sample (weight 0) has a table of zeros: the pair
    // scan scores its both-censored pairs 1 for each side and leaves them
    // nothing (its sums count with weight 0 wherever they are used).
    if (c >= kCc && out_of_sample(a)) rest = Form();
    if (h_[j_].sign > 0) { pa = la; pb = lb; }
    else { pa = lb; pb = la; }
  }

  // The derivatives of a fractional region's forms (which form: 0 the win
  // probability, 1 the loss, 2 the weight left; direction applied) with
  // respect to the query's own cells: 1 / S_a(t_a), then A, B, D, CE, CM of
  // its row at the other group's curve. Each form is affine in every cell.
  void dforms(int c, int32_t a, int part, Form* dx) const {
    Form dla[kCells], dlb[kCells];
    const double ia = t_[a];
    switch (c) {
      case kCeNear:
        dla[kCellInv].c[kTabA] = 1.0;
        break;
      case kCeFar:
        dla[kCellInv].c[kTabA] = 1.0;
        dlb[kCellInv].c[kTabB] = -1.0;
        break;
      case kEcNear:
        dlb[kCellA].c[kInv] = 1.0;
        break;
      case kEcFar:
        dla[kCellB].c[kInv] = -1.0;
        dlb[kCellA].c[kInv] = 1.0;
        break;
      default: {
        const int bits = c - kCc;
        if (bits & kCcHeadA) dla[kCellD].c[kInv] = -1.0;
        if (bits & kCcLaterB) {
          dla[kCellInv].c[kCeInv] += 1.0;
        } else {
          dla[kCellInv].c[kInv] += col(kCM, gb_)[a];
          dla[kCellCm].c[kInv] += ia;
        }
        if (bits & kCcHeadB) dlb[kCellInv].c[kTabD] = -1.0;
        if (bits & kCcLaterA) {
          dlb[kCellInv].c[kInv] += col(kCE, gb_)[a];
          dlb[kCellCe].c[kInv] += ia;
        } else {
          dlb[kCellInv].c[kCmInv] += 1.0;
        }
      }
    }
    const bool up = h_[j_].sign > 0;
    for (int x = 0; x < kCells; ++x) {
      if (part == 2) dx[x] = Form() - dla[x] - dlb[x];
      else dx[x] = (part == 0) == up ? dla[x] : dlb[x];
    }
  }

  // The query's runs at rule l, by category. The search for each run's end
  // starts from the previous query's run end nearest after the run's start:
  // queries taken in order of their own times (run()) move the ends little.
  void runs(int l, int32_t a, Ranges* out) {
    for (int c = 0; c < kCategories; ++c) out[c].n = 0;
    const Layout& L = lay_[l];
    auto same = [&](int i, int c0) { return category(l, a, L.at[i]) == c0; };
    for (int blk = 0; blk < 4; ++blk) {
      std::vector<int32_t>& prev = hints_[static_cast<size_t>(l) * 4 + blk];
      ends_.clear();
      size_t h = 0;
      int p = L.start[blk];
      const int e = L.start[blk + 1];
      while (p < e) {
        const int c0 = category(l, a, L.at[p]);
        while (h < prev.size() && prev[h] <= p) ++h;
        // lo: known c0; hi: known another category, or e
        int lo = p, hi = -1;
        if (h < prev.size()) {
          const int g = prev[h];  // p < g <= e
          if (same(g - 1, c0)) {
            lo = g - 1;
          } else {
            hi = g - 1;
            int step = 1;  // back from hi to a known c0
            for (;;) {
              const int x = std::max(p, hi - step);
              if (x == p || same(x, c0)) { lo = x; break; }
              hi = x;
              step *= 2;
            }
          }
        }
        if (hi < 0) {  // forwards from lo
          int step = 1;
          hi = lo + 1;
          while (hi < e && same(hi, c0)) {
            lo = hi;
            step *= 2;
            hi = std::min(e, lo + step);
          }
          if (hi == e && same(e - 1, c0)) lo = e - 1;
        }
        while (hi - lo > 1) {
          const int mid = lo + (hi - lo) / 2;
          if (same(mid, c0)) lo = mid; else hi = mid;
        }
        out[c0].add(p, hi);
        ends_.push_back(hi);
        p = hi;
      }
      prev.swap(ends_);
    }
  }

  // The corners of the boxes of one query at d rules, queued with their forms.
  void terms(int32_t a, int qi, int d) {
    const int k = d - 1;
    std::vector<Ranges>& R = R_;  // buffers kept from one query to the next
    R.resize(static_cast<size_t>(d) * kCategories);
    for (int l = 0; l < d; ++l) runs(l, a, &R[static_cast<size_t>(l) * kCategories]);
    auto cat = [&](int l, int c) -> const Ranges& { return R[static_cast<size_t>(l) * kCategories + c]; };
    std::vector<Ranges>& tie = tie_;
    tie.resize(static_cast<size_t>(d));
    for (int l = 0; l < d; ++l) tie[l] = unite(cat(l, kShut), cat(l, kOpen));
    Form frac_pa[kCategories], frac_pb[kCategories], frac_rest[kCategories];
    for (int c = kCeNear; c < kCategories; ++c) {
      bool any = false;
      for (int l = 0; l < d; ++l) any = any || (l == j_ && cat(l, c).n > 0);
      if (any) forms(c, a, frac_pa[c], frac_pb[c], frac_rest[c]);
    }
    std::vector<Option>& opts = opts_;
    std::vector<const Ranges*>& dims = dims_;
    dims.resize(static_cast<size_t>(d));
    int odim = -1;
    auto boxes = [&](int slot) {
      for (const Option& o : opts) {
        if (odim >= 0) dims[odim] = &o.r;
        box(dims, qi, slot < 0 ? o.slot : slot, o.f, a, o.cat, o.part);
      }
    };
    // the Kaplan-Meier rule passed: the weight it leaves
    auto carry = [&](int l) {
      opts.push_back(Option{tie[l], Form::one(), 0});
      for (int c = kCeNear; c < kCategories; ++c)
        if (cat(l, c).n > 0) opts.push_back(Option{cat(l, c), frac_rest[c], 0, c, 2});
    };
    // won and lost at rule k, tied before it
    opts.clear();
    odim = -1;
    for (int l = 0; l < k; ++l) {
      if (l == j_) { odim = l; carry(l); }
      else dims[l] = &tie[l];
    }
    if (k == j_) {
      odim = k;
      opts.push_back(Option{cat(k, kWon), Form::one(), k});
      opts.push_back(Option{cat(k, kLost), Form::one(), L_ + k});
      for (int c = kCeNear; c < kCategories; ++c) {
        if (cat(k, c).n == 0) continue;
        opts.push_back(Option{cat(k, c), frac_pa[c], k, c, 0});
        opts.push_back(Option{cat(k, c), frac_pb[c], L_ + k, c, 1});
        // what the scan's both-censored scores of a subject out of the sample
        // add beyond the pair (its ties are the total less its decisions)
        if (c >= kCc && out_of_sample(a)) opts.push_back(Option{cat(k, c), Form::one(), 2 * L_ + 2});
      }
      boxes(-1);
    } else {
      if (odim < 0) opts.push_back(Option{Ranges(), Form::one(), 0});
      dims[k] = &cat(k, kWon);
      boxes(k);
      dims[k] = &cat(k, kLost);
      boxes(L_ + k);
    }
    // first left open at rule k: shut before it
    opts.clear();
    odim = -1;
    for (int l = 0; l < k; ++l) dims[l] = &cat(l, kShut);
    if (k == j_) {
      odim = k;
      opts.push_back(Option{cat(k, kOpen), Form::one(), 0});
      for (int c = kCeNear; c < kCategories; ++c)
        if (cat(k, c).n > 0) opts.push_back(Option{cat(k, c), frac_rest[c], 0});
    } else {
      dims[k] = &cat(k, kOpen);
      opts.push_back(Option{Ranges(), Form::one(), 0});
    }
    boxes(2 * L_);
    // with every rule: first left open at f and tied after it
    if (d == L_) {
      for (int f = 0; f < L_; ++f) {
        opts.clear();
        odim = -1;
        for (int l = 0; l < f; ++l) dims[l] = &cat(l, kShut);
        for (int l = f + 1; l < L_; ++l) {
          if (l == j_) { odim = l; carry(l); }
          else dims[l] = &tie[l];
        }
        if (f == j_) {
          odim = f;
          opts.push_back(Option{cat(f, kOpen), Form::one(), 0});
          for (int c = kCeNear; c < kCategories; ++c)
            if (cat(f, c).n > 0) opts.push_back(Option{cat(f, c), frac_rest[c], 0});
        } else {
          dims[f] = &cat(f, kOpen);
          if (odim < 0) opts.push_back(Option{Ranges(), Form::one(), 0});
        }
        boxes(2 * L_ + 1);
      }
    }
    commit(d);
  }

  // One box (a product of range sets): an option queued, and its corners,
  // per dimension +prefix(hi) and -prefix(lo) of each range.
  void box(const std::vector<const Ranges*>& dims, int qi, int slot, const Form& f, int32_t a,
           int cat, int part) {
    const int d = static_cast<int>(dims.size());
    int32_t cb[16][2 * kMaxRanges];
    int8_t cs[16][2 * kMaxRanges];
    int cn[16], idx[16];
    for (int j = 0; j < d; ++j) {
      const Ranges& r = *dims[j];
      if (r.n == 0) return;
      cn[j] = 0;
      for (int i = 0; i < r.n; ++i) {
        cb[j][cn[j]] = r.hi[i];
        cs[j][cn[j]++] = 1;
        if (r.lo[i] > 0) {
          cb[j][cn[j]] = r.lo[i];
          cs[j][cn[j]++] = -1;
        }
      }
      idx[j] = 0;
    }
    bool zero = true;
    for (double x : f.c) zero = zero && x == 0.0;
    if (zero) return;
    const int o = static_cast<int>(opt_.size());
    opt_.push_back(Queued{qi, slot, f, a, static_cast<int8_t>(cat), static_cast<int8_t>(part)});
    for (;;) {
      int sg = 1;
      for (int j = 0; j < d; ++j) {
        sg *= cs[j][idx[j]];
        lbounds_.push_back(cb[j][idx[j]]);
      }
      lopt_.push_back(o);
      lsgn_.push_back(static_cast<int8_t>(sg));
      int j = d - 1;
      while (j >= 0 && ++idx[j] == cn[j]) idx[j--] = 0;
      if (j < 0) break;
    }
  }

  // The query's corners queued, each distinct corner once with its entries
  // (the boxes of one query share many corners).
  void commit(int d) {
    const int ne = static_cast<int>(lopt_.size());
    lorder_.resize(static_cast<size_t>(ne));
    for (int t = 0; t < ne; ++t) lorder_[t] = t;
    const int32_t* b = lbounds_.data();
    std::sort(lorder_.begin(), lorder_.end(), [&](int x, int y) {
      for (int j = 0; j < d; ++j) {
        const int32_t u = b[static_cast<size_t>(x) * d + j], v = b[static_cast<size_t>(y) * d + j];
        if (u != v) return u < v;
      }
      return x < y;
    });
    for (int t = 0; t < ne;) {
      const int first = lorder_[t];
      int e = t;
      for (; e < ne; ++e) {
        const int y = lorder_[e];
        bool same = true;
        for (int j = 0; j < d && same; ++j)
          same = b[static_cast<size_t>(first) * d + j] == b[static_cast<size_t>(y) * d + j];
        if (!same) break;
        eopt_.push_back(lopt_[y]);
        esgn_.push_back(lsgn_[y]);
      }
      bounds_.insert(bounds_.end(), lbounds_.begin() + static_cast<int64_t>(first) * d,
                     lbounds_.begin() + static_cast<int64_t>(first + 1) * d);
      estart_.push_back(static_cast<int64_t>(eopt_.size()));
      t = e;
    }
    lbounds_.clear();
    lopt_.clear();
    lsgn_.clear();
  }

  // One sweep over the queued corners; each option's box sums are exact
  // (fixed point), then taken with the option's form once.
  void flush(Dominance<KmSums>& dom) {
    const int64_t nq = static_cast<int64_t>(estart_.size()) - 1;
    if (nq > 0) {
      std::vector<KmSums> res(static_cast<size_t>(nq));
      dom.run(bounds_.data(), nq, res.data());
      serial_look();
      std::vector<KmSums> box(opt_.size(), KmSums());
      for (int64_t q = 0; q < nq; ++q)
        for (int64_t t = estart_[q]; t < estart_[q + 1]; ++t) {
          if (esgn_[t] > 0) acc_add(box[eopt_[t]], res[q]);
          else acc_sub(box[eopt_[t]], res[q]);
        }
      const int slots = 2 * L_ + 3;
      for (size_t o = 0; o < opt_.size(); ++o) {
        const Queued& e = opt_[o];
        Fixed128& acc = acc_[static_cast<size_t>(e.query) * slots + e.slot];
        // the whole-number channel exactly: its coefficients are whole numbers
        const double c0 = e.f.c[kOne];
        if (c0 != 0.0) keep(fixed_add(acc, c0 * fixed_value(box[o].c[kOne], scale_), acc_scale_));
        double frac = 0.0;
        for (int i = 1; i < kChannels; ++i)
          if (e.f.c[i] != 0.0) frac += e.f.c[i] * fixed_value(box[o].c[i], scale_);
        if (frac != 0.0) keep(fixed_add(acc, frac, acc_scale_));
        if (deriv_ && e.cat >= 0 && e.slot < 2 * L_) {
          Form dx[kCells];
          dforms(e.cat, e.a, e.part, dx);
          double* out = &dacc_[(static_cast<size_t>(e.query) * 2 * L_ + e.slot) * kCells];
          for (int x = 0; x < kCells; ++x)
            for (int i = 0; i < kChannels; ++i)
              if (dx[x].c[i] != 0.0) out[x] += dx[x].c[i] * fixed_value(box[o].c[i], scale_);
        }
      }
    }
    bounds_.clear();
    estart_.assign(1, 0);
    eopt_.clear();
    esgn_.clear();
    opt_.clear();
  }
};

std::vector<std::vector<int32_t>> strata_rows(int n, const int32_t* stratum, const int32_t* side) {
  std::map<int32_t, std::vector<int32_t>> by;
  for (int i = 0; i < n; ++i) {
    if (side && side[i] != 1 && side[i] != 2) continue;
    by[stratum ? stratum[i] : 0].push_back(i);
  }
  std::vector<std::vector<int32_t>> out;
  for (auto& e : by) out.push_back(std::move(e.second));
  return out;
}

int km_rule_of(const Hierarchy& h, const std::vector<int>& km) {
  for (size_t k = 0; k < h.size(); ++k)
    if (k < km.size() && km[k] && rule_kind_takes_km(h[k].kind)) return static_cast<int>(k);
  return -1;
}

}  // namespace

bool km_covers(const Hierarchy& h, const std::vector<int>& km_flags, std::string* why) {
  int seen = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    const ComparisonRule& r = h[k];
    const bool km = k < km_flags.size() && km_flags[k] != 0;
    const char* what = nullptr;
    if (km) {
      ++seen;
      if (seen > 1) what = "a second Kaplan-Meier rule (its scores multiply the first's)";
      else if (km_flags[k] != kKmPeron && km_flags[k] != kKmEfron) what = "a curve other than Kaplan-Meier's";
      else if (r.kind != kKindTte) what = "Kaplan-Meier scoring of a rule that is not a time to event";
      else if (r.form != kFormClassic) what = "a shared follow-up window";
      else if (!(r.thr >= 0.0)) what = "a threshold that is not 0 or more";
      else if (r.thr > 0 && r.incl != 0) what = "an inclusive threshold";
    } else if (r.form == kFormRecurrent) {
      what = "a recurrent-event count";
    } else if (r.form != kFormClassic) {
      what = "a shared follow-up window";
    } else if (!(r.thr >= 0.0)) {
      what = "a threshold that is not 0 or more";
    }
    if (what) {
      if (why) *why = "rule " + std::to_string(k + 1) + " uses " + what;
      return false;
    }
  }
  if (h.size() > 12) {
    if (why) *why = "more than 12 rules";
    return false;
  }
  return true;
}

CrossCounts km_count_cross(const Hierarchy& h, const std::vector<int>& km_flags,
                           const double* data, int n, const int32_t* side,
                           const int32_t* stratum, const double* weight) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  const int j = km_rule_of(h, km_flags);
  CrossCounts cc;
  const double nan = std::nan("");
  cc.wins.assign(static_cast<size_t>(n) * L, nan);
  cc.losses.assign(static_cast<size_t>(n) * L, nan);
  cc.ties.assign(static_cast<size_t>(n), nan);
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += weight ? weight[i] : 1.0;
  const FixedScale acc_scale = fixed_scale_for(16.0 * (total + 1.0));
  const FixedScale pair_scale = fixed_scale_for(total * total + 1.0);
  Fixed128 uninf{0u, 0u}, cens{0u, 0u};
  std::vector<int> km(static_cast<size_t>(L), 0);
  km[j] = km_flags[j];
  const int cols = columns_used(h);
  for (const std::vector<int32_t>& rows : strata_rows(n, stratum, side)) {
    std::vector<int32_t> g1, g2;
    std::vector<int> curve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      curve[i] = side[rows[i]] - 1;
      (side[rows[i]] == 1 ? g1 : g2).push_back(static_cast<int32_t>(i));
    }
    // the points: subjects of weight 0 add nothing (and their tables, all 0,
    // would break the runs of their neighbours' scores)
    std::vector<int32_t> p1, p2;
    for (int32_t i : g1) if (!weight || weight[rows[i]] != 0.0) p1.push_back(i);
    for (int32_t i : g2) if (!weight || weight[rows[i]] != 0.0) p2.push_back(i);
    if (g1.empty() || g2.empty()) {
      for (int32_t i : rows) {
        for (int k = 0; k < L; ++k) {
          cc.wins[i + static_cast<int64_t>(k) * n] = 0.0;
          cc.losses[i + static_cast<int64_t>(k) * n] = 0.0;
        }
        cc.ties[i] = 0.0;
      }
      continue;
    }
    cc.n_pairs += static_cast<double>(g1.size()) * static_cast<double>(g2.size());
    const Local S = make_local(data, n, cols, rows, curve, weight);
    const KmTables tab = build_km_tables(h, km, S.x.data(), S.m, S.curve.data(), 2,
                                         S.w.empty() ? nullptr : S.w.data());
    for (int dir = 0; dir < 2; ++dir) {
      const std::vector<int32_t>& A = dir == 0 ? g1 : g2;
      const std::vector<int32_t>& B = dir == 0 ? p2 : p1;
      Counter cnt(h, j, S, tab, B, dir == 0 ? 1 : 0, dir == 0 ? 0 : 1);
      cnt.run(A, acc_scale);
      const Counter::Out r = cnt.read(static_cast<int>(A.size()), false);
      const int na = static_cast<int>(A.size());
      for (int a = 0; a < na; ++a) {
        const int32_t i = rows[A[a]];
        for (int k = 0; k < L; ++k) {
          cc.wins[i + static_cast<int64_t>(k) * n] = r.won[static_cast<size_t>(k) * na + a];
          cc.losses[i + static_cast<int64_t>(k) * n] = r.lost[static_cast<size_t>(k) * na + a];
        }
        cc.ties[i] = r.tied[a];
        if (dir == 0) {
          const double wa = weight ? weight[i] : 1.0;
          fixed_add(uninf, wa * r.open[a], pair_scale);
          fixed_add(cens, wa * r.cens[a], pair_scale);
        }
      }
    }
  }
  cc.uninf = fixed_value(uninf, pair_scale);
  cc.cens_tie = fixed_value(cens, pair_scale);
  return cc;
}

CrossInfluence km_count_cross_influence(const Hierarchy& h, const std::vector<int>& km_flags,
                                        const double* data, int n, const int32_t* side) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  const int j = km_rule_of(h, km_flags);
  CrossInfluence out;
  out.cut_sums.assign(static_cast<size_t>(n) * 3 * L, 0.0);
  out.cut_psi.assign(static_cast<size_t>(n) * 2 * L, 0.0);
  std::vector<int32_t> rows, g1, g2;
  std::vector<int> curve;
  for (int i = 0; i < n; ++i) {
    if (side[i] != 1 && side[i] != 2) continue;
    (side[i] == 1 ? g1 : g2).push_back(static_cast<int32_t>(rows.size()));
    rows.push_back(i);
    curve.push_back(side[i] - 1);
  }
  if (g1.empty() || g2.empty()) return out;
  std::vector<int> km(static_cast<size_t>(L), 0);
  km[j] = km_flags[j];
  const Local S = make_local(data, n, columns_used(h), rows, curve, nullptr);
  const int m = S.m;
  const KmTables tab = build_km_tables(h, km, S.x.data(), m, S.curve.data(), 2, nullptr);
  const FixedScale acc_scale = fixed_scale_for(16.0 * (m + 1.0));
  const int G = 2;
  // per cut and output (the second group's wins, then its losses): the
  // derivatives with respect to every cell of the tables
  std::vector<std::vector<double>> adj(static_cast<size_t>(2) * L,
                                       std::vector<double>(tab.store.size(), 0.0));
  const int64_t base = tab.offset[j];
  for (int dir = 0; dir < 2; ++dir) {
    const std::vector<int32_t>& A = dir == 0 ? g1 : g2;
    const std::vector<int32_t>& B = dir == 0 ? g2 : g1;
    const int other = dir == 0 ? 1 : 0;
    Counter cnt(h, j, S, tab, B, other, dir);
    const int na = static_cast<int>(A.size());
    cnt.want_derivatives(na);
    cnt.run(A, acc_scale);
    const Counter::Out r = cnt.read(na, false);
    const std::vector<double>& dv = cnt.derivatives();
    for (int q = 0; q < na; ++q) {
      const int32_t a = A[q];
      const int32_t i = rows[a];
      double won = 0.0, lost = 0.0;
      double dwon[kCells] = {0, 0, 0, 0, 0, 0}, dlost[kCells] = {0, 0, 0, 0, 0, 0};
      for (int k = 0; k < L; ++k) {
        won += r.won[static_cast<size_t>(k) * na + q];
        lost += r.lost[static_cast<size_t>(k) * na + q];
        const size_t o = static_cast<size_t>(k) * 3 * n + i;
        out.cut_sums[o] = won;
        out.cut_sums[o + n] = lost;
        out.cut_sums[o + 2 * static_cast<size_t>(n)] = r.n_points - won - lost;
        for (int x = 0; x < kCells; ++x) {
          dwon[x] += dv[(static_cast<size_t>(q) * 2 * L + k) * kCells + x];
          dlost[x] += dv[(static_cast<size_t>(q) * 2 * L + L + k) * kCells + x];
        }
        // the second group's wins are its own wins, or the first group's losses
        const double* dW = dir == 1 ? dwon : dlost;
        const double* dL = dir == 1 ? dlost : dwon;
        for (int o2 = 0; o2 < 2; ++o2) {
          const double* dx = o2 == 0 ? dW : dL;
          double* ad = adj[static_cast<size_t>(k) * 2 + o2].data() + base;
          ad[a] += dx[kCellInv];
          const KmField f[kCells] = {kA, kA, kB, kD, kCE, kCM};
          for (int x = 1; x < kCells; ++x) ad[km_cell(m, G, f[x], other, a)] += dx[x];
        }
      }
    }
  }
  std::vector<double> psi(static_cast<size_t>(m));
  for (int k = 0; k < L; ++k)
    for (int o2 = 0; o2 < 2; ++o2) {
      std::fill(psi.begin(), psi.end(), 0.0);
      table_influence(h, tab, S.x.data(), m, S.curve.data(), G,
                      adj[static_cast<size_t>(k) * 2 + o2].data(), psi.data());
      for (int a = 0; a < m; ++a)
        out.cut_psi[(static_cast<size_t>(k) * 2 + o2) * n + rows[a]] = psi[a];
    }
  return out;
}

AllPairCounts km_count_all_pairs(const Hierarchy& h, const std::vector<int>& km_flags,
                                 const double* data, int n, const int32_t* stratum) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  const int j = km_rule_of(h, km_flags);
  AllPairCounts out;
  out.w.assign(static_cast<size_t>(n), 0.0);
  out.ties.assign(static_cast<size_t>(n), 0.0);
  out.levels.assign(static_cast<size_t>(L) + 1, 0.0);
  const FixedScale acc_scale = fixed_scale_for(16.0 * (n + 1.0));
  const FixedScale pair_scale = fixed_scale_for(static_cast<double>(n) * n + 1.0);
  Fixed128 uninf{0u, 0u}, cens{0u, 0u}, tied{0u, 0u};
  std::vector<Fixed128> level(static_cast<size_t>(L), Fixed128{0u, 0u});
  std::vector<int> km(static_cast<size_t>(L), 0);
  km[j] = km_flags[j];
  const int cols = columns_used(h);
  for (const std::vector<int32_t>& rows : strata_rows(n, stratum, nullptr)) {
    const int m = static_cast<int>(rows.size());
    std::vector<int> curve(rows.size(), 0);
    std::vector<int32_t> all(rows.size());
    for (int i = 0; i < m; ++i) all[i] = i;
    const Local S = make_local(data, n, cols, rows, curve, nullptr);
    const KmTables tab = build_km_tables(h, km, S.x.data(), S.m, S.curve.data(), 1, nullptr);
    Counter cnt(h, j, S, tab, all, 0, 0);
    // the self pairs taken out before the sums are read
    cnt.run(all, acc_scale);
    for (int a = 0; a < m; ++a) cnt.pair_terms(a, a, a, -1);
    const Counter::Out r = cnt.read(m, true);
    for (int a = 0; a < m; ++a) {
      const int32_t i = rows[a];
      double net = 0.0;
      Fixed128 netf{0u, 0u};
      for (int k = 0; k < L; ++k) {
        const double won = r.won[static_cast<size_t>(k) * m + a], lost = r.lost[static_cast<size_t>(k) * m + a];
        fixed_add(netf, won, acc_scale);
        fixed_add(netf, -lost, acc_scale);
        fixed_add(level[k], won, pair_scale);
      }
      net = fixed_value(netf, acc_scale);
      out.w[i] = net;
      out.ties[i] = r.tied[a];
      fixed_add(tied, r.tied[a], pair_scale);
      fixed_add(uninf, r.open[a], pair_scale);
      fixed_add(cens, r.cens[a], pair_scale);
    }
  }
  for (int k = 0; k < L; ++k) out.levels[k] = fixed_value(level[k], pair_scale);
  out.tied = fixed_value(tied, pair_scale) / 2;
  out.levels[L] = out.tied;
  out.uninf = fixed_value(uninf, pair_scale) / 2;
  out.cens_tie = fixed_value(cens, pair_scale) / 2;
  return out;
}

}  // namespace counting
}  // namespace korvat
