#include "read_hierarchy.h"

#include <cstring>
#include <string>

#include "../schema/schema.h"

#include "../km/km_flags.h"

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

// A list without "kind" keys reads as the original routines read it: type 1
// is a numeric rule and every other type a time to event, compared over the
// shared follow-up when the rule names one ("fu"), or counting recurrent
// events when it also gives their times.
int32_t legacy_kind(const ComparisonRule& r) {
  if (r.form == kFormRecurrent) return kKindRecurrent;
  if (r.type == 1) return kKindNumeric;
  return r.form == kFormSharedTime ? kKindSharedTte : kKindTte;
}

// A rule's own kind: one this build compares, and one its other keys agree
// with (the type code and the shared-window keys), never taken for another.
int32_t checked_kind(int kind, const ComparisonRule& r, int level) {
  if (!rule_kind_compared(kind)) {
    const char* name = rule_kind_name(kind);
    if (*name)
      Rcpp::stop("hierarchy level %d: rules of kind \"%s\" (%d) are not compared by this "
                 "version of korvat", level, name, kind);
    Rcpp::stop("hierarchy level %d: kind %s is not a rule kind (numeric %d, tte %d, recurrent %d, "
               "shared_tte %d)", level, kind == NA_INTEGER ? std::string("NA") : std::to_string(kind),
               static_cast<int>(kKindNumeric), static_cast<int>(kKindTte),
               static_cast<int>(kKindRecurrent), static_cast<int>(kKindSharedTte));
  }
  if (legacy_kind(r) != kind || (r.type == 1) != (rule_kind_type(kind) == 1))
    Rcpp::stop("hierarchy level %d: kind \"%s\" does not match the rule's type %d and its "
               "follow-up keys (\"fu\", \"times\")", level, rule_kind_name(kind), r.type);
  return kind;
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
    r.ctime = has_name(rule, "ctime") ? Rcpp::as<int>(rule["ctime"]) : -1;
    const bool in_place = static_cast<SEXP>(rule) == VECTOR_ELT(hierarchy, p);
    read_window_keys(rule, in_place, static_cast<int>(p) + 1, r);
    r.kind = has_name(rule, "kind") ? checked_kind(Rcpp::as<int>(rule["kind"]), r,
                                                   static_cast<int>(p) + 1)
                                    : legacy_kind(r);
    h.push_back(r);
  }
  return h;
}

static SEXP named_element(SEXP rule, const char* key) {
  SEXP names = Rf_getAttrib(rule, R_NamesSymbol);
  if (TYPEOF(rule) != VECSXP || Rf_isNull(names)) return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(names); ++k)
    if (std::strcmp(R_CHAR(STRING_ELT(names, k)), key) == 0) return VECTOR_ELT(rule, k);
  return R_NilValue;
}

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

std::vector<int> read_km_flags(const Rcpp::List& hierarchy) {
  std::vector<int> km(hierarchy.size(), 0);
  for (R_xlen_t p = 0; p < hierarchy.size(); ++p) {
    Rcpp::List rule = Rcpp::as<Rcpp::List>(hierarchy[p]);
    SEXP names = Rf_getAttrib(rule, R_NamesSymbol);
    if (Rf_isNull(names)) continue;
    for (R_xlen_t k = 0; k < Rf_xlength(names); ++k) {
      if (std::strcmp(R_CHAR(STRING_ELT(names, k)), "km") == 0) {
        km[p] = Rcpp::as<bool>(rule["km"]) ? kKmPeron : 0;
        break;
      }
    }
    if (km[p] && rule.containsElementNamed("efron") && Rcpp::as<bool>(rule["efron"]))
      km[p] = kKmEfron;
    if (km[p] && has_name(rule, "ctime")) km[p] = kKmCif;
  }
  return km;
}

Rules read_rules(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data, bool km) {
  Rules r;
  r.hierarchy = read_checked_hierarchy(hierarchy, data);
  if (km) r.km = read_km_flags(hierarchy);
  return r;
}

Hierarchy read_checked_hierarchy(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data) {
  Hierarchy h = read_hierarchy(hierarchy);
  check_hierarchy_columns(h, data.ncol());
  check_window_rules(h, data.begin(), data.nrow(), data.ncol());
  return h;
}

}  // namespace korvat
