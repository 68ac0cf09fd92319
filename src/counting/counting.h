// Counting the pair outcomes instead of visiting the pairs.
//
// For the rules whose comparison depends only on the two subjects' own values
// (numeric rules, and times to event with Gehan scoring, in their classic
// form), one subject's wins, losses and ties against a set of others are
// counts of those others whose values fall in ranges set by the subject's own
// values. Per rule the others are split into classes (not eligible, value
// missing, and for a time to event: event observed or censored) and sorted by
// value within each class; against a fixed subject a, the comparator is
// monotone in the other's value within a class, so each class splits into at
// most three runs (a wins, tie, a loses), found by searching with the
// comparator itself (ComparisonRule::compare on the two values: exact by
// construction, rounding tolerance of positive thresholds included). A pair
// still tied at the first k - 1 rules and decided at rule k is then a point in
// a box of positions (one range per earlier rule, a run at rule k): offline
// dominance counting answers every subject's boxes at once (the first three
// rules in counting.cpp, further ones by dominance.h).
//
// Plain C++ over raw arrays: no R, and one thread (the sums are exact
// integers, so a split between threads or processes could only reorder them).
#ifndef KORVAT_COUNTING_H
#define KORVAT_COUNTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {
namespace counting {

// Whether every rule is one the counting covers; if not, `why` names the
// first rule that is not (1-based) and what it is.
bool covers(const Hierarchy& h, const std::vector<int>& km_flags, std::string* why);

// The pairs across two groups, per stratum: the shape of the two-group scan.
struct CrossCounts {
  std::vector<double> wins, losses;  // n x L, column-major; NaN outside the comparison
  std::vector<double> ties;          // n; NaN outside
  // n x L: the pairs tied at the rules before rule k and tied at k with both
  // subjects eligible and an outcome missing or censoring hiding the order
  // (the uninformative part of what rule k leaves undecided)
  std::vector<double> unknown;
  // instead of `unknown` when the caller asks for its totals only: S x L,
  // column-major, its sums over each stratum's group-1 rows (strata in the
  // order of their codes), what the split of the undecided pairs needs
  std::vector<double> strata_unknown;
  double uninf = 0.0;     // pairs censoring left open, weighted by both subjects
  double cens_tie = 0.0;  // those of them tied after every rule
  double n_pairs = 0.0;   // pairs across the groups, unweighted
};

// side[i]: 1 or 2 for the two groups, anything else leaves row i out;
// stratum[i]: integer code (null: one stratum); weight[i] >= 0 finite (null:
// every subject weighs 1). Each pair counts with the other subject's weight
// (uninf and cens_tie: the product of both). query (null: every row) marks
// the rows whose sums are wanted: they meet all the others of their stratum
// as points, the other rows stay NaN, and uninf and cens_tie sum over the
// marked rows of group 1 only; n_pairs counts every stratum met whole. A
// subject's sums do not depend on which other rows are marked, so slices of
// the rows put together give the unsliced counts to the bit. With
// unknown_rows false, strata_unknown replaces unknown (n x L doubles fewer).
CrossCounts count_cross(const Hierarchy& h, const double* data, int n, const int32_t* side,
                        const int32_t* stratum, const double* weight,
                        const char* query = nullptr, bool unknown_rows = true);

// Every pair of subjects of the same stratum once, unweighted.
struct AllPairCounts {
  std::vector<double> w;         // n: wins minus losses
  std::vector<double> ties;      // n: tied pairs (after every rule)
  std::vector<double> levels;    // L + 1: pairs decided at each rule, then ties
  double uninf = 0.0, cens_tie = 0.0, tied = 0.0;
  // the sums over subjects behind tied, uninf and cens_tie, each pair met
  // from both ends: whole numbers a slice of the rows adds up before halving
  double tied2 = 0.0, uninf2 = 0.0, cens_tie2 = 0.0;
};

// query (null: every row) as for count_cross: w and ties of the unmarked
// rows stay 0, and levels sum the marked rows' wins only.
AllPairCounts count_all_pairs(const Hierarchy& h, const double* data, int n,
                              const int32_t* stratum, const char* query = nullptr);

// Every subject of A (rows of data) against the subjects of B, in A's
// order: wins and losses at each rule, ties after the last. B may overlap A;
// the pair of a subject with itself is left out.
struct AgainstCounts {
  std::vector<double> won, lost;  // |A| x L, column-major
  std::vector<double> tied;       // |A|
};
AgainstCounts count_against(const Hierarchy& h, const double* data, int n,
                            const std::vector<int32_t>& A, const std::vector<int32_t>& B);

}  // namespace counting
}  // namespace korvat

#endif
