/*
 * Lays the Kaplan-Meier tables out in padded columns and groups subjects into runs of equal curve.
 * Offsets are settled first, so the store is allocated once and then filled.
 */
#include "km_pass.h"

#include <algorithm>

namespace korvat {

KmPlan make_km_plan(const Hierarchy& h, const KmTables& km, const double* values, int n) {
  KmPlan p;
  p.G = km.curves;
  p.stride = static_cast<int64_t>(n) + kOutcomePad;
  p.hierarchy = &h;
  p.tables = &km;
  p.data = values;
  const int L = static_cast<int>(h.size());
  p.offset.assign(L, -1);
  p.cond.assign(L, -1);
  const int64_t columns = km.columns > 0 ? km.columns : 1 + 5 * static_cast<int64_t>(p.G);
  int64_t used = 0;
  for (int k = 0; k < L; ++k) {
    // A rule without a table keeps offset -1 and takes no space.
    if (km.rule(k) == nullptr) continue;
    p.offset[k] = used;
    used += columns * p.stride;
    if (!km.cond.empty()) p.cond[k] = km.cond[k];
  }
  p.store.assign(static_cast<size_t>(used), 0.0);
  for (int k = 0; k < L; ++k) {
    const double* tab = km.rule(k);
    if (tab == nullptr) continue;
    for (int64_t c = 0; c < columns; ++c)
      std::copy(tab + c * n, tab + (c + 1) * n, p.store.begin() + p.offset[k] + c * p.stride);
  }
  p.curve.assign(static_cast<size_t>(p.stride), 0);
  for (int s = 0; s < n; ++s) p.curve[s] = km.curve[s];
  // Filled backwards, each subject taking its neighbour's end while the curve is the same: curves
  // 0, 0, 1 give 2, 2, 3. Padding entries hold the stride.
  p.run_end.assign(static_cast<size_t>(p.stride), static_cast<int32_t>(p.stride));
  for (int s = n - 1; s >= 0; --s)
    p.run_end[s] = (s + 1 < n && p.curve[s + 1] == p.curve[s]) ? p.run_end[s + 1] : s + 1;
  return p;
}

}  // namespace korvat
