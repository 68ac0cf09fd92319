// The routine of the counting evaluator (counting.h): the sum its list names,
// R's arguments read and checked, the core run, its sums returned in the
// shapes of the pair scans' routines (cpp_levels, cpp_totals and cpp_counts).
#include <Rcpp.h>

#include <cmath>
#include <string>

#include "../counting/counting.h"
#include "../counting/km_counting.h"
#include "../km/km_flags.h"
#include "args.h"
#include "checks.h"
#include "count_sums.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Kaplan-Meier scoring is counted by its own evaluator (km_counting.h).
bool covered(const korvat::Hierarchy& h, const std::vector<int>& km, std::string* why) {
  return korvat::any_km(km) ? korvat::counting::km_covers(h, km, why)
                            : korvat::counting::covers(h, km, why);
}

korvat::Hierarchy covered_hierarchy(const List& hierarchy, const NumericMatrix& data) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!covered(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  return h;
}

const int32_t* strata_arg(const IntegerVector& stratum, int n) {
  if (stratum.size() == 0) return nullptr;
  korvat::check_min_length(stratum.size(), n, "stratum", "one per row of data (or none)");
  for (int i = 0; i < n; ++i)
    if (stratum[i] == NA_INTEGER) stop("stratum must not be missing (element %d is)", i + 1);
  return stratum.begin();
}

}  // namespace

String count_sum_covers(List hierarchy) {
  std::string why;
  if (covered(korvat::read_hierarchy(hierarchy), korvat::read_km_flags(hierarchy), &why))
    return String("");
  return String(why);
}

// Row numbers (1-based) of the subjects to query as a mask; none: all of them.
std::vector<char> query_mask(const IntegerVector& rows, int n) {
  std::vector<char> mask(static_cast<size_t>(n), 0);
  for (R_xlen_t j = 0; j < rows.size(); ++j) {
    if (rows[j] == NA_INTEGER || rows[j] < 1 || rows[j] > n)
      stop("rows must hold row numbers of data, 1 to %d (element %d is not)", n,
           static_cast<int>(j + 1));
    mask[rows[j] - 1] = 1;
  }
  return mask;
}

List count_cross_levels_of(const List& hierarchy, const NumericMatrix& data, const IntegerVector& side,
                           const IntegerVector& stratum, const NumericVector& weight,
                           const char* query, bool unknown_rows = true) {
  const korvat::Hierarchy h = covered_hierarchy(hierarchy, data);
  const int n = data.nrow(), L = static_cast<int>(h.size());
  korvat::check_min_length(side.size(), n, "side", "one per row of data");
  const int32_t* st = strata_arg(stratum, n);
  const double* wt = nullptr;
  if (weight.size() != 0) {
    korvat::check_min_length(weight.size(), n, "weight", "one per row of data (or none)");
    for (int i = 0; i < n; ++i)
      if (!(weight[i] >= 0.0) || !std::isfinite(weight[i]))
        stop("weight must hold finite weights of 0 or more (element %d is not)", i + 1);
    wt = weight.begin();
  }
  const std::vector<int> km = korvat::read_km_flags(hierarchy);
  korvat::counting::CrossCounts c =
      korvat::any_km(km) ? korvat::counting::km_count_cross(h, km, data.begin(), n, side.begin(), st, wt)
                         : korvat::counting::count_cross(h, data.begin(), n, side.begin(), st, wt, query,
                                                         unknown_rows);
  // each column set copied into R's memory and then freed, so that at most
  // one of them is held twice
  auto to_r = [n](std::vector<double>& v, int cols) {
    NumericMatrix x(Rcpp::no_init(n, cols));
    std::copy(v.begin(), v.end(), x.begin());
    std::vector<double>().swap(v);
    return x;
  };
  NumericMatrix wins = to_r(c.wins, L);
  NumericMatrix losses = to_r(c.losses, L);
  // none from the Kaplan-Meier count: its split takes its own scan
  // (an RObject, so that it stays protected while the list is made)
  RObject unknown;
  if (!c.unknown.empty()) unknown = to_r(c.unknown, L);
  NumericVector ties(c.ties.begin(), c.ties.end());
  std::vector<double>().swap(c.ties);
  if (!unknown_rows) {
    // the uninformative ties summed per stratum over group 1 (none from the
    // Kaplan-Meier count)
    RObject strata;
    if (!c.strata_unknown.empty() || L == 0) {
      const int S = L == 0 ? 0 : static_cast<int>(c.strata_unknown.size() / L);
      NumericMatrix u(Rcpp::no_init(S, L));
      std::copy(c.strata_unknown.begin(), c.strata_unknown.end(), u.begin());
      strata = u;
    }
    return List::create(Named("wins") = wins, Named("losses") = losses, Named("ties") = ties,
                        Named("uninf") = c.uninf, Named("cens_tie") = c.cens_tie,
                        Named("n_pairs") = c.n_pairs, Named("strata_unknown") = strata);
  }
  return List::create(Named("wins") = wins, Named("losses") = losses,
                      Named("ties") = ties, Named("uninf") = c.uninf,
                      Named("cens_tie") = c.cens_tie, Named("n_pairs") = c.n_pairs, Named("unknown") = unknown);
}

