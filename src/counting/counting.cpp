#include "counting.h"
#include "channel_counts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>

#include "dominance.h"

namespace korvat {
namespace counting {

namespace {

// Classes of the other subject at one rule, in the order of their blocks.
const int kClasses = 4;  // not eligible, value missing, present (numeric) or event, censored
const int kMaxRules = 12;
// Sums per query subject and rule: won, lost, first left open there, tied
// with no rule leaving the pair open (last rule), uninformative tie there.
const int kSlots = 5;

inline bool is_tte(const ComparisonRule& r) { return !rule_kind_compares_number(r.kind); }

int subject_class(const ComparisonRule& r, const double* data, int n, int i) {
  if (r.elig >= 0) {
    const double e = data[static_cast<int64_t>(r.elig) * n + i];
    if (std::isnan(e) || e == 0.0) return 0;
  }
  const double x = data[static_cast<int64_t>(r.col) * n + i];
  if (std::isnan(x)) return 1;
  if (!is_tte(r)) return 2;
  return data[static_cast<int64_t>(r.col2) * n + i] > 0.5 ? 2 : 3;
}

// A set of subjects laid out for one rule: class blocks, each sorted by value.
struct Layout {
  int32_t start[kClasses + 1];
  std::vector<double> value;  // by position
  std::vector<int32_t> pos;   // member -> position
  std::vector<int32_t> at;    // position -> member
  std::vector<int8_t> cls;    // member -> class
};

// Sorts the members of one class block [b, e) (in member order on entry)
// by their values x[S[member]], upwards or downwards, equal values in member
// order. Large blocks by a stable radix sort on the values' bits mapped to an
// unsigned order (-0 taken as 0, as the comparisons take it), records of
// (key, member) only; small ones by comparison.
void sort_block(int32_t* b, int32_t* e, const double* x, const std::vector<int32_t>& S, bool down) {
  const size_t len = static_cast<size_t>(e - b);
  if (len < 2) return;
  if (len < 4096) {
    auto v = [&](int32_t p) { return x[S[static_cast<size_t>(p)]]; };
    if (down)
      std::sort(b, e, [&](int32_t u, int32_t w) {
        const double xu = v(u), xw = v(w);
        return xu > xw || (xu == xw && u < w);
      });
    else
      std::sort(b, e, [&](int32_t u, int32_t w) {
        const double xu = v(u), xw = v(w);
        return xu < xw || (xu == xw && u < w);
      });
    return;
  }
  struct Rec {
    uint64_t key;
    int32_t member;
  };
  std::vector<Rec> a(len), t(len);
  for (size_t i = 0; i < len; ++i) {
    const double xi = x[S[static_cast<size_t>(b[i])]];
    const double z = xi == 0.0 ? 0.0 : xi;
    uint64_t u;
    std::memcpy(&u, &z, sizeof u);
    u = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
    a[i] = Rec{down ? ~u : u, b[i]};
  }
  std::vector<size_t> count(65536);
  for (int pass = 0; pass < 4; ++pass) {
    const int shift = 16 * pass;
    std::fill(count.begin(), count.end(), 0);
    for (size_t i = 0; i < len; ++i) ++count[(a[i].key >> shift) & 0xffffu];
    if (count[(a[0].key >> shift) & 0xffffu] == len) continue;  // one digit: nothing moves
    size_t sum = 0;
    for (size_t& c : count) {
      const size_t y = c;
      c = sum;
      sum += y;
    }
    for (size_t i = 0; i < len; ++i) t[count[(a[i].key >> shift) & 0xffffu]++] = a[i];
    a.swap(t);
  }
  for (size_t i = 0; i < len; ++i) b[i] = a[i].member;
}

Layout lay_out(const ComparisonRule& r, const double* data, int n, const std::vector<int32_t>& S) {
  const int m = static_cast<int>(S.size());
  Layout L;
  L.cls.resize(static_cast<size_t>(m));
  int count[kClasses] = {0, 0, 0, 0};
  for (int p = 0; p < m; ++p) {
    L.cls[p] = static_cast<int8_t>(subject_class(r, data, n, S[p]));
    ++count[L.cls[p]];
  }
  L.start[0] = 0;
  for (int c = 0; c < kClasses; ++c) L.start[c + 1] = L.start[c] + count[c];
  const double* x = data + static_cast<int64_t>(r.col) * n;
  // members by class block, in member order, then sorted by value within
  // the blocks compared by value: ties in value keep the members' order, so
  // the layout does not depend on the sort's internals
  L.at.resize(static_cast<size_t>(m));
  int fill[kClasses];
  for (int c = 0; c < kClasses; ++c) fill[c] = L.start[c];
  for (int p = 0; p < m; ++p) L.at[fill[L.cls[p]]++] = p;
  // Blocks 0 and 1 are not compared by value. Censored times run downwards,
  // so that the censored subjects a subject with an event loses to (the
  // latest) follow the event times it loses to (the latest): one range.
  sort_block(L.at.data() + L.start[2], L.at.data() + L.start[3], x, S, false);
  sort_block(L.at.data() + L.start[3], L.at.data() + L.start[4], x, S, true);
  L.value.resize(static_cast<size_t>(m));
  L.pos.resize(static_cast<size_t>(m));
  for (int q = 0; q < m; ++q) {
    L.value[q] = x[S[static_cast<size_t>(L.at[q])]];
    L.pos[L.at[q]] = q;
  }
  return L;
}

// The comparator on two subjects' values: the rule itself, reading a
// two-row array (value, event flag, eligibility) instead of the data.
struct Probe {
  ComparisonRule r;
  double v[6];
  explicit Probe(const ComparisonRule& rule) : r(rule) {
    r.col = 0;
    r.col2 = 1;
    r.elig = rule.elig >= 0 ? 2 : -1;
    for (double& e : v) e = 0.0;
  }
  // The query subject by its value and class (its event flag and
  // eligibility as the comparator reads them).
  void set_a(double xa, int cls) {
    v[0] = xa;
    v[2] = cls == 2 ? 1.0 : 0.0;
    v[4] = cls == 0 ? 0.0 : 1.0;
  }
  int g(double xb, int cls, unsigned char* flag) {
    v[1] = xb;
    v[3] = cls == 2 ? 1.0 : 0.0;
    v[5] = cls == 0 ? 0.0 : 1.0;
    return r.compare(v, 2, 0, 1, flag);
  }
};

// First index in [0, len) where pred holds (len if none), pred monotone
// (false then true); starts from a hint and gallops, so queries taken in
// order of their own values cost a few probes each.
template <class Pred>
int first_true(int len, int hint, Pred pred) {
  if (len == 0) return 0;
  const int h = hint < 0 ? 0 : (hint >= len ? len - 1 : hint);
  int lo, hi;  // pred(lo) false or lo == -1; pred(hi) true or hi == len
  int step = 1;
  if (pred(h)) {
    hi = h;
    lo = h - 1;
    while (lo >= 0 && pred(lo)) {
      hi = lo;
      step *= 2;
      lo = hi - step;
    }
    if (lo < -1) lo = -1;
  } else {
    lo = h;
    hi = h + 1;
    while (hi < len && !pred(hi)) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > len) hi = len;
  }
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (pred(mid)) hi = mid; else lo = mid;
  }
  return hi;
}

// One query subject against one class block at one rule: runs [0, p1) with
// outcome lo_g, [p1, p2) tied (flag: censoring left it open), [p2, len)
// with outcome hi_g. A constant block is one run.
struct Cut {
  int32_t p1, p2;
  int8_t lo_g, hi_g, flag;
};

// Whether a tie between a subject of class a_cls and one of class b_cls is
// one censoring left open: the comparator sets its flag only for times to
// event with both subjects eligible and both times present, unless both are
// events (classes as subject_class() gives them).
inline int8_t tie_flag(bool tte, int a_cls, int b_cls) {
  return tte && a_cls >= 2 && b_cls >= 2 && !(a_cls == 2 && b_cls == 2) ? 1 : 0;
}

// Every call inside (the comparator, the searches and their predicates) is
// inlined, so that the rule's fields are read once per block and not at
// every probe.
__attribute__((flatten)) Cut cut_block(Probe& pr, const double* val, int len, int cls,
                                       int8_t flag, int h1, int h2) {
  Cut c{0, len, 0, 0, 0};
  if (len == 0) return c;
  unsigned char f = 0;
  const int g0 = pr.g(val[0], cls, &f);
  const int g1 = pr.g(val[len - 1], cls, &f);
  auto g = [&](int i) {
    unsigned char ff = 0;
    return pr.g(val[i], cls, &ff);
  };
  if (g0 == g1) {
    if (g0 == 0) { c.p1 = 0; c.p2 = len; }
    else { c.p1 = len; c.p2 = len; c.lo_g = static_cast<int8_t>(g0); }
  } else if (g0 > g1) {  // a's outcome falls as the other's value rises
    c.lo_g = 1;
    c.hi_g = -1;
    c.p1 = g0 == 1 ? first_true(len, h1, [&](int i) { return g(i) <= 0; }) : 0;
    c.p2 = g1 == -1 ? first_true(len, std::max(h2, static_cast<int>(c.p1)),
                                 [&](int i) { return g(i) <= -1; })
                    : len;
  } else {
    c.lo_g = -1;
    c.hi_g = 1;
    c.p1 = g0 == -1 ? first_true(len, h1, [&](int i) { return g(i) >= 0; }) : 0;
    c.p2 = g1 == 1 ? first_true(len, std::max(h2, static_cast<int>(c.p1)),
                                [&](int i) { return g(i) >= 1; })
                   : len;
  }
  if (c.p1 < c.p2) c.flag = flag;
  return c;
}

// Ranges of positions, adjacent ones merged.
struct Ranges {
  int n = 0;
  int32_t lo[2 * kClasses], hi[2 * kClasses];
  void add(int32_t a, int32_t b) {
    if (a >= b) return;
    if (n > 0 && hi[n - 1] == a) { hi[n - 1] = b; return; }
    lo[n] = a;
    hi[n] = b;
    ++n;
  }
};

// kUnknownTie: tied with both subjects eligible and an outcome missing or
// censoring hiding the order (an uninformative tie of this rule).
enum Category { kWin = 0, kLoss = 1, kTieOpen = 2, kTieShut = 3, kTie = 4, kUnknownTie = 5 };

// The categories of the other subjects at one rule for one query subject.
struct LevelRanges {
  Ranges cat[6];
};

// cuts: the subject's cuts of the class blocks that are not empty, in class
// order.
void ranges_of(const Layout& L, const Cut* cuts, int a_cls, LevelRanges& r) {
  for (Ranges& x : r.cat) x.n = 0;
  int j = 0;
  for (int c = 0; c < kClasses; ++c) {
    const int32_t s = L.start[c], len = L.start[c + 1] - s;
    if (len == 0) continue;
    const Cut& k = cuts[j++];
    auto put = [&](int g, int32_t a, int32_t b, int flag) {
      if (a >= b) return;
      if (g == 1) r.cat[kWin].add(s + a, s + b);
      else if (g == -1) r.cat[kLoss].add(s + a, s + b);
      else {
        r.cat[flag ? kTieOpen : kTieShut].add(s + a, s + b);
        r.cat[kTie].add(s + a, s + b);
        if (a_cls != 0 && c != 0 && (a_cls == 1 || c == 1 || flag))
          r.cat[kUnknownTie].add(s + a, s + b);
      }
    };
    put(k.lo_g, 0, k.p1, 0);
    put(0, k.p1, k.p2, k.flag);
    put(k.hi_g, k.p2, len, 0);
  }
}

// Exact sums of one kind, with conversions.
struct WholeSums {
  typedef uint64_t T;
  T of(double w) const { return static_cast<T>(static_cast<int64_t>(w)); }
  T point(int32_t i, const double* weight) const { return of(weight ? weight[i] : 1.0); }
  double value(const T& x) const { return static_cast<double>(static_cast<int64_t>(x)); }
};
struct FixedSums {
  typedef Fixed128 T;
  FixedScale s;
  T of(double w) const {
    Fixed128 x{0u, 0u};
    fixed_add(x, w, s);
    return x;
  }
  T point(int32_t i, const double* weight) const { return of(weight ? weight[i] : 1.0); }
  double value(const T& x) const { return fixed_value(x, s); }
};

// One direction: every query subject in A against the points in B.
// Per query subject: won and lost at each rule, tied after the last, pairs
// left open by censoring and those tied with no rule leaving them open.
//
// The per-rule sums go through put(): either kept (won, lost, unknown) or,
// when the caller gives its own columns (ext), written there at once as
// doubles (the query subject's row of A, rule k's column), so that the
// direction holds no copy of them. tied is kept exactly as the total less
// every rule's wins and losses.
template <class Sums>
struct Direction {
  typedef typename Sums::T T;
  std::vector<T> won, lost;   // L x |A|, rule-major (without ext)
  std::vector<T> tied, open, shut_tie;  // |A|
  std::vector<T> unknown;     // L x |A|: tied before a rule and an uninformative tie at it
  struct Columns {
    double *won, *lost, *unknown;  // n x L, column-major
    const int32_t* rows;           // the row of each query subject
    int64_t n;
    const Sums* sums;
    double (*value)(const Sums&, const T&);  // an exact sum as a double
    // without `unknown`: its sums over the query subjects, per rule (null:
    // not wanted)
    T* unknown_sum;
  };
  const Columns* ext = nullptr;
  // Only won and lost wanted (the range sums of many weights): the ties,
  // the open pairs and the uninformative ties are neither kept nor, where
  // leaving them out changes no other sum, counted.
  bool decided_only = false;
  int na = 0;
  void put(int k, int a, const T& w, const T& l, const T& u) {
    if (decided_only) {
      const size_t at = static_cast<size_t>(k) * na + a;
      won[at] = w;
      lost[at] = l;
      return;
    }
    acc_sub(tied[a], w);
    acc_sub(tied[a], l);
    if (ext) {
      const int64_t at = ext->rows[a] + static_cast<int64_t>(k) * ext->n;
      ext->won[at] = ext->value(*ext->sums, w);
      ext->lost[at] = ext->value(*ext->sums, l);
      if (ext->unknown) ext->unknown[at] = ext->value(*ext->sums, u);
      else if (ext->unknown_sum) acc_add(ext->unknown_sum[k], u);
      return;
    }
    const size_t at = static_cast<size_t>(k) * na + a;
    won[at] = w;
    lost[at] = l;
    unknown[at] = u;
  }
};

// A Fenwick tree over positions 0 .. m-1.
inline void tree_add(uint8_t& a, uint8_t b) { a = static_cast<uint8_t>(a + b); }
inline void tree_add(uint32_t& a, uint32_t b) { a += b; }
inline void tree_add(uint64_t& a, uint64_t b) { a += b; }
inline void tree_add(Fixed128& a, const Fixed128& b) { fixed_merge(a, b); }
inline void tree_sub(uint8_t& a, uint8_t b) { a = static_cast<uint8_t>(a - b); }
inline void tree_sub(uint32_t& a, uint32_t b) { a -= b; }
inline void tree_sub(uint64_t& a, uint64_t b) { a -= b; }
inline void tree_sub(Fixed128& a, const Fixed128& b) { acc_sub(a, b); }
inline uint64_t widen(uint32_t x) { return x; }
template <class T> inline const T& widen(const T& x) { return x; }

template <class TT>
struct Fenwick {
  std::vector<TT> t;
  int m;
  explicit Fenwick(int size) : t(static_cast<size_t>(size) + 1, acc_zero<TT>()), m(size) {}
  void add(int pos, const TT& w) {
    for (int x = pos + 1; x <= m; x += x & -x) tree_add(t[x], w);
  }
  void sub(int pos, const TT& w) {
    for (int x = pos + 1; x <= m; x += x & -x) tree_sub(t[x], w);
  }
  TT prefix(int b) const {
    TT s = acc_zero<TT>();
    for (int x = b; x > 0; x -= x & -x) tree_add(s, t[x]);
    return s;
  }
};

// w added to (or taken from) the within-block sums of the positions after
// pos in its block of 64.
template <class Small>
inline void fine_add(std::vector<Small>& f, int pos, const Small& w, bool take) {
  const size_t end = std::min(static_cast<size_t>(pos | 63) + 1, f.size());
  for (size_t j = static_cast<size_t>(pos) + 1; j < end; ++j) {
    if (take) tree_sub(f[j], w);
    else tree_add(f[j], w);
  }
}
// Bytes (weights of 1, at most 63 in a block): eight at a time in 64-bit
// words, no byte ever carrying into the next.
inline void fine_add(std::vector<uint8_t>& f, int pos, const uint8_t& w, bool take) {
  const size_t first = static_cast<size_t>(pos) + 1;
  const size_t end = std::min(static_cast<size_t>(pos | 63) + 1, f.size());
  const uint64_t ones = 0x0101010101010101ull * w;
  size_t j = first;
  if ((j & 7) != 0 && j + (8 - (j & 7)) <= end) {
    // the word holding first: only its bytes from first on
    const size_t base = j & ~static_cast<size_t>(7);
    uint64_t x;
    std::memcpy(&x, &f[base], 8);
    const uint64_t mask = ones << (8 * (j & 7));
    x = take ? x - mask : x + mask;
    std::memcpy(&f[base], &x, 8);
    j = base + 8;
  }
  for (; j + 8 <= end; j += 8) {
    uint64_t x;
    std::memcpy(&x, &f[j], 8);
    x = take ? x - ones : x + ones;
    std::memcpy(&f[j], &x, 8);
  }
  for (; j < end; ++j) f[j] = static_cast<uint8_t>(take ? f[j] - w : f[j] + w);
}

// Prefix sums over positions 0 .. m-1 under additions, for many more queries
// than additions: blocks of 64 positions, a Fenwick tree over the blocks
// (small enough to stay in cache) and, within each block, the weight added
// before each position (an addition writes up to 63 of them, a query reads
// one). Small is the type of the within-block sums: one byte when every
// weight is 1 (at most 63 in a block).
template <class TT, class Small>
struct BlockedPrefix {
  Fenwick<TT> coarse;
  std::vector<Small> fine;
  explicit BlockedPrefix(int m)
      : coarse((m + 63) / 64), fine(static_cast<size_t>(m) + 1, Small()) {}
  template <class W>
  void add(int pos, const W& w) {
    fine_add(fine, pos, static_cast<Small>(w), false);
    coarse.add(pos >> 6, static_cast<TT>(w));
  }
  template <class W>
  void sub(int pos, const W& w) {
    fine_add(fine, pos, static_cast<Small>(w), true);
    coarse.sub(pos >> 6, static_cast<TT>(w));
  }
  TT prefix(int b) const {
    TT s = coarse.prefix(b >> 6);
    tree_add(s, static_cast<TT>(fine[static_cast<size_t>(b)]));
    return s;
  }
};

// The within-block type for weights of 1: a byte, for whole counts.
template <class TT> struct UnitSmall { typedef uint8_t type; };
template <> struct UnitSmall<Fixed128> { typedef Fixed128 type; };

// The size of the chunks of query subjects of the sweeps below (words or
// queries held at a time): `fallback`, unless the environment variable
// KORVAT_COUNTING_CHUNK sets a smaller one, which the tests use to take the
// chunked paths on small data (the sums do not depend on the chunks).
int64_t chunk_limit(int64_t fallback) {
  const char* s = std::getenv("KORVAT_COUNTING_CHUNK");
  if (s == nullptr) return fallback;
  const long long v = std::atoll(s);
  return v > 0 ? static_cast<int64_t>(v) : fallback;
}

// The distinct ends of some ranges that constrain a prefix (strictly between
// 0 and a limit: m, or m + 1 where m itself is kept as a bound), in
// increasing order. A rule's ranges for one subject end at the starts of the
// class blocks or at the cuts within them: at most 13 values.
struct Bounds {
  int n = 0;
  int32_t v[16];
  // b kept if 0 < b < lim
  void put(int32_t b, int32_t lim) {
    if (b <= 0 || b >= lim) return;
    for (int j = 0; j < n; ++j)
      if (v[j] == b) return;
    int i = n++;
    while (i > 0 && v[i - 1] > b) {
      v[i] = v[i - 1];
      --i;
    }
    v[i] = b;
  }
  int index(int32_t b) const {
    int j = 0;
    while (v[j] != b) ++j;
    return j;
  }
};

// The ends of a subject's runs at one rule (cuts: those of the non-empty
// class blocks, in class order) strictly between 0 and lim: with `ties` the
// ends of its tied runs, otherwise every run's. Every range ranges_of() makes
// of the runs (adjacent ones merged) ends at one of them, so a grid on these
// bounds holds every corner of the subject's boxes (and a few more).
void run_bounds(const Layout& L, const Cut* cuts, bool ties, int32_t lim, Bounds& B) {
  B.n = 0;
  int j = 0;
  for (int c = 0; c < kClasses; ++c) {
    const int32_t s = L.start[c], len = L.start[c + 1] - s;
    if (len == 0) continue;
    const Cut& k = cuts[j++];
    if (ties) {
      if (k.p1 < k.p2) {
        B.put(s + k.p1, lim);
        B.put(s + k.p2, lim);
      }
    } else {
      B.put(s, lim);
      B.put(s + k.p1, lim);
      B.put(s + k.p2, lim);
      B.put(s + len, lim);
    }
  }
}

// The weight of the points whose positions fall in some ranges of one rule.
template <class T>
T range_sum(const Ranges& r, const std::vector<T>& pre) {
  T s = acc_zero<T>();
  for (int i = 0; i < r.n; ++i) {
    acc_add(s, pre[static_cast<size_t>(r.hi[i])]);
    acc_sub(s, pre[static_cast<size_t>(r.lo[i])]);
  }
  return s;
}

// The first rule (and the second, if any) without the general dominance
// counting. Rule 1's sums are range sums of its order. Rule 2's boxes (a
// union of ranges of rule 1's order times one of rule 2's) are differences of
// F(b1, b2), the weight of the points before b1 in rule 1's order and before
// b2 in rule 2's: a subject needs F on the grid of its own bounds of both
// rules. One sweep of the points in rule 1's order, with a Fenwick tree over
// rule 2's positions, answers every subject's row of the grid when it reaches
// the subject's rule-1 bound: the subjects' rule-1 bounds are bucketed by
// value first (a counting sort), so nothing else is sorted, and each point is
// added once. TT is the tree's type: 32-bit counts when every prefix is a
// whole number below 2^32 (half the memory of 64 bits, so more of the tree
// stays in cache), otherwise the sums' own type.
template <class Sums, class TT, class CutsOf>
void first_rules(const Hierarchy& h, int na, int m, const std::vector<Layout>& layA,
                 const std::vector<Layout>& lay, const std::vector<typename Sums::T>& w,
                 const typename Sums::T& total,
                 const std::vector<std::vector<typename Sums::T>>& prefix, CutsOf cuts_of,
                 bool flags, bool unit, Direction<Sums>& out) {
  typedef typename Sums::T T;
  const int L = static_cast<int>(h.size());
  LevelRanges lr0, lr1;
  if (L == 1) {
    for (int a = 0; a < na; ++a) {
      if ((a & 1023) == 1023) serial_look();
      ranges_of(lay[0], cuts_of(0, a), layA[0].cls[a], lr0);
      out.put(0, a, range_sum(lr0.cat[kWin], prefix[0]), range_sum(lr0.cat[kLoss], prefix[0]),
              range_sum(lr0.cat[kUnknownTie], prefix[0]));
      if (flags) {
        acc_add(out.open[a], range_sum(lr0.cat[kTieOpen], prefix[0]));
        out.shut_tie[a] = range_sum(lr0.cat[kTieShut], prefix[0]);
      }
    }
    return;
  }
  const bool last = L == 2;
  Bounds B0, B1;
  // A subject's bounds: rule 1's tied runs' ends, every run end of rule 2
  // (the ends of the ranges its boxes take, and a few more).
  auto bounds_of = [&](int a, bool) {
    run_bounds(lay[0], cuts_of(0, a), true, m, B0);
    run_bounds(lay[1], cuts_of(1, a), false, m, B1);
  };
  auto ranges_for = [&](int a) {
    ranges_of(lay[0], cuts_of(0, a), layA[0].cls[a], lr0);
    ranges_of(lay[1], cuts_of(1, a), layA[1].cls[a], lr1);
  };
  // Per chunk of query subjects, the queries of each rule-1 bound in one
  // array: a query is [number of rule-2 bounds, the rule-2 bounds], so that
  // the sweep reads them in order and nothing else, and writes each answer
  // over its bound (or beside it, for sums wider than a word). The subjects
  // put their queries in each bucket in their own order, so that the sums
  // pass finds a subject's answers by taking the buckets' places in the
  // same order again. A chunk holds up to a few words per point; each chunk
  // sweeps the points again.
  const int64_t limit = chunk_limit(std::max<int64_t>(4 * static_cast<int64_t>(m), 1 << 18));
  const bool in_place = std::is_same<TT, uint32_t>::value;
  std::vector<int64_t> start(static_cast<size_t>(m) + 1);
  std::vector<uint32_t> words;
  std::vector<TT> wide;
  const T zero = acc_zero<T>();
  const int32_t* at0 = lay[0].at.data();
  const int32_t* pos1 = lay[1].pos.data();
  const TT* rows[16];
  for (int a0 = 0; a0 < na;) {
    std::fill(start.begin(), start.end(), 0);
    int a1 = a0;
    int64_t held = 0;
    while (a1 < na && held < limit) {
      if ((a1 & 1023) == 1023) serial_look();
      bounds_of(a1, true);
      if (B1.n > 0) {
        held += static_cast<int64_t>(B0.n) * (1 + B1.n);
        for (int i = 0; i < B0.n; ++i) start[B0.v[i]] += 1 + B1.n;
      }
      ++a1;
    }
    for (int b = 1; b <= m; ++b) start[b] += start[b - 1];
    // bucketed by bound: start[b] the beginning of bucket b
    for (int b = m; b >= 1; --b) start[b] = start[b - 1];
    words.assign(static_cast<size_t>(start[m]), 0u);
    int last_bound = 0;
    for (int a = a0; a < a1; ++a) {
      if ((a & 1023) == 1023) serial_look();
      bounds_of(a, true);
      if (B1.n == 0 || B0.n == 0) continue;
      last_bound = std::max(last_bound, static_cast<int>(B0.v[B0.n - 1]));
      for (int i = 0; i < B0.n; ++i) {
        uint32_t* q = &words[static_cast<size_t>(start[B0.v[i]])];
        start[B0.v[i]] += 1 + B1.n;
        q[0] = static_cast<uint32_t>(B1.n);
        for (int j = 0; j < B1.n; ++j) q[1 + j] = static_cast<uint32_t>(B1.v[j]);
      }
    }
    // after the fill start[b] is the end of bucket b
    TT* res;
    if (in_place) {
      res = reinterpret_cast<TT*>(words.data());
    } else {
      wide.assign(words.size(), acc_zero<TT>());
      res = wide.data();
    }
    auto sweep = [&](auto& tree) {
      size_t e = 0;
      for (int b = 1; b <= last_bound; ++b) {
        if ((b & 65535) == 0) serial_look();
        const int32_t p = at0[b - 1];
        tree.add(pos1[p], w[p]);
        for (const size_t end = static_cast<size_t>(start[b]); e < end;) {
          uint32_t* q = &words[e];
          const uint32_t nb1 = q[0];
          for (uint32_t j = 1; j <= nb1; ++j)
            res[e + j] = tree.prefix(static_cast<int32_t>(q[j]));
          e += 1 + nb1;
        }
      }
    };
    if (unit) {
      BlockedPrefix<TT, typename UnitSmall<TT>::type> tree(m);
      sweep(tree);
    } else {
      BlockedPrefix<TT, TT> tree(m);
      sweep(tree);
    }
    // the buckets' beginnings again, to take the places in the same order
    for (int b = m; b >= 1; --b) start[b] = start[b - 1];
    start[0] = 0;
    for (int a = a0; a < a1; ++a) {
      if ((a & 1023) == 1023) serial_look();
      bounds_of(a, true);
      ranges_for(a);
      if (B1.n > 0)
        for (int i = 0; i < B0.n; ++i) {
          rows[i] = res + start[B0.v[i]] + 1;
          start[B0.v[i]] += 1 + B1.n;
        }
      auto F = [&](int32_t b0, int32_t b1) -> T {
        if (b0 <= 0 || b1 <= 0) return zero;
        if (b0 >= m) return b1 >= m ? total : prefix[1][static_cast<size_t>(b1)];
        if (b1 >= m) return prefix[0][static_cast<size_t>(b0)];
        return widen(rows[B0.index(b0)][B1.index(b1)]);
      };
      auto box = [&](const Ranges& r0, const Ranges& r1) -> T {
        T s = zero;
        for (int i = 0; i < r0.n; ++i)
          for (int j = 0; j < r1.n; ++j) {
            acc_add(s, F(r0.hi[i], r1.hi[j]));
            acc_sub(s, F(r0.lo[i], r1.hi[j]));
            acc_sub(s, F(r0.hi[i], r1.lo[j]));
            acc_add(s, F(r0.lo[i], r1.lo[j]));
          }
        return s;
      };
      out.put(0, a, range_sum(lr0.cat[kWin], prefix[0]), range_sum(lr0.cat[kLoss], prefix[0]),
              range_sum(lr0.cat[kUnknownTie], prefix[0]));
      const Ranges& tie0 = lr0.cat[kTie];
      out.put(1, a, box(tie0, lr1.cat[kWin]), box(tie0, lr1.cat[kLoss]),
              box(tie0, lr1.cat[kUnknownTie]));
      if (flags) {
        acc_add(out.open[a], range_sum(lr0.cat[kTieOpen], prefix[0]));
        acc_add(out.open[a], box(lr0.cat[kTieShut], lr1.cat[kTieOpen]));
        if (last) out.shut_tie[a] = box(lr0.cat[kTieShut], lr1.cat[kTieShut]);
      }
    }
    a0 = a1;
  }
}


// Rule 3 (the pairs tied at rules 1 and 2): its boxes are differences of
// F(b0, b1, b2), the weight of the points before b0, b1 and b2 in the three
// rules' orders, on the grid of each subject's own bounds (here a bound of m,
// which constrains nothing, is a bound like the others). A query is a pair
// (b0, b1) with the subject's rule-3 bounds: the points and queries in rule 1's
// order (a query after the points before its b0), then a bottom-up merge sort
// on rule 2's order; when two runs merge, each point of the left run is
// before each query of the right run in rule 1's order, so sweeping the
// merge in rule 2's order with the points added to a tree over rule 3's
// positions gives each query the points it lies beyond in all three, each
// point once at the run where the two part. The subjects are taken in chunks
// whose queries number a few per point, so that memory stays a few words
// per subject.
template <class Sums, class TT, class CutsOf>
void third_rule(const Hierarchy& h, int na, int m, const std::vector<Layout>& layA,
                const std::vector<Layout>& lay, const std::vector<typename Sums::T>& w,
                CutsOf cuts_of, bool flags, bool unit, Direction<Sums>& out) {
  typedef typename Sums::T T;
  const int L = static_cast<int>(h.size());
  const bool last = L == 3;
  LevelRanges lr0, lr1, lr2;
  Bounds B0, B1, B2;
  // A subject's bounds (m kept): the tied runs' ends of rules 1 and 2, every
  // run end of rule 3.
  auto bounds_of = [&](int a) {
    run_bounds(lay[0], cuts_of(0, a), true, m + 1, B0);
    run_bounds(lay[1], cuts_of(1, a), true, m + 1, B1);
    run_bounds(lay[2], cuts_of(2, a), false, m + 1, B2);
  };
  auto ranges_for = [&](int a) {
    ranges_of(lay[0], cuts_of(0, a), layA[0].cls[a], lr0);
    ranges_of(lay[1], cuts_of(1, a), layA[1].cls[a], lr1);
    ranges_of(lay[2], cuts_of(2, a), layA[2].cls[a], lr2);
  };
  const int32_t* at0 = lay[0].at.data();
  const int32_t* pos1 = lay[1].pos.data();
  const int32_t* pos2 = lay[2].pos.data();
  // A point or a query of the merge, carrying what the merge needs so that
  // nothing is read elsewhere: a point its rule-3 position and weight, a
  // query one rule-3 bound, the sum it gathers and the grid cell it fills.
  struct Item {
    int32_t key;     // rule 2's order: a point at p as 2p + 1, a query of bound b as 2b
    int32_t b;       // rule-3 position (point) or bound (query)
    uint32_t cell;   // the query's cell of the chunk's grid; kPoint for a point
    TT val;          // the point's weight, the query's sum
  };
  const uint32_t kPoint = 0xffffffffu;
  const int64_t limit = chunk_limit(std::max<int64_t>(2 * static_cast<int64_t>(m), 1 << 16));
  std::vector<int64_t> goff, start(static_cast<size_t>(m) + 2);
  std::vector<Item> item, ibuf;
  std::vector<TT> grid;
  const T zero = acc_zero<T>();
  for (int a0 = 0; a0 < na;) {
    // the chunk [a0, a1): its grid, and its queries counted by rule-1 bound
    std::fill(start.begin(), start.end(), 0);
    goff.assign(1, 0);
    int a1 = a0;
    int64_t nq = 0;
    while (a1 < na && nq < limit) {
      if ((a1 & 1023) == 1023) serial_look();
      bounds_of(a1);
      const int64_t cells = B2.n > 0 ? static_cast<int64_t>(B0.n) * B1.n * B2.n : 0;
      goff.push_back(goff.back() + cells);
      if (cells > 0) {
        nq += cells;
        for (int i = 0; i < B0.n; ++i) start[B0.v[i]] += static_cast<int64_t>(B1.n) * B2.n;
      }
      ++a1;
    }
    // start[b]: the queries of bounds below b; a query of bound b follows
    // the b points before it in rule 1's order
    for (int b = 1; b <= m + 1; ++b) start[b] += start[b - 1];
    for (int b = m + 1; b >= 1; --b) start[b] = start[b - 1];
    const size_t N = static_cast<size_t>(m) + static_cast<size_t>(nq);
    item.resize(N);
    ibuf.resize(N);
    for (int q = 0; q < m; ++q) {
      const int32_t p = at0[q];
      item[static_cast<size_t>(q + start[q + 1])] =
          Item{2 * pos1[p] + 1, pos2[p], kPoint, static_cast<TT>(w[static_cast<size_t>(p)])};
    }
    for (int a = a0; a < a1; ++a) {
      if ((a & 1023) == 1023) serial_look();
      if (goff[a - a0 + 1] == goff[a - a0]) continue;
      bounds_of(a);
      uint32_t cell = static_cast<uint32_t>(goff[a - a0]);
      for (int i = 0; i < B0.n; ++i) {
        const int32_t b0 = B0.v[i];
        for (int j = 0; j < B1.n; ++j)
          for (int t = 0; t < B2.n; ++t)
            item[static_cast<size_t>(start[b0]++ + b0)] =
                Item{2 * B1.v[j], B2.v[t], cell++, acc_zero<TT>()};
      }
    }
    auto merge_all = [&](auto& tree) {
      for (size_t width = 1; width < N; width *= 2) {
        serial_look();
        for (size_t lo = 0; lo < N; lo += 2 * width) {
          if ((lo & 65535) < 2 * width) serial_look();
          const size_t mid = std::min(lo + width, N), hi = std::min(lo + 2 * width, N);
          if (mid >= hi) {
            std::copy(item.begin() + static_cast<int64_t>(lo), item.begin() + static_cast<int64_t>(hi),
                      ibuf.begin() + static_cast<int64_t>(lo));
            continue;
          }
          size_t x = lo, y = mid, o = lo;
          while (x < mid && y < hi) {
            if (item[x].key < item[y].key) {
              const Item& it = item[x++];
              if (it.cell == kPoint) tree.add(it.b, it.val);
              ibuf[o++] = it;
            } else {
              Item it = item[y++];
              if (it.cell != kPoint) tree_add(it.val, tree.prefix(it.b));
              ibuf[o++] = it;
            }
          }
          const size_t left_end = x;
          while (x < mid) ibuf[o++] = item[x++];
          while (y < hi) {
            Item it = item[y++];
            if (it.cell != kPoint) tree_add(it.val, tree.prefix(it.b));
            ibuf[o++] = it;
          }
          for (size_t i = lo; i < left_end; ++i)
            if (item[i].cell == kPoint) tree.sub(item[i].b, item[i].val);
        }
        item.swap(ibuf);
      }
    };
    if (unit) {
      BlockedPrefix<TT, typename UnitSmall<TT>::type> tree(m);
      merge_all(tree);
    } else {
      BlockedPrefix<TT, TT> tree(m);
      merge_all(tree);
    }
    grid.assign(static_cast<size_t>(goff.back()), acc_zero<TT>());
    for (const Item& it : item)
      if (it.cell != kPoint) grid[it.cell] = it.val;
    // each subject's sums from its grid
    for (int a = a0; a < a1; ++a) {
      if ((a & 1023) == 1023) serial_look();
      bounds_of(a);
      ranges_for(a);
      const TT* g = grid.data() + goff[a - a0];
      auto F = [&](int32_t b0, int32_t b1, int32_t b2) -> T {
        if (b0 <= 0 || b1 <= 0 || b2 <= 0) return zero;
        return widen(g[(static_cast<size_t>(B0.index(b0)) * B1.n + B1.index(b1)) * B2.n +
                       B2.index(b2)]);
      };
      auto box = [&](const Ranges& r0, const Ranges& r1, const Ranges& r2) -> T {
        T s = zero;
        for (int i = 0; i < r0.n; ++i)
          for (int j = 0; j < r1.n; ++j)
            for (int t = 0; t < r2.n; ++t) {
              const int32_t x[2] = {r0.lo[i], r0.hi[i]}, y[2] = {r1.lo[j], r1.hi[j]},
                            z[2] = {r2.lo[t], r2.hi[t]};
              for (int c = 0; c < 8; ++c) {
                const T v = F(x[c & 1], y[(c >> 1) & 1], z[c >> 2]);
                if (((c & 1) + ((c >> 1) & 1) + (c >> 2)) % 2 == 1) acc_add(s, v);
                else acc_sub(s, v);
              }
            }
        return s;
      };
      out.put(2, a, box(lr0.cat[kTie], lr1.cat[kTie], lr2.cat[kWin]),
              box(lr0.cat[kTie], lr1.cat[kTie], lr2.cat[kLoss]),
              box(lr0.cat[kTie], lr1.cat[kTie], lr2.cat[kUnknownTie]));
      if (flags) {
        acc_add(out.open[a], box(lr0.cat[kTieShut], lr1.cat[kTieShut], lr2.cat[kTieOpen]));
        if (last) out.shut_tie[a] = box(lr0.cat[kTieShut], lr1.cat[kTieShut], lr2.cat[kTieShut]);
      }
    }
    a0 = a1;
  }
}

template <class CutsOf>
int first_rules_of(const WholeSums&, const Hierarchy& h, int na, int m,
                    const std::vector<Layout>& layA, const std::vector<Layout>& lay,
                    const std::vector<uint64_t>& w, const uint64_t& total,
                    const std::vector<std::vector<uint64_t>>& prefix, CutsOf cuts_of, bool flags,
                    Direction<WholeSums>& out) {
  bool unit = true;
  for (const uint64_t x : w) unit = unit && x == 1u;
  const bool third = h.size() >= 3;
  if (total < (uint64_t(1) << 32)) {
    first_rules<WholeSums, uint32_t>(h, na, m, layA, lay, w, total, prefix, cuts_of, flags, unit,
                                     out);
    if (third) third_rule<WholeSums, uint32_t>(h, na, m, layA, lay, w, cuts_of, flags, unit, out);
  } else {
    first_rules<WholeSums, uint64_t>(h, na, m, layA, lay, w, total, prefix, cuts_of, flags, unit,
                                     out);
    if (third) third_rule<WholeSums, uint64_t>(h, na, m, layA, lay, w, cuts_of, flags, unit, out);
  }
  return std::min<int>(static_cast<int>(h.size()), 3);
}
template <class CutsOf>
int first_rules_of(const FixedSums&, const Hierarchy& h, int na, int m,
                    const std::vector<Layout>& layA, const std::vector<Layout>& lay,
                    const std::vector<Fixed128>& w, const Fixed128& total,
                    const std::vector<std::vector<Fixed128>>& prefix, CutsOf cuts_of, bool flags,
                    Direction<FixedSums>& out) {
  first_rules<FixedSums, Fixed128>(h, na, m, layA, lay, w, total, prefix, cuts_of, flags, false,
                                   out);
  if (h.size() >= 3)
    third_rule<FixedSums, Fixed128>(h, na, m, layA, lay, w, cuts_of, flags, false, out);
  return std::min<int>(static_cast<int>(h.size()), 3);
}
// Other kinds of sums (several channels at once, channel_counts.h) take the
// general dominance counting from the first rule on.
template <class Sums, class CutsOf>
int first_rules_of(const Sums&, const Hierarchy&, int, int, const std::vector<Layout>&,
                   const std::vector<Layout>&, const std::vector<typename Sums::T>&,
                   const typename Sums::T&, const std::vector<std::vector<typename Sums::T>>&,
                   CutsOf, bool, Direction<Sums>&) {
  return 0;
}

template <class Sums>
void run_direction(const Hierarchy& h, const std::vector<int32_t>& A,
                              const std::vector<int32_t>& B, const std::vector<Layout>& layA,
                              const std::vector<Layout>& lay, const double* weight,
                              const Sums& sums, Direction<Sums>& out) {
  typedef typename Sums::T T;
  const int L = static_cast<int>(h.size());
  const int na = static_cast<int>(A.size()), m = static_cast<int>(B.size());
  out.na = na;
  if (!out.ext) {
    out.won.assign(static_cast<size_t>(L) * na, acc_zero<T>());
    out.lost.assign(static_cast<size_t>(L) * na, acc_zero<T>());
    if (!out.decided_only) out.unknown.assign(static_cast<size_t>(L) * na, acc_zero<T>());
  }
  const bool lean = out.decided_only;
  if (!lean) {
    out.open.assign(static_cast<size_t>(na), acc_zero<T>());
    out.shut_tie.assign(static_cast<size_t>(na), acc_zero<T>());
    out.tied.assign(static_cast<size_t>(na), acc_zero<T>());
  }
  if (na == 0) return;
  bool flags = false;
  for (const ComparisonRule& r : h) flags = flags || is_tte(r);

  std::vector<T> w(static_cast<size_t>(m));
  T total = acc_zero<T>();
  for (int p = 0; p < m; ++p) {
    w[p] = sums.point(B[p], weight);
    acc_add(total, w[p]);
  }
  if (!lean)
    for (int a = 0; a < na; ++a) out.tied[a] = total;
  if (m == 0) {
    const T zero = acc_zero<T>();
    for (int k = 0; k < L; ++k)
      for (int a = 0; a < na; ++a) out.put(k, a, zero, zero, zero);
    if (!flags && !lean)
      for (int a = 0; a < na; ++a) out.shut_tie[a] = out.tied[a];
    return;
  }
  // No rule: every pair is tied and none is left open (the sweeps below
  // start from the first rule's layout).
  if (L == 0) {
    if (!lean)
      for (int a = 0; a < na; ++a) out.shut_tie[a] = out.tied[a];
    return;
  }

  // Per rule: every query subject's cuts of the points' class blocks that
  // are not empty (nc[l] of them, in class order), found in order of the
  // query subjects' own values so that each search starts at the previous
  // one's answer.
  std::vector<int> nc(static_cast<size_t>(L), 0);
  std::vector<std::vector<Cut>> cuts(static_cast<size_t>(L));
  for (int l = 0; l < L; ++l) {
    const Layout& P = lay[l];
    const Layout& Q = layA[l];
    for (int c = 0; c < kClasses; ++c) nc[l] += P.start[c + 1] > P.start[c] ? 1 : 0;
    cuts[l].resize(static_cast<size_t>(na) * nc[l]);
    Probe pr(h[l]);
    const bool tte = is_tte(h[l]);
    int hint[kClasses][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    int qc = 0;  // the class block of position q
    for (int q = 0; q < na; ++q) {
      if ((q & 1023) == 1023) serial_look();
      const int32_t a = Q.at[q];
      while (q >= Q.start[qc + 1]) ++qc;
      pr.set_a(Q.value[q], qc);
      Cut* ca = &cuts[l][static_cast<size_t>(a) * nc[l]];
      for (int c = 0; c < kClasses; ++c) {
        const int32_t s = P.start[c], len = P.start[c + 1] - s;
        if (len == 0) continue;
        *ca = cut_block(pr, P.value.data() + s, len, c, tie_flag(tte, qc, c), hint[c][0],
                        hint[c][1]);
        hint[c][0] = ca->p1;
        hint[c][1] = ca->p2;
        ++ca;
      }
    }
  }
  auto cuts_of = [&](int l, int a) { return &cuts[l][static_cast<size_t>(a) * nc[l]]; };

  // Per rule, the weight of the points before each position.
  std::vector<std::vector<T>> prefix(static_cast<size_t>(L));
  for (int l = 0; l < L; ++l) {
    std::vector<T>& pre = prefix[l];
    pre.assign(static_cast<size_t>(m) + 1, acc_zero<T>());
    for (int q = 0; q < m; ++q) {
      pre[q + 1] = pre[q];
      acc_add(pre[q + 1], w[lay[l].at[q]]);
    }
  }
  // Rules 1 and 2 (first_rules()); from rule 3 on, rule k: the pairs tied
  // at the rules before it (a box) and decided, or left open with none
  // before, at it. Boxes become signed corners, corners dominance queries in
  // k + 1 dimensions, in chunks of query subjects so that the queries held
  // stay within a few per point.
  const int done = first_rules_of(sums, h, na, m, layA, lay, w, total, prefix, cuts_of, flags, out);
  // Queued dominance queries, each once with every (slot, sign) it adds to:
  // the boxes of one subject share many corners. Kept across the rules, so
  // that a rule reuses the pages of the one before it.
  std::vector<int32_t> bounds;
  std::vector<int64_t> tstart(1, 0);
  std::vector<int32_t> tslot;
  std::vector<int8_t> tsgn;
  std::vector<T> res;
  std::vector<T> acc;
  for (int k = done; k < L; ++k) {
    const int d = k + 1;
    std::vector<const int32_t*> pos;
    for (int l = 0; l <= k; ++l) pos.push_back(lay[l].pos.data());
    Dominance<T> dom(d, m, pos, w.data());
    // The boxes of the ties and open pairs are left out only where a query's
    // answer does not depend on the other queries of its sweep (two
    // dimensions: a Fenwick tree filled in the points' order), so that won
    // and lost keep their bits; then two slots per subject suffice.
    const bool only_decided = lean && d <= 2;
    const int ns = only_decided ? 2 : kSlots;
    bounds.clear();
    tstart.assign(1, 0);
    tslot.clear();
    tsgn.clear();
    acc.assign(static_cast<size_t>(na) * ns, acc_zero<T>());
    // Each chunk of queued queries sweeps every point again: cheap in two
    // dimensions, a merge sort with a Fenwick tree per chunk in three or more,
    // where fewer, larger chunks pay for their memory (about twice faster at
    // 10^5 per arm for 8 rather than 2 queued corners per point).
    const size_t limit = static_cast<size_t>(std::max((d >= 3 ? 8 : 2) * m, 1 << 18));
    auto flush = [&]() {
      const int64_t nq = static_cast<int64_t>(tstart.size()) - 1;
      if (nq == 0) return;
      res.resize(static_cast<size_t>(nq));
      dom.run(bounds.data(), nq, res.data());
      for (int64_t q = 0; q < nq; ++q) {
        for (int64_t t = tstart[q]; t < tstart[q + 1]; ++t) {
          if (tsgn[t] > 0) acc_add(acc[tslot[t]], res[q]);
          else acc_sub(acc[tslot[t]], res[q]);
        }
      }
      bounds.clear();
      tstart.assign(1, 0);
      tslot.clear();
      tsgn.clear();
    };
    // One subject's corners before they are queued.
    std::vector<int32_t> lb, lq, ls;
    std::vector<int8_t> lg;
    int nloc = 0;
    auto queue_corner = [&](const int32_t* b, int32_t s, int8_t sg) {
      int u = 0;
      for (; u < nloc; ++u) {
        const int32_t* c = &lb[static_cast<size_t>(u) * d];
        bool same = true;
        for (int j = 0; j < d && same; ++j) same = c[j] == b[j];
        if (same) break;
      }
      if (u == nloc) {
        lb.insert(lb.end(), b, b + d);
        ++nloc;
      }
      lq.push_back(u);
      ls.push_back(s);
      lg.push_back(sg);
    };
    auto commit = [&]() {
      for (int u = 0; u < nloc; ++u) {
        const size_t before = tslot.size();
        for (size_t t = 0; t < lq.size(); ++t) {
          if (lq[t] != u) continue;
          tslot.push_back(ls[t]);
          tsgn.push_back(lg[t]);
        }
        if (tslot.size() == before) continue;
        bounds.insert(bounds.end(), lb.begin() + static_cast<int64_t>(u) * d,
                      lb.begin() + static_cast<int64_t>(u + 1) * d);
        tstart.push_back(static_cast<int64_t>(tslot.size()));
      }
      lb.clear();
      lq.clear();
      ls.clear();
      lg.clear();
      nloc = 0;
    };
    std::vector<int32_t> corner(static_cast<size_t>(d));
    // Corners of a box: per dimension +prefix(hi) and -prefix(lo) of each
    // range (a prefix from 0 is empty; a bound of m constrains nothing).
    int32_t cbnd[kMaxRules][2 * kClasses];
    int8_t csg[kMaxRules][2 * kClasses];
    int cn[kMaxRules], idx[kMaxRules];
    auto emit_box = [&](const Ranges* const* dims, int32_t s) {
      for (int j = 0; j < d; ++j) {
        if (dims[j]->n == 0) return;
        cn[j] = 0;
        for (int r = 0; r < dims[j]->n; ++r) {
          cbnd[j][cn[j]] = dims[j]->hi[r];
          csg[j][cn[j]++] = 1;
          if (dims[j]->lo[r] > 0) {
            cbnd[j][cn[j]] = dims[j]->lo[r];
            csg[j][cn[j]++] = -1;
          }
        }
        idx[j] = 0;
      }
      for (;;) {
        // A corner constrained in at most one dimension is a prefix sum of
        // that rule's order (or the total): answered here, not queued.
        int8_t sg = 1;
        int free_dims = 0, only = -1;
        for (int j = 0; j < d; ++j) {
          sg = static_cast<int8_t>(sg * csg[j][idx[j]]);
          if (cbnd[j][idx[j]] < m) {
            ++free_dims;
            only = j;
          }
        }
        if (free_dims <= 1) {
          const T& v = free_dims == 0 ? total : prefix[only][cbnd[only][idx[only]]];
          if (sg > 0) acc_add(acc[s], v);
          else acc_sub(acc[s], v);
        } else {
          for (int j = 0; j < d; ++j) corner[j] = cbnd[j][idx[j]];
          queue_corner(corner.data(), s, sg);
        }
        int j = d - 1;
        while (j >= 0 && ++idx[j] == cn[j]) idx[j--] = 0;
        if (j < 0) break;
      }
    };
    std::vector<LevelRanges> lr(static_cast<size_t>(d));
    std::vector<const Ranges*> dims(static_cast<size_t>(d));
    for (int a = 0; a < na; ++a) {
      if ((a & 1023) == 0) serial_look();
      for (int l = 0; l < d; ++l)
        ranges_of(lay[l], cuts_of(l, a), layA[l].cls[a], lr[l]);
      const int32_t s0 = a * ns;
      for (int l = 0; l < k; ++l) dims[l] = &lr[l].cat[kTie];
      dims[k] = &lr[k].cat[kWin];
      emit_box(dims.data(), s0 + 0);
      dims[k] = &lr[k].cat[kLoss];
      emit_box(dims.data(), s0 + 1);
      if (!only_decided) {
        dims[k] = &lr[k].cat[kUnknownTie];
        emit_box(dims.data(), s0 + 4);
      }
      if (flags && !only_decided) {
        for (int l = 0; l < k; ++l) dims[l] = &lr[l].cat[kTieShut];
        dims[k] = &lr[k].cat[kTieOpen];
        emit_box(dims.data(), s0 + 2);
        if (k == L - 1) {
          dims[k] = &lr[k].cat[kTieShut];
          emit_box(dims.data(), s0 + 3);
        }
      }
      commit();
      if (tslot.size() >= limit) flush();
    }
    flush();
    for (int a = 0; a < na; ++a) {
      if (only_decided) {
        out.put(k, a, acc[a * ns + 0], acc[a * ns + 1], acc[a * ns + 0]);
        continue;
      }
      out.put(k, a, acc[a * kSlots + 0], acc[a * kSlots + 1], acc[a * kSlots + 4]);
      if (lean) continue;
      acc_add(out.open[a], acc[a * kSlots + 2]);
      if (k == L - 1) out.shut_tie[a] = acc[a * kSlots + 3];
    }
  }
  if (!flags && !lean)
    for (int a = 0; a < na; ++a) out.shut_tie[a] = out.tied[a];
}

// Rows of each stratum, strata in order of their codes.
std::vector<std::vector<int32_t>> strata_of(int n, const int32_t* stratum) {
  std::map<int32_t, std::vector<int32_t>> by;
  for (int i = 0; i < n; ++i) by[stratum ? stratum[i] : 0].push_back(i);
  std::vector<std::vector<int32_t>> out;
  for (auto& e : by) out.push_back(std::move(e.second));
  return out;
}

// The rows of each group (side 1, side 2) per stratum, strata in order of
// their codes: the groups' rows only, with no copy of all the rows.
std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> groups_of(
    int n, const int32_t* side, const int32_t* stratum) {
  std::map<int32_t, std::pair<std::vector<int32_t>, std::vector<int32_t>>> by;
  if (stratum == nullptr) by[0];
  for (int i = 0; i < n; ++i) {
    auto& g = by[stratum ? stratum[i] : 0];
    if (side[i] == 1) g.first.push_back(i);
    else if (side[i] == 2) g.second.push_back(i);
  }
  std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> out;
  for (auto& e : by) out.push_back(std::move(e.second));
  return out;
}

template <class Sums>
void cross_with(const Hierarchy& h, const double* data, int n, const int32_t* side,
                const int32_t* stratum, const double* weight, const Sums& sums, CrossCounts& cc,
                const FixedScale& pair_scale, const char* query, bool unknown_rows) {
  const int L = static_cast<int>(h.size());
  Fixed128 uninf{0u, 0u}, cens{0u, 0u};
  auto strata = groups_of(n, side, stratum);
  const int64_t S = static_cast<int64_t>(strata.size());
  if (!unknown_rows) cc.strata_unknown.assign(static_cast<size_t>(S * L), 0.0);
  for (int64_t si = 0; si < S; ++si) {
    std::vector<int32_t> g1, g2;
    g1.swap(strata[static_cast<size_t>(si)].first);
    g2.swap(strata[static_cast<size_t>(si)].second);
    if (g1.empty() || g2.empty()) {
      // a stratum with one group only: its subjects meet no pair
      for (int32_t i : g1.empty() ? g2 : g1) {
        for (int k = 0; k < L; ++k) {
          cc.wins[i + static_cast<int64_t>(k) * n] = 0.0;
          cc.losses[i + static_cast<int64_t>(k) * n] = 0.0;
          if (unknown_rows) cc.unknown[i + static_cast<int64_t>(k) * n] = 0.0;
        }
        cc.ties[i] = 0.0;
      }
      continue;
    }
    cc.n_pairs += static_cast<double>(g1.size()) * static_cast<double>(g2.size());
    std::vector<Layout> lay1, lay2;
    for (int l = 0; l < L; ++l) {
      lay1.push_back(lay_out(h[l], data, n, g1));
      lay2.push_back(lay_out(h[l], data, n, g2));
    }
    for (int dir = 0; dir < 2; ++dir) {
      const std::vector<int32_t>& B = dir == 0 ? g2 : g1;
      // a slice of the query rows meets all the points of its stratum
      std::vector<int32_t> Aq;
      std::vector<Layout> layq;
      if (query) {
        for (int32_t i : dir == 0 ? g1 : g2)
          if (query[i]) Aq.push_back(i);
        if (Aq.empty()) continue;
        for (int l = 0; l < L; ++l) layq.push_back(lay_out(h[l], data, n, Aq));
      }
      const std::vector<int32_t>& A = query ? Aq : (dir == 0 ? g1 : g2);
      const std::vector<Layout>& layA = query ? layq : (dir == 0 ? lay1 : lay2);
      // the per-rule sums straight into the result's columns; without the
      // unknown column, group 1's sums of it
      std::vector<typename Sums::T> unknown_sum(static_cast<size_t>(L), acc_zero<typename Sums::T>());
      const typename Direction<Sums>::Columns cols{
          cc.wins.data(), cc.losses.data(), unknown_rows ? cc.unknown.data() : nullptr, A.data(), n,
          &sums, [](const Sums& s, const typename Sums::T& x) { return s.value(x); },
          !unknown_rows && dir == 0 ? unknown_sum.data() : nullptr};
      Direction<Sums> r;
      r.ext = &cols;
      run_direction(h, A, B, layA, dir == 0 ? lay2 : lay1, weight, sums, r);
      if (!unknown_rows && dir == 0)
        for (int k = 0; k < L; ++k)
          cc.strata_unknown[static_cast<size_t>(si + S * k)] = sums.value(unknown_sum[k]);
      const int na = static_cast<int>(A.size());
      for (int a = 0; a < na; ++a) {
        const int32_t i = A[a];
        cc.ties[i] = sums.value(r.tied[a]);
        if (dir == 0) {
          // weighted by both subjects: the query subject's weight times its sums
          const double wa = weight ? weight[i] : 1.0;
          typename Sums::T shut = r.tied[a];
          acc_sub(shut, r.shut_tie[a]);
          fixed_add(uninf, wa * sums.value(r.open[a]), pair_scale);
          fixed_add(cens, wa * sums.value(shut), pair_scale);
        }
      }
    }
  }
  cc.uninf = fixed_value(uninf, pair_scale);
  cc.cens_tie = fixed_value(cens, pair_scale);
}

}  // namespace

bool covers(const Hierarchy& h, const std::vector<int>& km_flags, std::string* why) {
  for (size_t k = 0; k < h.size(); ++k) {
    const ComparisonRule& r = h[k];
    const char* what = nullptr;
    if (k < km_flags.size() && km_flags[k]) what = "Kaplan-Meier scoring";
    else if (r.form == kFormRecurrent) what = "a recurrent-event count";
    else if (r.form != kFormClassic) what = "a shared follow-up window";
    else if (!(r.thr >= 0.0)) what = "a threshold that is not 0 or more";
    if (what) {
      if (why) *why = "rule " + std::to_string(k + 1) + " uses " + what;
      return false;
    }
  }
  if (h.size() > static_cast<size_t>(kMaxRules)) {
    if (why) *why = "more than " + std::to_string(kMaxRules) + " rules";
    return false;
  }
  return true;
}

CrossCounts count_cross(const Hierarchy& h, const double* data, int n, const int32_t* side,
                        const int32_t* stratum, const double* weight, const char* query,
                        bool unknown_rows) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  CrossCounts cc;
  const double nan = std::nan("");
  cc.wins.assign(static_cast<size_t>(n) * L, nan);
  cc.losses.assign(static_cast<size_t>(n) * L, nan);
  cc.ties.assign(static_cast<size_t>(n), nan);
  if (unknown_rows) cc.unknown.assign(static_cast<size_t>(n) * L, nan);
  bool whole = true;
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w = weight ? weight[i] : 1.0;
    total += w;
    if (w != std::floor(w)) whole = false;
  }
  whole = whole && total < 4503599627370496.0;  // 2^52: every sum exact in a double
  const FixedScale pair_scale = fixed_scale_for(total * total + 1.0);
  if (whole) {
    cross_with(h, data, n, side, stratum, weight, WholeSums(), cc, pair_scale, query,
               unknown_rows);
  } else {
    FixedSums fs;
    fs.s = fixed_scale_for(total + 1.0);
    cross_with(h, data, n, side, stratum, weight, fs, cc, pair_scale, query, unknown_rows);
  }
  return cc;
}

