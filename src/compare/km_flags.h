// The optional "km" key of each rule of a hierarchy list: true asks for
// Kaplan-Meier scoring of the pairs censoring leaves open (km_tables.h).
#ifndef KORVAT_KM_FLAGS_H
#define KORVAT_KM_FLAGS_H

#include <Rcpp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../routines/checks.h"

namespace korvat {

inline std::vector<int> read_km_flags(const Rcpp::List& hierarchy) {
  std::vector<int> km(hierarchy.size(), 0);
  for (R_xlen_t p = 0; p < hierarchy.size(); ++p) {
    Rcpp::List rule = Rcpp::as<Rcpp::List>(hierarchy[p]);
    SEXP names = Rf_getAttrib(rule, R_NamesSymbol);
    if (Rf_isNull(names)) continue;
    for (R_xlen_t k = 0; k < Rf_xlength(names); ++k) {
      if (std::strcmp(R_CHAR(STRING_ELT(names, k)), "km") == 0) {
        km[p] = Rcpp::as<bool>(rule["km"]) ? 1 : 0;
        break;
      }
    }
  }
  return km;
}

inline bool any_km(const std::vector<int>& flags) {
  for (int f : flags)
    if (f) return true;
  return false;
}

// Curve numbers 0..63, one per row of n; returns their count (the largest
// plus one).
inline int check_curve_numbers(const Rcpp::IntegerVector& curve, int n) {
  check_min_length(curve.size(), n, "curve", "one per row of data");
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    if (c < 0 || c >= 64)
      Rcpp::stop("curve must hold curve numbers between 0 and 63 (element %d is %s)", s + 1,
                 c == NA_INTEGER ? std::string("NA") : std::to_string(c));
    if (c + 1 > G) G = c + 1;
  }
  return G;
}

}  // namespace korvat

#endif
