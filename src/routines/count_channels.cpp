// Sums of several weights over the subjects each subject of a stratum wins
// against and loses to, for the covariance of a fit with continuous
// covariates counted (R/btd-count-continuous.R).
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "../counting/channel_counts.h"
#include "../counting/counting.h"
#include "../counting/eta_runs.h"
#include "args.h"
#include "count_sums.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// The rows of one stratum (1-based, no repeat) as rows of data, 0-based.
std::vector<int32_t> stratum_rows(const IntegerVector& rows, int n) {
  const int na = rows.size();
  std::vector<int32_t> A(static_cast<size_t>(na));
  std::vector<char> seen(static_cast<size_t>(n), 0);
  for (int i = 0; i < na; ++i) {
    if (rows[i] == NA_INTEGER || rows[i] < 1 || rows[i] > n)
      stop("rows must hold row numbers between 1 and %d (element %d does not)", n, i + 1);
    if (seen[rows[i] - 1]) stop("rows must not repeat a row (element %d does)", i + 1);
    seen[rows[i] - 1] = 1;
    A[i] = rows[i] - 1;
  }
  return A;
}

}  // namespace

// rows: 1-based rows of data, every subject of one stratum; W: one row per
// element of rows, one column per weight. Returns won and lost (|rows| x
// ncol(W)): per subject, the sums of the others' weights over the subjects
// it beats and over those it loses to, itself left out.
List count_sum_channels(List hierarchy, NumericMatrix data, IntegerVector rows, NumericMatrix W) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!korvat::counting::covers(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  const int n = data.nrow();
  const int na = rows.size(), C = W.ncol();
  if (W.nrow() != na) stop("W must have one row per element of rows (%d, not %d)", na, W.nrow());
  const std::vector<int32_t> A = stratum_rows(rows, n);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < na; ++i)
      if (!std::isfinite(W(i, c))) stop("W must hold finite values only");
  // the weights by row of data, as the directions read them: W itself when
  // rows are every row in order
  bool identity = na == n;
  for (int i = 0; i < na && identity; ++i) identity = A[i] == i;
  std::vector<double> Wd;
  if (!identity) {
    Wd.assign(static_cast<size_t>(n) * C, 0.0);
    for (int c = 0; c < C; ++c)
      for (int i = 0; i < na; ++i) Wd[static_cast<size_t>(c) * n + A[i]] = W(i, c);
  }
  NumericMatrix won(na, C), lost(na, C);
  korvat::counting::count_channels(h, data.begin(), n, A, A, identity ? W.begin() : Wd.data(), C,
                                   won.begin(), lost.begin());
  return List::create(Named("won") = won, Named("lost") = lost);
}

// rows, members: 1-based rows of data, no row in both; W: one row per row of
// data, one column per channel (at a member: its weights; at a row of rows:
// its coefficients). Returns won and lost (|rows| x rules): per subject of
// rows and rule, the sum over channels of its coefficient times the weights
// of the members it beats (loses to) at that rule.
List count_sum_channel_levels(List hierarchy, NumericMatrix data, IntegerVector rows,
                              IntegerVector members, NumericMatrix W) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!korvat::counting::covers(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  const int n = data.nrow();
  const int C = W.ncol();
  if (W.nrow() != n) stop("W must have one row per row of data (%d, not %d)", n, W.nrow());
  std::vector<char> seen(static_cast<size_t>(n), 0);
  auto read = [&](const IntegerVector& r, const char* what, char mark) {
    std::vector<int32_t> out(static_cast<size_t>(r.size()));
    for (R_xlen_t i = 0; i < r.size(); ++i) {
      if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > n)
        stop("%s must hold row numbers between 1 and %d (element %d does not)", what, n,
             static_cast<int>(i + 1));
      if (seen[r[i] - 1])
        stop("%s must not repeat a row nor share one with the other set (element %d does)", what,
             static_cast<int>(i + 1));
      seen[r[i] - 1] = mark;
      out[i] = r[i] - 1;
    }
    return out;
  };
  const std::vector<int32_t> A = read(rows, "rows", 1);
  const std::vector<int32_t> B = read(members, "members", 2);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < n; ++i)
      if (seen[i] && !std::isfinite(W(i, c))) stop("W must hold finite values only");
  const int na = static_cast<int>(A.size()), L = static_cast<int>(h.size());
  NumericMatrix won(na, L), lost(na, L);
  korvat::counting::count_channel_levels(h, data.begin(), n, A, B, W.begin(), C, won.begin(),
                                         lost.begin());
  return List::create(Named("won") = won, Named("lost") = lost);
}

