// The scoring of a scan's pairs, built once per call on R's thread: the rules
// read and checked against the data, the branch-free pass over them and, when
// a rule scores the pairs censoring leaves open by Kaplan-Meier, the curves'
// tables laid out for the same pass. Every scan of the driver takes its
// scoring from here, so a rule type or a scoring added to the pass reaches
// counts, totals, cross sums and the two-group sums at once.
#ifndef KORVAT_SCAN_SCORING_H
#define KORVAT_SCAN_SCORING_H

#include <cstdint>

#include "../rules/hierarchy.h"
#include "../kernels/km_pass.h"
#include "../km/km_tables.h"
#include "../kernels/outcome_pass.h"
#include "../rules/rule_checks.h"
#include "gathers.h"

namespace korvat {

class Scoring {
 public:
  // Gehan scoring of every rule, whatever the rules' Kaplan-Meier flags say
  // (the routines that predate Kaplan-Meier scoring keep their results).
  // `data` is the column-major n x columns matrix the rules were checked
  // against; it must outlive the scoring.
  Scoring(const Rules& rules, const double* data, int n);
  // Kaplan-Meier scoring for the rules whose flag is set, with one curve per
  // value of `curve` (0-based curve numbers, curve_len of them, one per row of
  // data; not read, and may be empty, when no rule asks for Kaplan-Meier
  // scoring). `weight` (one per row, or null for 1 each) are the curves' case
  // weights: a bootstrap resample's multiplicities give the resample's curves.
  Scoring(const Rules& rules, const double* data, int n, const int* curve, int64_t curve_len,
          const double* weight = nullptr);
  Scoring(const Scoring&) = delete;
  Scoring& operator=(const Scoring&) = delete;

  const Hierarchy& hierarchy() const { return h_; }
  int n() const { return n_; }
  int levels() const { return static_cast<int>(h_.size()); }
  bool km() const { return km_; }
  const KmTables& tables() const { return tables_; }
  // What the gathers read: the pass, and the Kaplan-Meier plan or null.
  PairScoring pairs() const {
    return PairScoring{km_ ? &kernels_for(tables_) : &outcome_kernels(), &pass_,
                       km_ ? &km_pass_ : nullptr};
  }

 private:
  Hierarchy h_;
  int n_;
  bool km_ = false;
  KmTables tables_;
  OutcomePlan pass_;
  KmPlan km_pass_;
};

}  // namespace korvat

#endif
