// The optional "km" key of each rule of a hierarchy list: true asks for
// Kaplan-Meier scoring of the pairs censoring leaves open (km_tables.h).
#ifndef KORVAT_KM_FLAGS_H
#define KORVAT_KM_FLAGS_H

#include <Rcpp.h>

#include <cstring>
#include <vector>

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

}  // namespace korvat

#endif