namespace {

// The distinct values of sorted, finite eta and their counts.
void distinct_values(const NumericVector& eta, std::vector<double>& u, std::vector<double>& cnt) {
  for (R_xlen_t s = 0; s < eta.size(); ++s) {
    if (!std::isfinite(eta[s])) stop("eta must hold finite values only");
    if (s > 0 && eta[s] < eta[s - 1]) stop("eta must be sorted (element %d is not)", static_cast<int>(s + 1));
    if (s == 0 || eta[s] != eta[s - 1]) {
      u.push_back(eta[s]);
      cnt.push_back(0.0);
    }
    cnt.back() += 1.0;
  }
}

// What every channel of a stratum shares (channel_counts.h, ScoreChannels):
// e, den (one per subject), G (a row per subject), t, lam (the points),
// use_delta and log_delta. The R vectors are held with the pointers into
// them (a value converted from another type is a new vector).
struct Expansion {
  NumericVector e, den, t, lam;
  NumericMatrix G;
  korvat::counting::ScoreChannels in;
};
Expansion read_expansion(const korvat::RoutineArgs& c, int na) {
  Expansion x;
  x.e = c.get<NumericVector>("e");
  x.den = c.get<NumericVector>("den");
  x.G = c.get<NumericMatrix>("G");
  x.t = c.get<NumericVector>("t");
  x.lam = c.get<NumericVector>("lam");
  const NumericVector &e = x.e, &den = x.den, &t = x.t, &lam = x.lam;
  const NumericMatrix& G = x.G;
  if (e.size() != na || den.size() != na || G.nrow() != na)
    stop("e, den and G must have one element (row) per subject of the stratum (%d)", na);
  if (t.size() < 1 || lam.size() != t.size())
    stop("t and lam must hold one value per point, at least one");
  for (int i = 0; i < na; ++i)
    if (!std::isfinite(e[i])) stop("e must hold finite values only");
  for (R_xlen_t i = 0; i < G.size(); ++i)
    if (!std::isfinite(G[i])) stop("G must hold finite values only");
  korvat::counting::ScoreChannels& in = x.in;
  in.use_delta = c.get<bool>("use_delta");
  in.log_delta = c.get<double>("log_delta");
  if (!std::isfinite(in.log_delta)) stop("log_delta must be finite");
  in.r = t.size();
  in.e = e.begin();
  in.den = den.begin();
  in.G = G.begin();
  in.t = t.begin();
  in.lam = lam.begin();
  return x;
}

// k columns of na doubles, as a list (a column is then taken from it
// without a copy), and where each starts.
List columns(int na, int k, std::vector<double*>* at) {
  List out(k);
  at->clear();
  for (int s = 0; s < k; ++s) {
    NumericVector v(Rcpp::no_init(na));
    at->push_back(v.begin());
    out[s] = v;
  }
  return out;
}

}  // namespace

// eta: one stratum's linear predictors, sorted; width > 1e-12, bins >= 1.
// Returns the pairs per bin of the grid (counting/eta_runs.h).
NumericVector count_sum_eta_grid(NumericVector eta, double width, int bins) {
  std::vector<double> u, cnt;
  distinct_values(eta, u, cnt);
  if (!(width > 1e-12) || !std::isfinite(width)) stop("width must be a number above 1e-12");
  if (bins < 1) stop("bins must be at least 1 (got %d)", bins);
  NumericVector pairs(bins);
  if (!u.empty())
    korvat::counting::eta_grid_pairs(u.data(), cnt.data(), static_cast<int>(u.size()), width, bins,
                                     pairs.begin());
  return pairs;
}

// eta: one stratum's linear predictors, sorted; bounds: per distinct value
// of eta (in order) and bin, the ranks below which the bin is at least
// that one (non-increasing along a row). Returns pB and pT per bin (see
// counting/eta_runs.h).
List count_sum_eta_runs(NumericVector eta, NumericMatrix bounds, double delta, int points) {
  const int ns = eta.size();
  std::vector<double> u, cnt;
  distinct_values(eta, u, cnt);
  const int V = static_cast<int>(u.size());
  if (bounds.nrow() != V)
    stop("bounds must have one row per distinct value of eta (%d, not %d)", V, bounds.nrow());
  const int nb = bounds.ncol();
  for (int i = 0; i < nb; ++i)
    for (int v = 0; v < V; ++v) {
      const double b = bounds(v, i);
      if (!(b >= 0 && b <= ns && b == std::floor(b)) || (i > 0 && b > bounds(v, i - 1)))
        stop("bounds must hold ranks between 0 and %d, non-increasing along each row", ns);
    }
  if (!(delta >= 0) || !std::isfinite(delta)) stop("delta must be a non-negative number");
  if (points < 2 || points > 4096) stop("points must be between 2 and 4096 (got %d)", points);
  const bool use_delta = delta > 0;
  NumericVector pB(nb), pT(nb);
  korvat::counting::eta_run_sums(u.data(), cnt.data(), V, eta.begin(), ns, bounds.begin(), nb,
                                 points, use_delta, use_delta ? std::log(delta) : 0.0, delta,
                                 pB.begin(), pT.begin());
  return List::create(Named("pB") = pB, Named("pT") = pT);
}

