// Sums of several weights over the subjects each subject of a stratum wins
// against and loses to, for the covariance of a fit with continuous
// covariates counted (R/btd-count-continuous.R).
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "../counting/channel_counts.h"
#include "../counting/counting.h"
#include "args.h"
#include "count_sums.h"
#include "read_hierarchy.h"

using namespace Rcpp;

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
  std::vector<int32_t> A(static_cast<size_t>(na));
  std::vector<char> seen(static_cast<size_t>(n), 0);
  for (int i = 0; i < na; ++i) {
    if (rows[i] == NA_INTEGER || rows[i] < 1 || rows[i] > n)
      stop("rows must hold row numbers between 1 and %d (element %d does not)", n, i + 1);
    if (seen[rows[i] - 1]) stop("rows must not repeat a row (element %d does)", i + 1);
    seen[rows[i] - 1] = 1;
    A[i] = rows[i] - 1;
  }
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

// rows as above (every subject of one stratum, no repeat); ch: the channels
// of one worker (channel_counts.h, ScoreChannels), with e, den (one per
// element of rows), G (a row per element of rows), t, lam (the points), j, g,
// slot (1-based, per channel), batch_end (logical, per channel), k,
// tie_slot (1-based; 0: no tie sums), use_delta, log_delta and lanes.
// Returns won0, lost0, sy (|rows| x k) and sd, sp, sdp (|rows|, or empty
// without tie sums).
List count_sum_channel_scores(List hierarchy, NumericMatrix data, IntegerVector rows, List ch) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!korvat::counting::covers(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  const int n = data.nrow(), na = rows.size();
  std::vector<int32_t> A(static_cast<size_t>(na));
  std::vector<char> seen(static_cast<size_t>(n), 0);
  for (int i = 0; i < na; ++i) {
    if (rows[i] == NA_INTEGER || rows[i] < 1 || rows[i] > n)
      stop("rows must hold row numbers between 1 and %d (element %d does not)", n, i + 1);
    if (seen[rows[i] - 1]) stop("rows must not repeat a row (element %d does)", i + 1);
    seen[rows[i] - 1] = 1;
    A[i] = rows[i] - 1;
  }
  const korvat::RoutineArgs c(ch);
  const NumericVector e = c.get<NumericVector>("e");
  const NumericVector den = c.get<NumericVector>("den");
  const NumericMatrix G = c.get<NumericMatrix>("G");
  const NumericVector t = c.get<NumericVector>("t");
  const NumericVector lam = c.get<NumericVector>("lam");
  const IntegerVector j = c.get<IntegerVector>("j");
  const IntegerVector g = c.get<IntegerVector>("g");
  const IntegerVector slot = c.get<IntegerVector>("slot");
  const LogicalVector batch_end = c.get<LogicalVector>("batch_end");
  korvat::counting::ScoreChannels in;
  in.k = c.get<int>("k");
  in.tie_slot = c.get<int>("tie_slot") - 1;
  in.use_delta = c.get<bool>("use_delta");
  in.log_delta = c.get<double>("log_delta");
  in.lanes = c.get<int>("lanes");
  if (e.size() != na || den.size() != na || G.nrow() != na)
    stop("e, den and G must have one element (row) per element of rows");
  if (t.size() < 1 || lam.size() != t.size()) stop("t and lam must hold one value per point, at least one");
  if (in.lanes != korvat::counting::kChannelLanes && in.lanes != 2 * korvat::counting::kChannelLanes)
    stop("lanes must be %d or %d", korvat::counting::kChannelLanes, 2 * korvat::counting::kChannelLanes);
  if (in.k < 1 || in.tie_slot < -1 || in.tie_slot >= in.k) stop("k must be 1 or more and tie_slot 0 to k");
  const int C = j.size();
  if (g.size() != C || slot.size() != C || batch_end.size() != C)
    stop("j, g, slot and batch_end must have one element per channel");
  if (!std::isfinite(in.log_delta)) stop("log_delta must be finite");
  for (int i = 0; i < na; ++i)
    if (!std::isfinite(e[i])) stop("e must hold finite values only");
  for (R_xlen_t i = 0; i < G.size(); ++i)
    if (!std::isfinite(G[i])) stop("G must hold finite values only");
  in.r = t.size();
  for (int q = 0; q < C; ++q) {
    if (j[q] == NA_INTEGER || j[q] < 1 || j[q] > in.r) stop("j must hold point numbers 1 to %d", in.r);
    if (g[q] == NA_INTEGER || g[q] < 1 || g[q] > G.ncol()) stop("g must hold column numbers of G");
    if (slot[q] == NA_INTEGER || slot[q] < 1 || slot[q] > in.k) stop("slot must hold numbers 1 to k");
    if (batch_end[q] == NA_LOGICAL) stop("batch_end must not be missing");
    in.j.push_back(j[q] - 1);
    in.g.push_back(g[q] - 1);
    in.slot.push_back(slot[q] - 1);
    in.batch_end.push_back(batch_end[q] ? 1 : 0);
  }
  in.e = e.begin();
  in.den = den.begin();
  in.G = G.begin();
  in.t = t.begin();
  in.lam = lam.begin();
  const bool ties = in.tie_slot >= 0;
  NumericMatrix won0(Rcpp::no_init(na, in.k)), lost0(Rcpp::no_init(na, in.k)),
      sy(Rcpp::no_init(na, in.k));
  NumericVector sd(Rcpp::no_init(ties ? na : 0)), sp(Rcpp::no_init(ties ? na : 0)),
      sdp(Rcpp::no_init(ties ? na : 0));
  korvat::counting::count_channel_scores(h, data.begin(), n, A, in, won0.begin(), lost0.begin(),
                                         sy.begin(), ties ? sd.begin() : nullptr,
                                         ties ? sp.begin() : nullptr, ties ? sdp.begin() : nullptr);
  return List::create(Named("won0") = won0, Named("lost0") = lost0, Named("Sy") = sy,
                      Named("Sd") = sd, Named("Sp") = sp, Named("Sdp") = sdp);
}
