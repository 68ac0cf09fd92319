// The routine of what the Kaplan-Meier curves give one by one: the scores of
// explicit pairs under Kaplan-Meier scoring of censored pairs, each listed
// pair walked through the rules by km_walk() (km_tables.h), the reference
// every masked kernel is checked against; and the cumulative incidence curves
// of a rule with competing events, for plots.
#include <Rcpp.h>

#include "checks.h"
#include "../km/km_curve.h"
#include "../km/km_flags.h"
#include "../km/km_tables.h"
#include "args.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

List km_pair_scores(List hierarchy, NumericMatrix data, IntegerVector curve, IntegerVector i,
                    IntegerVector j) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int64_t n = data.nrow();
  const korvat::KmTables km =
      korvat::build_km_tables(h, korvat::read_km_flags(hierarchy), data.begin(), n, curve.begin(),
                              korvat::check_curve_numbers(curve.begin(), curve.size(), static_cast<int>(n)));
  korvat::check_min_length(j.size(), i.size(), "j", "one per element of i");
  const R_xlen_t N = i.size();
  korvat::check_subjects(i, N, n, "i");
  korvat::check_subjects(j, N, n, "j");
  NumericVector win(N), loss(N), tie(N), uninf(N);
  for (R_xlen_t k = 0; k < N; ++k) {
    const korvat::PairWeights p =
        korvat::km_walk(h, km, data.begin(), n, i[k] - 1, j[k] - 1, [](int, double, double) {});
    win[k] = p.win;
    loss[k] = p.loss;
    tie[k] = p.tie;
    uninf[k] = p.uninf;
  }
  return List::create(Named("win") = win, Named("loss") = loss, Named("tie") = tie,
                      Named("uninf") = uninf);
}

// The cumulative incidence curves one rule with competing events scores
// with (1-based level), one per curve number: the all-cause event times,
// the all-cause survival and the two cumulative incidences after each.
List cif_curves(List hierarchy, NumericMatrix data, IntegerVector curve, int level) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int64_t n = data.nrow();
  const int G = korvat::check_curve_numbers(curve.begin(), curve.size(), static_cast<int>(n));
  if (level < 1 || level > static_cast<int>(h.size()) || h[level - 1].ctime < 0)
    stop("level must name a rule with competing events (ctime)");
  const std::vector<korvat::CifCurve> cc =
      korvat::rule_cif_curves(h[level - 1], data.begin(), n, curve.begin(), G);
  List out(G);
  for (int g = 0; g < G; ++g) {
    const korvat::CifCurve& c = cc[g];
    NumericVector f1(c.w.after.size());
    for (size_t j = 0; j < c.w.after.size(); ++j) f1[j] = 1.0 - c.w.after[j];
    out[g] = List::create(Named("time") = wrap(c.all.time), Named("surv") = wrap(c.all.after),
                          Named("f1") = f1, Named("f2") = wrap(c.f2),
                          Named("tmax") = c.all.tmax);
  }
  return out;
}

}  // namespace

// Each element read in its own statement, in the order of the parameters of
// what it computes, so that the first one missing or unreadable is the one
// named.
List cpp_curves(List args) {
  const korvat::RoutineArgs a(args);
  const std::string what = a.get<std::string>("what");
  if (what != "pair_scores" && what != "cif")
    stop("what must be \"pair_scores\" or \"cif\", not \"%s\"", what.c_str());
  const List rules = a.get<List>("rules");
  const NumericMatrix data = a.get<NumericMatrix>("data");
  const IntegerVector curve = a.get<IntegerVector>("curve");
  if (what == "cif") return cif_curves(rules, data, curve, a.get<int>("level"));
  const IntegerVector i = a.get<IntegerVector>("i");
  return km_pair_scores(rules, data, curve, i, a.get<IntegerVector>("j"));
}