List count_sum_cross_levels(List hierarchy, NumericMatrix data, IntegerVector side,
                            IntegerVector stratum, NumericVector weight) {
  return count_cross_levels_of(hierarchy, data, side, stratum, weight, nullptr);
}

// count_sum_cross_levels for the subjects of `rows` only, against every
// subject of their stratum in the other group (a worker's slice): rows
// outside stay NA, uninf and cens_tie sum the slice's group-1 rows.
// Gehan and numeric rules only.
List count_sum_cross_levels_rows(List hierarchy, NumericMatrix data, IntegerVector side,
                                 IntegerVector stratum, NumericVector weight, IntegerVector rows) {
  if (korvat::any_km(korvat::read_km_flags(hierarchy)))
    stop("a slice of the rows is counted with Gehan and numeric rules only");
  const std::vector<char> mask = query_mask(rows, data.nrow());
  return count_cross_levels_of(hierarchy, data, side, stratum, weight, mask.data());
}

List count_sum_all_pairs(List hierarchy, NumericMatrix data, IntegerVector stratum) {
  const korvat::Hierarchy h = covered_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const std::vector<int> km = korvat::read_km_flags(hierarchy);
  const korvat::counting::AllPairCounts c =
      korvat::any_km(km) ? korvat::counting::km_count_all_pairs(h, km, data.begin(), n, strata_arg(stratum, n))
                         : korvat::counting::count_all_pairs(h, data.begin(), n, strata_arg(stratum, n));
  return List::create(Named("w") = wrap(c.w), Named("ties") = wrap(c.ties), Named("T") = c.tied,
                      Named("counts") = wrap(c.levels), Named("uninf") = c.uninf,
                      Named("cens_tie") = c.cens_tie);
}

// count_sum_all_pairs for the subjects of `rows` only (a worker's slice):
// w and ties of the other rows are 0, counts sum the slice's wins, and T2,
// uninf2 and cens_tie2 are the slice's sums of pairs met from both ends
// (whole numbers: the slices' sums halved give T, uninf and cens_tie).
List count_sum_all_pairs_rows(List hierarchy, NumericMatrix data, IntegerVector stratum,
                              IntegerVector rows) {
  const korvat::Hierarchy h = covered_hierarchy(hierarchy, data);
  const int n = data.nrow();
  if (korvat::any_km(korvat::read_km_flags(hierarchy)))
    stop("a slice of the rows is counted with Gehan and numeric rules only");
  const std::vector<char> mask = query_mask(rows, n);
  const korvat::counting::AllPairCounts c =
      korvat::counting::count_all_pairs(h, data.begin(), n, strata_arg(stratum, n), mask.data());
  return List::create(Named("w") = wrap(c.w), Named("ties") = wrap(c.ties), Named("T2") = c.tied2,
                      Named("counts") = wrap(c.levels), Named("uninf2") = c.uninf2,
                      Named("cens_tie2") = c.cens_tie2);
}

// The counted form of cpp_influence with a group (counting/km_counting.h): side 2
// is the group coded 1 there.
List count_sum_km_cross_influence(List hierarchy, NumericMatrix data, IntegerVector side) {
  const korvat::Hierarchy h = covered_hierarchy(hierarchy, data);
  const std::vector<int> km = korvat::read_km_flags(hierarchy);
  if (!korvat::any_km(km)) stop("the hierarchy has no Kaplan-Meier rule");
  const int n = data.nrow(), L = static_cast<int>(h.size());
  korvat::check_min_length(side.size(), n, "side", "one per row of data");
  const korvat::counting::CrossInfluence c =
      korvat::counting::km_count_cross_influence(h, km, data.begin(), n, side.begin());
  NumericVector cut_sums(c.cut_sums.begin(), c.cut_sums.end());
  NumericVector cut_psi(c.cut_psi.begin(), c.cut_psi.end());
  NumericMatrix cross_sums(n, 3), psi(n, 2);
  const int64_t n64 = n;
  if (L > 0) {
    std::copy(cut_sums.begin() + 3 * n64 * (L - 1), cut_sums.end(), cross_sums.begin());
    std::copy(cut_psi.begin() + 2 * n64 * (L - 1), cut_psi.end(), psi.begin());
  }
  cut_sums.attr("dim") = IntegerVector::create(n, 3, L);
  cut_psi.attr("dim") = IntegerVector::create(n, 2, L);
  return List::create(Named("cross_sums") = cross_sums, Named("psi") = psi,
                      Named("cut_sums") = cut_sums, Named("cut_psi") = cut_psi);
}

