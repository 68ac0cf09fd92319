/*
 * Turns a hierarchy and its column-major data into flat per-rule arrays, and chooses the kernel
 * build that reads them. make_outcome_plan() turns rule options into masks and pads the columns,
 * so a vector load may run past the last subject. The kernel source is included once per vector
 * width, each time in its own namespace, and the wider builds are offered only after a processor
 * check. outcome_kernels() returns the build chosen by select_outcome_kernels(), or else the
 * widest supported one.
 */
#include "outcome_pass.h"

#include "km_influence_pass.h"
#include "km_pass.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace korvat {

namespace {

// Appends the slot arrays of one recurrent rule; returns their number: the
// largest count of events, at most kRecurrentSlots.
int fill_recurrent_slots(const PassRule& q, int n, int64_t stride, std::vector<double>& slots) {
  int m = 0;
  for (int s = 0; s < n; ++s) {
    const int c = static_cast<int>(q.count[s]);
    m = c > m ? c : m;
  }
  m = m < kRecurrentSlots ? m : kRecurrentSlots;
  const size_t base = slots.size();
  // Slots a subject does not fill stay NaN: with counts 1 and 3 and a cap of at least 3, m is 3
  // and the first subject's last two slots are NaN. Events past the cap are left out here and
  // remain only in q.times.
  slots.resize(base + static_cast<size_t>(m) * static_cast<size_t>(stride),
               std::numeric_limits<double>::quiet_NaN());
  for (int s = 0; s < n; ++s) {
    const double* t = q.times + static_cast<int64_t>(q.first[s]);
    const int c = static_cast<int>(q.count[s]);
    for (int j = 0; j < c && j < m; ++j) slots[base + static_cast<size_t>(j) * stride + s] = t[j];
  }
  return m;
}

}  // namespace

// The plan keeps the addresses of h and values, and its rules point into values, so both must
// outlive it.
OutcomePlan make_outcome_plan(const Hierarchy& h, const double* values, int n) {
  OutcomePlan p;
  p.n = n;
  p.L = static_cast<int>(h.size());
  p.stride = static_cast<int64_t>(n) + kOutcomePad;
  p.hierarchy = &h;
  p.data = values;
  const size_t total = static_cast<size_t>(p.L) * static_cast<size_t>(p.stride);
  // Padding lanes are never counted; NaN and zero masks keep them inert.
  p.values.assign(total, std::numeric_limits<double>::quiet_NaN());
  p.event.assign(total, 0);
  p.elig.assign(total, 0);
  bool windowed = false;
  for (const ComparisonRule& r : h) windowed = windowed || r.form != kFormClassic;
  if (windowed) p.fu.assign(total, std::numeric_limits<double>::quiet_NaN());
  for (int k = 0; k < p.L; ++k) {
    const ComparisonRule& r = h[k];
    PassRule q;
    q.numeric = r.kind == kKindNumeric;
    q.has_elig = r.elig >= 0;
    q.flip = !(r.sign > 0);
    q.sign = r.sign;
    q.thr = r.thr;
    q.neg_thr = -r.thr;
    q.tolerant = r.thr > 0;
    q.tol_scale = q.numeric ? kThresholdTolerance * std::fabs(r.sign) : kThresholdTolerance;
    // Masks are -1 (all bits set) or 0, so they combine bitwise with lane comparisons.
    q.incl_mask = r.incl != 0 ? -1 : 0;
    q.ctie_mask = (r.ctie != 0 && r.thr == 0.0) ? -1 : 0;
    // na_rule 1 sets missing_wins, any other nonzero value sets present_wins, and 0 sets neither.
    q.missing_wins = r.na_rule == 1 ? -1 : 0;
    q.present_wins = (r.na_rule != 0 && r.na_rule != 1) ? -1 : 0;
    q.form = r.form;
    q.tiebreak = r.form == kFormRecurrent ? r.tiebreak : kTiebreakNone;
    q.fu_col = r.form == kFormClassic ? nullptr : values + static_cast<int64_t>(r.fu) * n;
    q.first = r.form == kFormRecurrent ? values + static_cast<int64_t>(r.col) * n : nullptr;
    q.count = r.form == kFormRecurrent ? values + static_cast<int64_t>(r.col2) * n : nullptr;
    q.times = r.times;
    q.n_slots = 0;
    q.slot_offset = 0;
    if (r.form == kFormRecurrent) {
      q.numeric = 0;
      // Taken before the fill appends to the store. It is an offset, not a pointer, because a
      // later recurrent rule may reallocate the store.
      q.slot_offset = static_cast<int64_t>(p.slots.size());
      q.n_slots = fill_recurrent_slots(q, n, p.stride, p.slots);
    }
    p.rules.push_back(q);
    const int64_t off = static_cast<int64_t>(k) * p.stride;
    // A recurrent rule compares counts, held in col2; its col holds each subject's starting index
    // into times.
    const double* x = values + static_cast<int64_t>(r.form == kFormRecurrent ? r.col2 : r.col) * n;
    std::memcpy(p.values.data() + off, x, sizeof(double) * static_cast<size_t>(n));
    if (q.form != kFormClassic)
      std::memcpy(p.fu.data() + off, q.fu_col, sizeof(double) * static_cast<size_t>(n));
    if (!q.numeric && q.form != kFormRecurrent) {
      const double* d = values + static_cast<int64_t>(r.col2) * n;
      // A NaN indicator fails the comparison and counts as no event.
      for (int s = 0; s < n; ++s) p.event[off + s] = d[s] > 0.5 ? -1 : 0;
    }
    if (q.has_elig) {
      const double* e = values + static_cast<int64_t>(r.elig) * n;
      // Missing and zero both mean ineligible. Without an eligibility column the mask stays 0 for
      // everyone, so has_elig has to be consulted first.
      for (int s = 0; s < n; ++s) p.elig[off + s] = (std::isnan(e[s]) || e[s] == 0.0) ? 0 : -1;
    }
  }
  return p;
}