// rows as above (every subject of one stratum, no repeat); ch: the channels
// of one worker (channel_counts.h, ScoreChannels), with e, den (one per
// element of rows), G (a row per element of rows), t, lam (the points), j, g,
// slot (1-based, per channel), batch_end (logical, per channel), k,
// tie_slot (1-based; 0: no tie sums), use_delta, log_delta and lanes.
// Returns won0, lost0, sy (lists of k columns of |rows|) and sd, sp, sdp
// (|rows|, or empty without tie sums).
List count_sum_channel_scores(List hierarchy, NumericMatrix data, IntegerVector rows, List ch) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!korvat::counting::covers(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  const int n = data.nrow(), na = rows.size();
  const std::vector<int32_t> A = stratum_rows(rows, n);
  const korvat::RoutineArgs c(ch);
  Expansion x = read_expansion(c, na);
  korvat::counting::ScoreChannels& in = x.in;
  const IntegerVector j = c.get<IntegerVector>("j");
  const IntegerVector g = c.get<IntegerVector>("g");
  const IntegerVector slot = c.get<IntegerVector>("slot");
  const LogicalVector batch_end = c.get<LogicalVector>("batch_end");
  in.k = c.get<int>("k");
  in.tie_slot = c.get<int>("tie_slot") - 1;
  in.lanes = c.get<int>("lanes");
  const int kl = korvat::counting::kChannelLanes;
  if (in.lanes != kl / 2 && in.lanes != kl && in.lanes != 2 * kl)
    stop("lanes must be %d, %d or %d", kl / 2, kl, 2 * kl);
  if (in.k < 1 || in.tie_slot < -1 || in.tie_slot >= in.k) stop("k must be 1 or more and tie_slot 0 to k");
  const int C = j.size();
  if (g.size() != C || slot.size() != C || batch_end.size() != C)
    stop("j, g, slot and batch_end must have one element per channel");
  const int ng = x.G.ncol();
  for (int q = 0; q < C; ++q) {
    if (j[q] == NA_INTEGER || j[q] < 1 || j[q] > in.r) stop("j must hold point numbers 1 to %d", in.r);
    if (g[q] == NA_INTEGER || g[q] < 1 || g[q] > ng) stop("g must hold column numbers of G");
    if (slot[q] == NA_INTEGER || slot[q] < 1 || slot[q] > in.k) stop("slot must hold numbers 1 to k");
    if (batch_end[q] == NA_LOGICAL) stop("batch_end must not be missing");
    in.j.push_back(j[q] - 1);
    in.g.push_back(g[q] - 1);
    in.slot.push_back(slot[q] - 1);
    in.batch_end.push_back(batch_end[q] ? 1 : 0);
  }
  const bool ties = in.tie_slot >= 0;
  std::vector<double*> won0_at, lost0_at, sy_at;
  const List won0 = columns(na, in.k, &won0_at), lost0 = columns(na, in.k, &lost0_at),
             sy = columns(na, in.k, &sy_at);
  NumericVector sd(Rcpp::no_init(ties ? na : 0)), sp(Rcpp::no_init(ties ? na : 0)),
      sdp(Rcpp::no_init(ties ? na : 0));
  korvat::counting::count_channel_scores(h, data.begin(), n, A, in, won0_at.data(),
                                         lost0_at.data(), sy_at.data(), ties ? sd.begin() : nullptr,
                                         ties ? sp.begin() : nullptr, ties ? sdp.begin() : nullptr);
  return List::create(Named("won0") = won0, Named("lost0") = lost0, Named("Sy") = sy,
                      Named("Sd") = sd, Named("Sp") = sp, Named("Sdp") = sdp);
}

// The eta-only sums of one stratum's expansion (channel_counts.h,
// channel_eta_sums): ch as for count_sum_channel_scores, its e, den, G, t,
// lam, use_delta and log_delta, and ties (whether Ep, Ep2 and Emp are
// wanted). Returns Em, Em2 (lists of ncol(G) columns of |rows|) and Ep,
// Ep2, Emp (|rows|, or empty).
List count_sum_channel_eta_sums(List ch) {
  const korvat::RoutineArgs c(ch);
  const int na = c.get<NumericVector>("e").size();
  const Expansion x = read_expansion(c, na);
  const korvat::counting::ScoreChannels& in = x.in;
  const int ng = x.G.ncol();
  const bool ties = c.get<bool>("ties");
  std::vector<double*> em_at, em2_at;
  const List em = columns(na, ng, &em_at), em2 = columns(na, ng, &em2_at);
  NumericVector ep(Rcpp::no_init(ties ? na : 0)), ep2(Rcpp::no_init(ties ? na : 0)),
      emp(Rcpp::no_init(ties ? na : 0));
  korvat::counting::channel_eta_sums(in, na, ng, em_at.data(), em2_at.data(),
                                     ties ? ep.begin() : nullptr, ties ? ep2.begin() : nullptr,
                                     ties ? emp.begin() : nullptr);
  return List::create(Named("Em") = em, Named("Em2") = em2, Named("Ep") = ep, Named("Ep2") = ep2,
                      Named("Emp") = emp);
}