// Tables of a count's per-level columns (n x L, as cross_levels returns
// them) that the win statistics read, made here so that R copies no column
// of them: R's own sums (long double, in the order of the rows) and the same
// double operations as R's cumulation and division, so the bits are R's.
namespace {

double row_value(const NumericMatrix& M, int r, int k) {
  if (r == NA_INTEGER) return NA_REAL;
  if (r < 1 || r > M.nrow()) stop("rows must hold row numbers of M, 1 to %d", M.nrow());
  return M(r - 1, k);
}

// colSums(M[rows, , drop = FALSE])
NumericVector rows_col_sums(const NumericMatrix& M, const IntegerVector& rows) {
  const int K = M.ncol();
  NumericVector out(K);
  for (int k = 0; k < K; ++k) {
    long double s = 0.0;
    for (R_xlen_t i = 0; i < rows.size(); ++i) s += row_value(M, rows[i], k);
    out[k] = static_cast<double>(s);
  }
  return out;
}

// cumulate_levels(M)[rows, , drop = FALSE] / d, d one number or one per row
NumericMatrix cumulated_rows(const NumericMatrix& M, const IntegerVector& rows,
                             const NumericVector& d) {
  const int K = M.ncol(), m = static_cast<int>(rows.size());
  if (d.size() != 1 && d.size() != m) stop("d must hold one number or one per row");
  NumericMatrix out(Rcpp::no_init(m, K));
  for (int i = 0; i < m; ++i) {
    const double di = d[d.size() == 1 ? 0 : i];
    double acc = 0.0;
    for (int k = 0; k < K; ++k) {
      const double v = row_value(M, rows[i], k);
      acc = k == 0 ? v : acc + v;
      out(i, k) = acc / di;
    }
  }
  return out;
}

// cbind(rowSums(wins), rowSums(losses), ties), with the row names given and
// the columns named wins, losses and ties (set here: R would copy the
// matrix to name it)
NumericMatrix cross_sums(const NumericMatrix& wins, const NumericMatrix& losses,
                         const NumericVector& ties, const RObject& row_names) {
  const int n = wins.nrow(), K = wins.ncol();
  if (losses.nrow() != n || losses.ncol() != K || ties.size() != n)
    stop("wins, losses and ties must hold the same rows");
  NumericMatrix out(Rcpp::no_init(n, 3));
  for (int i = 0; i < n; ++i) {
    long double w = 0.0, l = 0.0;
    for (int k = 0; k < K; ++k) {
      w += wins(i, k);
      l += losses(i, k);
    }
    out(i, 0) = static_cast<double>(w);
    out(i, 1) = static_cast<double>(l);
    out(i, 2) = ties[i];
  }
  out.attr("dimnames") = List::create(row_names, CharacterVector::create("wins", "losses", "ties"));
  return out;
}

// Per group (side 1, side 2) the sums over its rows of each level's wins
// and losses (2 x L) and of the ties: colSums(wins[side == g, , drop =
// FALSE]) and sum(ties[side == g]); all NA when a side is NA, as those
// subsets then hold a row of NA.
List group_sums(const NumericMatrix& wins, const NumericMatrix& losses, const NumericVector& ties,
                const IntegerVector& side) {
  const int n = wins.nrow(), K = wins.ncol();
  if (losses.nrow() != n || losses.ncol() != K || ties.size() != n || side.size() != n)
    stop("wins, losses, ties and side must hold the same rows");
  NumericMatrix w(2, K), l(2, K);
  NumericVector t(2);
  bool na = false;
  for (int i = 0; i < n && !na; ++i) na = side[i] == NA_INTEGER;
  if (na) {
    std::fill(w.begin(), w.end(), NA_REAL);
    std::fill(l.begin(), l.end(), NA_REAL);
    std::fill(t.begin(), t.end(), NA_REAL);
  } else {
    for (int g = 0; g < 2; ++g) {
      for (int k = 0; k < K; ++k) {
        long double sw = 0.0, sl = 0.0;
        for (int i = 0; i < n; ++i)
          if (side[i] == g + 1) {
            sw += wins(i, k);
            sl += losses(i, k);
          }
        w(g, k) = static_cast<double>(sw);
        l(g, k) = static_cast<double>(sl);
      }
      long double st = 0.0;
      for (int i = 0; i < n; ++i)
        if (side[i] == g + 1) st += ties[i];
      t[g] = static_cast<double>(st);
    }
  }
  return List::create(Named("wins") = w, Named("losses") = l, Named("ties") = t);
}

// Each level's own step of W - L: column 1 is W - L, column k the
// difference of columns k and k - 1 of W - L.
NumericMatrix level_steps(const NumericMatrix& W, const NumericMatrix& L) {
  const int m = W.nrow(), K = W.ncol();
  if (L.nrow() != m || L.ncol() != K) stop("W and L must have the same shape");
  NumericMatrix D(Rcpp::no_init(m, K));
  for (int i = 0; i < m; ++i) {
    double prev = 0.0;
    for (int k = 0; k < K; ++k) {
      const double d = W(i, k) - L(i, k);
      D(i, k) = k == 0 ? d : d - prev;
      prev = d;
    }
  }
  return D;
}

}  // namespace

