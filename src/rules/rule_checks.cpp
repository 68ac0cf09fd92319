// The checks of a hierarchy against its data (rule_checks.h).
#include "rule_checks.h"

#include <cmath>

#include "../errors/fail.h"

namespace korvat {

namespace {

// key is the rule's field name as the message shows it. Columns count from 0, so with n_cols = 5 a
// col of 5 already fails.
void check_column(int level, const char* key, int col, int n_cols) {
  if (col < 0 || col >= n_cols)
    fail("hierarchy level %d: %s %d lies outside data (columns 0 to %d)", level, key, col,
               n_cols - 1);
}

// A whole number between 0 and limit, as a double column holds it.
bool whole_in(double x, double limit) { return x >= 0.0 && x <= limit && x == std::floor(x); }

}  // namespace

void check_hierarchy_columns(const Hierarchy& h, int n_cols) {
  for (size_t k = 0; k < h.size(); ++k) {
    const ComparisonRule& r = h[k];
    const int level = static_cast<int>(k) + 1;
    // A missing integer arrives as INT_MIN and is caught by the same tests.
    if (r.col < 0 || r.col >= n_cols)
      fail("hierarchy level %d: col %d lies outside data (columns 0 to %d)", level, r.col,
                 n_cols - 1);
    // A numeric rule passes here whatever its col2 holds; if its form is recurrent,
    // check_window_rules tests that column before reading it.
    if (r.kind != kKindNumeric && (r.col2 < 0 || r.col2 >= n_cols))
      fail("hierarchy level %d: col2 %d lies outside data (columns 0 to %d)", level, r.col2,
                 n_cols - 1);
    if (r.elig >= n_cols)
      fail("hierarchy level %d: elig %d lies outside data (columns 0 to %d)", level, r.elig,
                 n_cols - 1);
    // -1 means the rule has no ctime; any other negative value, INT_MIN included, still fails.
    if (r.ctime != -1 && (r.ctime < 0 || r.ctime >= n_cols || r.kind != kKindTte ||
                          r.form != kFormClassic))
      fail("hierarchy level %d: ctime %d must be a column of data (0 to %d) of a time-to-event "
           "rule compared over its own follow-up", level, r.ctime, n_cols - 1);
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
      // Written so that NaN fails too. The count limit is the largest int32_t, the type count_upto
      // takes. With 10 event times, first 8 and count 2 cover entries 8 and 9, while count 3 is
      // refused; first 10 passes only with count 0. This must come before the pointer and the cast
      // below.
      if (!whole_in(first[s], total) || !whole_in(count[s], 2147483647.0) ||
          first[s] + count[s] > total)
        fail("hierarchy level %d: row %d: the first event %g and the number of events %g "
                   "do not lie within the %g event times",
                   level, static_cast<int>(s) + 1, first[s], count[s], total);
      const double* t = r.times + static_cast<int64_t>(first[s]);
      const int64_t c = static_cast<int64_t>(count[s]);
      for (int64_t e = 0; e < c; ++e) {
        // Equal times pass. The NaN test is needed for the first event, which has no predecessor
        // to be compared with.
        if (std::isnan(t[e]) || (e > 0 && !(t[e - 1] <= t[e])))
          fail("hierarchy level %d: row %d: event times must be ascending and not missing",
                     level, static_cast<int>(s) + 1);
      }
      // The times are ascending by now, so testing the last one covers the run.
      // recurrent_difference relies on this when it takes the shorter-followed subject's whole
      // count unsearched; for a missing follow-up it returns NaN before reading any times.
      if (c > 0 && !std::isnan(fu[s]) && !(t[c - 1] <= fu[s]))
        fail("hierarchy level %d: row %d: an event time %g lies after the follow-up %g",
                   level, static_cast<int>(s) + 1, t[c - 1], fu[s]);
    }
  }
}

// Rules beyond the end of km count as unflagged, so an empty km refuses nothing.
void refuse_km_windows(const Hierarchy& h, const std::vector<int>& km) {
  for (size_t k = 0; k < h.size() && k < km.size(); ++k)
    if (km[k] && h[k].form != kFormClassic)
      fail("hierarchy level %d: Kaplan-Meier scoring does not apply to a rule compared "
                 "over the shared follow-up", static_cast<int>(k) + 1);
}

}  // namespace korvat
