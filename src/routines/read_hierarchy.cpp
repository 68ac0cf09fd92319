#include "read_hierarchy.h"

#include "read_window_keys.h"

#include <cstring>

namespace korvat {

namespace {

bool has_name(const Rcpp::List& rule, const char* key) {
  SEXP names = Rf_getAttrib(rule, R_NamesSymbol);
  if (Rf_isNull(names)) return false;
  const R_xlen_t len = Rf_xlength(names);
  for (R_xlen_t k = 0; k < len; ++k) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, k)), key) == 0) return true;
  }
  return false;
}

}  // namespace

Hierarchy read_hierarchy(const Rcpp::List& hierarchy) {
  Hierarchy h;
  const R_xlen_t L = hierarchy.size();
  h.reserve(static_cast<size_t>(L));
  for (R_xlen_t p = 0; p < L; ++p) {
    // Elements that are not lists go through as.list, as any List argument.
    Rcpp::List rule = Rcpp::as<Rcpp::List>(hierarchy[p]);
    ComparisonRule r;
    r.type = Rcpp::as<int>(rule["type"]);
    r.col = Rcpp::as<int>(rule["col"]);
    r.col2 = Rcpp::as<int>(rule["col2"]);
    r.elig = Rcpp::as<int>(rule["elig"]);
    r.na_rule = Rcpp::as<int>(rule["na_rule"]);
    r.sign = Rcpp::as<double>(rule["sign"]);
    r.thr = Rcpp::as<double>(rule["thr"]);
    r.ctie = has_name(rule, "ctie") ? Rcpp::as<int>(rule["ctie"]) : 0;
    r.incl = has_name(rule, "incl") ? Rcpp::as<int>(rule["incl"]) : 0;
    const bool in_place = static_cast<SEXP>(rule) == VECTOR_ELT(hierarchy, p);
    read_window_keys(rule, in_place, static_cast<int>(p) + 1, r);
    h.push_back(r);
  }
  return h;
}

void check_hierarchy_columns(const Hierarchy& h, int n_cols) {
  for (size_t k = 0; k < h.size(); ++k) {
    const ComparisonRule& r = h[k];
    const int level = static_cast<int>(k) + 1;
    // A missing integer arrives as INT_MIN and is caught by the same tests.
    if (r.col < 0 || r.col >= n_cols)
      Rcpp::stop("hierarchy level %d: col %d lies outside data (columns 0 to %d)", level, r.col,
                 n_cols - 1);
    if (r.type != 1 && (r.col2 < 0 || r.col2 >= n_cols))
      Rcpp::stop("hierarchy level %d: col2 %d lies outside data (columns 0 to %d)", level, r.col2,
                 n_cols - 1);
    if (r.elig >= n_cols)
      Rcpp::stop("hierarchy level %d: elig %d lies outside data (columns 0 to %d)", level, r.elig,
                 n_cols - 1);
  }
}

Hierarchy read_checked_hierarchy(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data) {
  Hierarchy h = read_hierarchy(hierarchy);
  check_hierarchy_columns(h, data.ncol());
  check_window_rules(h, data.begin(), data.nrow(), data.ncol());
  return h;
}

}  // namespace korvat