SEXP cpp_count(List args) {
  const korvat::RoutineArgs a(args);
  const std::string sum = a.get<std::string>("sum");
  if (sum == "covers") return wrap(count_sum_covers(a.get<List>("rules")));
  if (sum == "rows_col_sums") {
    const NumericMatrix M = a.get<NumericMatrix>("M");
    return rows_col_sums(M, a.get<IntegerVector>("rows"));
  }
  if (sum == "cumulated_rows") {
    const NumericMatrix M = a.get<NumericMatrix>("M");
    const IntegerVector rows = a.get<IntegerVector>("rows");
    return cumulated_rows(M, rows, a.get<NumericVector>("d"));
  }
  if (sum == "group_sums") {
    const NumericMatrix wins = a.get<NumericMatrix>("wins");
    const NumericMatrix losses = a.get<NumericMatrix>("losses");
    const NumericVector ties = a.get<NumericVector>("ties");
    return group_sums(wins, losses, ties, a.get<IntegerVector>("side"));
  }
  if (sum == "level_steps") {
    const NumericMatrix W = a.get<NumericMatrix>("W");
    return level_steps(W, a.get<NumericMatrix>("L"));
  }
  if (sum == "cross_sums") {
    const NumericMatrix wins = a.get<NumericMatrix>("wins");
    const NumericMatrix losses = a.get<NumericMatrix>("losses");
    const NumericVector ties = a.get<NumericVector>("ties");
    return cross_sums(wins, losses, ties, a.get<RObject>("row_names", RObject()));
  }
  const List rules = a.get<List>("rules");
  const NumericMatrix data = a.get<NumericMatrix>("data");
  // each element read in its own statement, so that the first one missing is
  // the one named
  if (sum == "cross_levels") {
    const IntegerVector side = a.get<IntegerVector>("side");
    const IntegerVector stratum = a.get<IntegerVector>("stratum", IntegerVector());
    return count_sum_cross_levels(rules, data, side, stratum,
                                  a.get<NumericVector>("weight", NumericVector()));
  }
  // the same with the uninformative ties per stratum of group 1 only
  // (strata_unknown, S x L) instead of per subject: what win statistics need
  if (sum == "cross_levels_lean") {
    const IntegerVector side = a.get<IntegerVector>("side");
    const IntegerVector stratum = a.get<IntegerVector>("stratum", IntegerVector());
    return count_cross_levels_of(rules, data, side, stratum,
                                 a.get<NumericVector>("weight", NumericVector()), nullptr, false);
  }
  if (sum == "cross_levels_rows") {
    const IntegerVector side = a.get<IntegerVector>("side");
    const IntegerVector stratum = a.get<IntegerVector>("stratum", IntegerVector());
    const NumericVector weight = a.get<NumericVector>("weight", NumericVector());
    return count_sum_cross_levels_rows(rules, data, side, stratum, weight,
                                       a.get<IntegerVector>("rows"));
  }
  if (sum == "all_pairs")
    return count_sum_all_pairs(rules, data, a.get<IntegerVector>("stratum", IntegerVector()));
  if (sum == "all_pairs_rows") {
    const IntegerVector stratum = a.get<IntegerVector>("stratum", IntegerVector());
    return count_sum_all_pairs_rows(rules, data, stratum, a.get<IntegerVector>("rows"));
  }
  if (sum == "km_cross_influence")
    return count_sum_km_cross_influence(rules, data, a.get<IntegerVector>("side"));
  if (sum == "against") {
    const IntegerVector rows = a.get<IntegerVector>("rows");
    return count_sum_against(rules, data, rows, a.get<IntegerVector>("members"));
  }
  if (sum == "channels") {
    const IntegerVector rows = a.get<IntegerVector>("rows");
    return count_sum_channels(rules, data, rows, a.get<NumericMatrix>("W"));
  }
  stop("sum must be one of \"covers\", \"cross_levels\", \"cross_levels_lean\", \"cross_levels_rows\", "
       "\"rows_col_sums\", \"cumulated_rows\", \"cross_sums\", \"group_sums\", \"level_steps\", "
       "\"all_pairs\", "
       "\"all_pairs_rows\", \"km_cross_influence\", \"against\" or \"channels\", not \"%s\"",
       sum.c_str());
}
