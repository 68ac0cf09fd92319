// Reading the optional keys of the shared-window rules from a hierarchy list
// and checking their data before any pair is compared: the comparator trusts
// that every subject's run of event times lies inside the times array, is
// ascending and ends within the subject's follow-up.
#include "window_rules_read.h"

#include <cstring>

namespace korvat {

namespace {

SEXP named_element(SEXP rule, const char* key) {
  SEXP names = Rf_getAttrib(rule, R_NamesSymbol);
  if (TYPEOF(rule) != VECSXP || Rf_isNull(names)) return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(names); ++k)
    if (std::strcmp(R_CHAR(STRING_ELT(names, k)), key) == 0) return VECTOR_ELT(rule, k);
  return R_NilValue;
}

void check_column(int level, const char* key, int col, int n_cols) {
  if (col < 0 || col >= n_cols)
    Rcpp::stop("hierarchy level %d: %s %d lies outside data (columns 0 to %d)", level, key, col,
               n_cols - 1);
}

// A whole number between 0 and limit, as a double column holds it.
bool whole_in(double x, double limit) { return x >= 0.0 && x <= limit && x == std::floor(x); }

}  // namespace

void read_window_keys(SEXP element, bool in_place, int level, ComparisonRule& r) {
  r.form = kFormClassic;
  r.fu = -1;
  r.tiebreak = kTiebreakNone;
  r.times = nullptr;
  r.n_times = 0;
  SEXP fu = named_element(element, "fu");
  SEXP times = named_element(element, "times");
  if (Rf_isNull(fu)) {
    if (!Rf_isNull(times))
      Rcpp::stop("hierarchy level %d: a rule with event times needs the follow-up column \"fu\"",
                 level);
    return;
  }
  r.fu = Rcpp::as<int>(fu);
  r.form = kFormSharedTime;
  if (Rf_isNull(times)) return;
  // The times are read in place for the whole call, so they must be doubles
  // already: a converted copy would not outlive this function.
  if (TYPEOF(times) != REALSXP || !in_place)
    Rcpp::stop("hierarchy level %d: times must be a double vector in a list element", level);
  r.form = kFormRecurrent;
  r.times = REAL(times);
  r.n_times = static_cast<int64_t>(Rf_xlength(times));
  SEXP tiebreak = named_element(element, "tiebreak");
  if (!Rf_isNull(tiebreak)) {
    r.tiebreak = Rcpp::as<int>(tiebreak);
    if (r.tiebreak < kTiebreakNone || r.tiebreak > kTiebreakLast)
      Rcpp::stop("hierarchy level %d: tiebreak must be 0, 1 or 2", level);
  }
}

void check_window_rules(const Hierarchy& h, const double* values, int64_t n, int n_cols) {
  for (size_t k = 0; k < h.size(); ++k) {
    const ComparisonRule& r = h[k];
    const int level = static_cast<int>(k) + 1;
    if (r.form == kFormClassic) continue;
    check_column(level, "fu", r.fu, n_cols);
    if (r.form != kFormRecurrent) continue;
    check_column(level, "col", r.col, n_cols);
    check_column(level, "col2", r.col2, n_cols);
    const double* fu = values + static_cast<int64_t>(r.fu) * n;
    const double* first = values + static_cast<int64_t>(r.col) * n;
    const double* count = values + static_cast<int64_t>(r.col2) * n;
    const double total = static_cast<double>(r.n_times);
    for (int64_t s = 0; s < n; ++s) {
      if (!whole_in(first[s], total) || !whole_in(count[s], 2147483647.0) ||
          first[s] + count[s] > total)
        Rcpp::stop("hierarchy level %d: row %d: the first event %g and the number of events %g "
                   "do not lie within the %g event times",
                   level, static_cast<int>(s) + 1, first[s], count[s], total);
      const double* t = r.times + static_cast<int64_t>(first[s]);
      const int64_t c = static_cast<int64_t>(count[s]);
      for (int64_t e = 0; e < c; ++e) {
        if (std::isnan(t[e]) || (e > 0 && !(t[e - 1] <= t[e])))
          Rcpp::stop("hierarchy level %d: row %d: event times must be ascending and not missing",
                     level, static_cast<int>(s) + 1);
      }
      if (c > 0 && !std::isnan(fu[s]) && !(t[c - 1] <= fu[s]))
        Rcpp::stop("hierarchy level %d: row %d: an event time %g lies after the follow-up %g",
                   level, static_cast<int>(s) + 1, t[c - 1], fu[s]);
    }
  }
}

void refuse_km_windows(const Hierarchy& h, const std::vector<int>& km) {
  for (size_t k = 0; k < h.size() && k < km.size(); ++k)
    if (km[k] && h[k].form != kFormClassic)
      Rcpp::stop("hierarchy level %d: Kaplan-Meier scoring does not apply to a rule compared "
                 "over the shared follow-up", static_cast<int>(k) + 1);
}

}  // namespace korvat
