// The one named argument list of a routine that runs a sum over a pair set:
// list(rules, data, curve, <the pair set's own elements>, blocks, block_from,
// block_to, threads, records). A whole run is the plan's full range
// (block_from 0, block_to -1); Kaplan-Meier scoring is a non-empty curve
// (one curve number per row of data: the rules that ask for it are scored
// from its curves), Gehan's rule an empty one (a rule that asks for
// Kaplan-Meier scoring is then refused for want of curves, never scored by
// Gehan's rule in its place). Its R wrapper, with these names as arguments and their defaults, is written by
// tools/gen-registry.R from the declaration's "registry: args" line.
#ifndef KORVAT_ROUTINE_ARGS_H
#define KORVAT_ROUTINE_ARGS_H

#include <Rcpp.h>

#include <cstring>

#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "read_hierarchy.h"

namespace korvat {

class RoutineArgs {
 public:
  explicit RoutineArgs(const Rcpp::List& args) : args_(args) {}

  // An element that is NULL counts as absent (the R wrappers pass every
  // argument, NULL where none is given).
  bool has(const char* name) const {
    const R_xlen_t k = find(name);
    return k >= 0 && !Rf_isNull(VECTOR_ELT(args_, k));
  }

  // The element `name`, converted as a routine's parameter of that type is
  // (Rcpp's conversion and messages); stops when it is missing.
  template <class T>
  T get(const char* name) const {
    const R_xlen_t k = find(name);
    if (k < 0 || Rf_isNull(VECTOR_ELT(args_, k)))
      Rcpp::stop("args must have an element \"%s\"", name);
    return Rcpp::as<T>(VECTOR_ELT(args_, k));
  }

  // The same, or `fallback` when the list has no such element.
  template <class T>
  T get(const char* name, const T& fallback) const {
    return has(name) ? get<T>(name) : fallback;
  }

 private:
  R_xlen_t find(const char* name) const {
    SEXP names = Rf_getAttrib(args_, R_NamesSymbol);
    if (Rf_isNull(names)) return -1;
    for (R_xlen_t k = 0; k < Rf_xlength(names); ++k)
      if (std::strcmp(R_CHAR(STRING_ELT(names, k)), name) == 0) return k;
    return -1;
  }

  Rcpp::List args_;
};

// The range of a whole run: block_from 0 and block_to -1 (any other range,
// a missing block number too, is checked against the plan).
inline bool whole_run(int block_from, int block_to) { return block_from == 0 && block_to == -1; }

// What every sum over all pairs reads from its list, in order: the rules and
// data, the scoring, the range of the plan's blocks and whether to return
// the blocks' records; the rules read and scored, and the range's blocks.
class AllPairsSum {
 public:
  explicit AllPairsSum(const Rcpp::List& args)
      : a_(args),
        hierarchy_(a_.get<Rcpp::List>("rules")),
        data_(a_.get<Rcpp::NumericMatrix>("data")),
        curve_(a_.get<Rcpp::IntegerVector>("curve", Rcpp::IntegerVector())),
        blocks_(a_.get<int>("blocks")),
        threads_(a_.get<int>("threads")),
        from_(a_.get<int>("block_from", 0)),
        to_(a_.get<int>("block_to", -1)),
        records_(a_.get<bool>("records", false)),
        rules_(read_rules(hierarchy_, data_, true)),
        scoring_(rules_, data_.begin(), data_.nrow(), curve_.begin(), curve_.size()),
        set_(whole_run(from_, to_) ? all_pair_blocks(scoring_.n(), blocks_, threads_)
                                   : all_pair_blocks(scoring_.n(), blocks_, threads_, from_, to_)) {}
  AllPairsSum(const AllPairsSum&) = delete;
  AllPairsSum& operator=(const AllPairsSum&) = delete;

  const RoutineArgs& args() const { return a_; }
  const Scoring& scoring() const { return scoring_; }
  const BlockSet& set() const { return set_; }
  bool records() const { return records_; }

 private:
  RoutineArgs a_;
  Rcpp::List hierarchy_;
  Rcpp::NumericMatrix data_;
  Rcpp::IntegerVector curve_;
  int blocks_, threads_, from_, to_;
  bool records_;
  Rules rules_;
  Scoring scoring_;
  BlockSet set_;
};

}  // namespace korvat

#endif