AllPairCounts count_all_pairs(const Hierarchy& h, const double* data, int n,
                              const int32_t* stratum, const char* query) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  AllPairCounts out;
  out.w.assign(static_cast<size_t>(n), 0.0);
  out.ties.assign(static_cast<size_t>(n), 0.0);
  out.levels.assign(static_cast<size_t>(L) + 1, 0.0);
  int64_t uninf2 = 0, cens2 = 0, ties2 = 0;
  std::vector<int64_t> level(static_cast<size_t>(L), 0);
  const WholeSums sums;
  for (const std::vector<int32_t>& rows : strata_of(n, stratum)) {
    std::vector<Layout> lay;
    for (int l = 0; l < L; ++l) lay.push_back(lay_out(h[l], data, n, rows));
    // a slice of the query rows meets all the points of its stratum
    std::vector<int32_t> q;
    std::vector<Layout> layq;
    if (query) {
      for (int32_t i : rows)
        if (query[i]) q.push_back(i);
      if (q.empty()) continue;
      for (int l = 0; l < L; ++l) layq.push_back(lay_out(h[l], data, n, q));
    }
    const std::vector<int32_t>& A = query ? q : rows;
    Direction<WholeSums> r;
    run_direction(h, A, rows, query ? layq : lay, lay, nullptr, sums, r);
    const int na = static_cast<int>(A.size());
    for (int a = 0; a < na; ++a) {
      const int32_t i = A[a];
      // Every subject met itself once among the points: take that pair out.
      const PairDecision self = decide_pair(h, data, n, i, i);
      int64_t net = 0;
      for (int k = 0; k < L; ++k) {
        int64_t won = static_cast<int64_t>(r.won[static_cast<size_t>(k) * na + a]);
        const int64_t lost = static_cast<int64_t>(r.lost[static_cast<size_t>(k) * na + a]);
        if (self.level == k && self.outcome == 1) won -= 1;
        net += won - lost;
        if (self.level == k && self.outcome == -1) net += 1;
        level[k] += won;
      }
      int64_t tied = static_cast<int64_t>(r.tied[a]) - (self.outcome == 0 ? 1 : 0);
      int64_t open = static_cast<int64_t>(r.open[a]) - self.uninformative;
      int64_t shut_tie = static_cast<int64_t>(r.shut_tie[a]) -
                         (self.outcome == 0 && !self.uninformative ? 1 : 0);
      out.w[i] = static_cast<double>(net);
      out.ties[i] = static_cast<double>(tied);
      ties2 += tied;
      uninf2 += open;
      cens2 += tied - shut_tie;
    }
  }
  for (int k = 0; k < L; ++k) out.levels[k] = static_cast<double>(level[k]);
  out.tied2 = static_cast<double>(ties2);
  out.uninf2 = static_cast<double>(uninf2);
  out.cens_tie2 = static_cast<double>(cens2);
  out.tied = static_cast<double>(ties2 / 2);
  out.levels[L] = out.tied;
  out.uninf = static_cast<double>(uninf2 / 2);
  out.cens_tie = static_cast<double>(cens2 / 2);
  return out;
}