#define KV_NS kernels_default
#define KV_BYTES 16
#define KV_TARGET
#if defined(__x86_64__) || defined(__i386__)
#define KV_NAME "sse2"
#else
#define KV_NAME "portable"
#endif
#include "outcome_kernel.inc"
#undef KV_NS
#undef KV_BYTES
#undef KV_TARGET
#undef KV_NAME

// Wider builds where the compiler can target them from a portable build.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KORVAT_WIDE_KERNELS 1

#define KV_NS kernels_avx2
#define KV_BYTES 32
// The target attribute lets these functions use AVX2 while the rest of the file keeps the baseline
// instruction set.
#define KV_TARGET __attribute__((target("avx2,fma")))
#define KV_NAME "avx2"
#include "outcome_kernel.inc"
#undef KV_NS
#undef KV_BYTES
#undef KV_TARGET
#undef KV_NAME

#define KV_NS kernels_avx512
#define KV_BYTES 64
#define KV_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma")))
#define KV_NAME "avx512"
#include "outcome_kernel.inc"
#undef KV_NS
#undef KV_BYTES
#undef KV_TARGET
#undef KV_NAME
#endif

namespace {

// Ordered from narrowest to widest; automatic_choice() relies on this by taking the last entry.
std::vector<const OutcomeKernels*> supported_kernels() {
  std::vector<const OutcomeKernels*> k;
  k.push_back(&kernels_default::table);
#ifdef KORVAT_WIDE_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    k.push_back(&kernels_avx2::table);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      k.push_back(&kernels_avx512::table);
  }
#endif
  return k;
}

const OutcomeKernels* automatic_choice() {
  // A function-local static, so the processor is probed once, on first use.
  static const OutcomeKernels* best = supported_kernels().back();
  return best;
}

// Changed only on R's thread, between calls, by select_outcome_kernels().
const OutcomeKernels* selected = nullptr;

}  // namespace

const OutcomeKernels& outcome_kernels() {
  return selected ? *selected : *automatic_choice();
}

std::vector<const char*> outcome_kernel_names() {
  std::vector<const char*> names(1, walk_kernels.name);
  for (const OutcomeKernels* k : supported_kernels()) names.push_back(k->name);
  return names;
}

// An unknown or unsupported name returns false and leaves the current choice in place.
bool select_outcome_kernels(const char* name) {
  if (std::strcmp(name, "auto") == 0) {
    selected = nullptr;
    return true;
  }
  std::vector<const OutcomeKernels*> all = supported_kernels();
  all.push_back(&walk_kernels);
  for (const OutcomeKernels* k : all) {
    if (std::strcmp(name, k->name) == 0) {
      selected = k;
      return true;
    }
  }
  return false;
}

}  // namespace korvat
