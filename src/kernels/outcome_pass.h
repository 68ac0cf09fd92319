// The branch-free outcome pass shared by the all-pairs scans.
//
// The hierarchy walk of decide_pair() stops at the first decisive rule; on
// real cohorts the outcomes of neighbouring pairs are close to random, so its
// branches are mispredicted most of the time. The pass below instead copies
// each rule's columns into contiguous per-subject arrays (values, event and
// eligibility masks), evaluates every rule for a run of second subjects with
// vector compares and masks, and combines the levels with selects. The same
// body is compiled for several instruction sets and one is picked at run time.
//
// Every routine here reproduces decide_pair() exactly: outcome, level index
// and uninformative flag of every pair.
#ifndef KORVAT_OUTCOME_PASS_H
#define KORVAT_OUTCOME_PASS_H

#include <cstdint>
#include <vector>

#include "../schema/schema.h"
#include "../rules/hierarchy.h"

namespace korvat {

// Lanes of the widest vector build; per-subject arrays are padded by this
// much so that the last vector of a row may read and write past n.
const int kOutcomePad = limits::kOutcomePad;

// One rule, with its constants prepared for the vector compares.
struct PassRule {
  int32_t numeric;    // 1 numeric, 0 time to event
  int32_t has_elig;   // the rule reads an eligibility column
  int32_t flip;       // time to event: a sign of 0, NaN or below reverses
  int32_t tolerant;   // thr > 0: differences within rounding of thr equal it
  double sign, thr, neg_thr;
  double tol_scale;       // tolerance per unit of |x_a| + |x_b| (tolerant rules)
  int64_t incl_mask;      // -1 when a difference equal to thr decides (tolerant rules)
  int64_t ctie_mask;      // -1 when a censored time equal to an event time decides
  int64_t missing_wins;   // -1 when na_rule is 1
  int64_t present_wins;   // -1 when na_rule is neither 0 nor 1
  int32_t form;           // kFormClassic, kFormSharedTime or kFormRecurrent
  // Recurrent events: the subjects' columns as given and the event times
  // (window_rules.h), and the number of each subject's first times copied to
  // slots (see OutcomePlan::slots)
  const double *fu_col, *first, *count, *times;
  int32_t n_slots;
  int64_t slot_offset;
  int32_t tiebreak;       // recurrent rules: how equal counts are broken (window_rules.h)
};

// Recurrent rules keep each subject's first kRecurrentSlots event times in
// slot arrays, so that counting a run of second subjects' events is a few
// vector compares; subjects with more events are counted by binary search.
const int kRecurrentSlots = 8;

// Per-subject arrays, each of n + kOutcomePad entries per rule.
struct OutcomePlan {
  int n;
  int L;
  int64_t stride;                // n + kOutcomePad
  std::vector<PassRule> rules;
  std::vector<double> values;    // rule k at k * stride: compared value or time, NaN = missing
  std::vector<int64_t> event;    // rule k at k * stride: -1 event observed (time to event)
  std::vector<int64_t> elig;     // rule k at k * stride: -1 eligible (only rules with a column)
  std::vector<double> fu;        // rule k at k * stride: follow-up of a shared-window rule
                                 // (empty without such a rule); values then holds, for a
                                 // recurrent rule, the number of events
  std::vector<double> slots;     // recurrent rule k: n_slots arrays of stride entries from
                                 // slot_offset, slot j holding each subject's (j+1)-th time
                                 // (NaN past its last)
  const Hierarchy* hierarchy;    // the rules and data as given, for the rule walk
  const double* data;
};

// Built on R's thread before any parallel region; keeps the addresses of h
// and values, which must outlive it.
OutcomePlan make_outcome_plan(const Hierarchy& h, const double* values, int n);

// Integer counters of one block of rows.
struct PassCounts {
  int64_t* levels;  // L + 1: decided at level index k; last entry overall ties
  int64_t uninf;
  int64_t cens_tie;
};

// The pairs across two groups: each listed row subject against a contiguous
// range of column subjects (the other group of its stratum), every pair once.
// Row side: a table indexed by subject, (2L + 3) columns `row_col` (>= n +
// kOutcomePad) apart: per level k the weight the subject won (column k) and
// lost (L + k), then ties (2L), pairs censoring left open (2L + 1) and those
// of them tied after every level (2L + 2), each pair counted with its column
// subject's weight. Column side: a table indexed by position among the column
// subjects (column subject lo[i] + j of row i at cstart[i] + j), (2L + 1)
// columns `col_col` apart, the same first three kinds, each pair counted with
// its row subject's weight. A pair's weight is 1 when every subject weighs 1,
// so the sums are then exact counts.
struct CrossLevelTask {
  const double* weight;    // per subject, zero in the padding
  const int32_t* row;      // row subjects
  const int32_t* lo;       // first column subject of each row
  const int32_t* hi;       // one past its last
  const int64_t* cstart;   // position of lo[i] in the column table
  int64_t row_col;
  int64_t col_col;         // >= column subjects + kOutcomePad
};

struct KmPlan;  // km_pass.h
struct KmInfluenceTask;   // km_influence_pass.h
struct KmInfluenceBlock;

// Sums of the all-pairs level counts with Kaplan-Meier scoring.
struct KmPassCounts {
  double* levels;  // L + 1: weight decided at level index k; last entry the ties
  double uninf;    // weight left open by censoring
  double cens_tie;  // of it, tied after the last level
};

// The kernels of one instruction set. Rows r0 .. r1 - 1 are first subjects;
// every pair (a, b), a < b < n, of those rows is scanned in pair order.
struct OutcomeKernels {
  const char* name;
  // Level counts; when codes is not null it also writes each pair's code at
  // its pair index (codes is the start of the whole store).
  void (*counts_rows)(const OutcomePlan& p, int r0, int r1, PassCounts& c, uint8_t* codes);
  // Adds each pair's outcome to w (wins minus losses) and its ties to ties,
  // both indexed by subject with room for n + kOutcomePad entries; adds the
  // number of tied pairs to *tied.
  void (*totals_rows)(const OutcomePlan& p, int r0, int r1, double* w, double* ties,
                      double* tied);
  // Pairs of subjects in different groups only (group as doubles, padded):
  // cross holds wins, losses, ties per subject in three columns `col` apart
  // (col >= n + kOutcomePad); lev is the (L + 1) x 3 column-major table of
  // decisions per level in favour of and against the group-1 member, and ties.
  void (*cross_rows)(const OutcomePlan& p, const double* group, int r0, int r1, double* cross,
                     int64_t col, double* lev);
  // Outcome (+1, -1, 0) and level index of the pairs (a, b0), ..., (a, b0 + cnt - 1)
  // with a first, b0 + cnt <= n, cnt <= kOutcomeRun; the run must not contain a
  // but may lie before it.
  void (*decide_run)(const OutcomePlan& p, int a, int b0, int cnt, int8_t* outcome,
                     int32_t* level);
  // The pairs of the listed rows i0 .. i1 - 1 of t: rows gets the row
  // subjects' sums (each row is written by one call only), cols accumulates
  // the column subjects' sums.
  void (*cross_level_rows)(const OutcomePlan& p, const CrossLevelTask& t, int i0, int i1,
                           double* rows, double* cols);
  // Outcomes of the same run as decide_run, as doubles +1, -1, 0 with a
  // first; whole vectors are stored, so `value` has room for cnt +
  // kOutcomePad entries (those beyond cnt are zero).
  void (*outcome_values)(const OutcomePlan& p, int a, int b0, int cnt, double* value);
  // The scans of cross levels, counts, totals and cross sums with Kaplan-Meier scoring
  // (km_pass.h): fractional weights where the counts above are whole.
  void (*km_cross_level_rows)(const OutcomePlan& p, const KmPlan& k, const CrossLevelTask& t,
                              int i0, int i1, double* rows, double* cols);
  void (*km_counts_rows)(const OutcomePlan& p, const KmPlan& k, int r0, int r1, KmPassCounts& c);
  void (*km_totals_rows)(const OutcomePlan& p, const KmPlan& k, int r0, int r1, double* w,
                         double* ties, double* tied);
  // cross_rows with Kaplan-Meier scoring (group padded with NaN).
  void (*km_cross_rows)(const OutcomePlan& p, const KmPlan& k, const double* group, int r0,
                        int r1, double* cross, int64_t col, double* lev);
  // Each pair's Kaplan-Meier weights of row a against b0 .. b0 + cnt - 1, all
  // after a: won, lost and tied after the last level (win[b - b0], ...).
  void (*km_pair_weights)(const OutcomePlan& p, const KmPlan& k, int a, int b0, int cnt,
                          double* win, double* loss, double* tie);
  // The Kaplan-Meier influence scan of the rows r0 .. r1 - 1 (km_influence_pass.h);
  // null in the walk, whose caller then runs the pair walk of km_influence_scan.cpp.
  void (*km_influence_rows)(const OutcomePlan& p, const KmPlan& k, const KmInfluenceTask& t,
                            int r0, int r1, KmInfluenceBlock& out);
};

// Largest run of decide_run.
const int kOutcomeRun = 512;

// The kernels in use: the widest build this processor supports, chosen once.
const OutcomeKernels& outcome_kernels();

// The rule walk of decide_pair() behind the same interface: the reference.
extern const OutcomeKernels walk_kernels;

// Names of the builds this processor can run: the rule walk, then the vector
// builds, narrowest first.
std::vector<const char*> outcome_kernel_names();

// Selects a build by name for later calls ("auto" restores the run-time
// choice, the widest vector build); returns false when the name is unknown or the processor lacks it.
bool select_outcome_kernels(const char* name);

}  // namespace korvat

#endif