// One direction of the two-group count, unweighted: every subject of A
// against the subjects of B, which may overlap A (the pair of a subject with
// itself is taken out).
AgainstCounts count_against(const Hierarchy& h, const double* data, int n,
                            const std::vector<int32_t>& A, const std::vector<int32_t>& B) {
  serial_looks_start();
  const int L = static_cast<int>(h.size());
  const int na = static_cast<int>(A.size());
  AgainstCounts out;
  out.won.assign(static_cast<size_t>(na) * L, 0.0);
  out.lost.assign(static_cast<size_t>(na) * L, 0.0);
  out.tied.assign(static_cast<size_t>(na), 0.0);
  if (na == 0 || B.empty()) return out;
  std::vector<Layout> layA, layB;
  for (int l = 0; l < L; ++l) {
    layA.push_back(lay_out(h[l], data, n, A));
    layB.push_back(lay_out(h[l], data, n, B));
  }
  Direction<WholeSums> r;
  run_direction(h, A, B, layA, layB, nullptr, WholeSums(), r);
  std::vector<char> in_b(static_cast<size_t>(n), 0);
  for (int32_t i : B) in_b[i] = 1;
  for (int a = 0; a < na; ++a) {
    PairDecision self{0, -1, 0};
    if (in_b[A[a]]) self = decide_pair(h, data, n, A[a], A[a]);
    for (int k = 0; k < L; ++k) {
      const size_t at = static_cast<size_t>(k) * na + a;
      int64_t won = static_cast<int64_t>(r.won[at]);
      int64_t lost = static_cast<int64_t>(r.lost[at]);
      if (in_b[A[a]] && self.level == k && self.outcome == 1) won -= 1;
      if (in_b[A[a]] && self.level == k && self.outcome == -1) lost -= 1;
      out.won[at] = static_cast<double>(won);
      out.lost[at] = static_cast<double>(lost);
    }
    const int64_t tied = static_cast<int64_t>(r.tied[a]) -
                         (in_b[A[a]] && self.outcome == 0 ? 1 : 0);
    out.tied[a] = static_cast<double>(tied);
  }
  return out;
}

// Sums of several weights at once (channel_counts.h): the same directions
// with a vector of weights per point.
#include "channel_counts.inc"

}  // namespace counting
}  // namespace korvat
