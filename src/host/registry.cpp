// Registered .Call wrappers and the routine table.
//
// Each wrapper has the standard Rcpp form: a random-number scope, typed
// conversion of every argument (the covariate matrix first), and
// BEGIN_RCPP/END_RCPP so that any C++ exception reaches R as an error
// condition carrying its message. No routine is found by dynamic lookup.
#include <RcppEigen.h>
#include <R_ext/Rdynload.h>

#include "call_frame.h"

// The plainest case of the path the wrappers below follow: .Call hands over SEXPs, the routine
// works on typed values, and its return value becomes a SEXP again. With no argument to convert
// only the way back is left, and the int reaches R as an integer vector of length one.
RcppExport SEXP _korvat_cpp_openmp_threads() {
// Opens a try block that END_RCPP closes, so the two macros belong together in one function and
// whatever can throw has to stand between them.
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // The order of these two locals matters. Destructors run in reverse, so the scope writes R's
    // random seed back while rcpp_result_gen still protects the result. Writing the seed
    // allocates, and the garbage collector could otherwise free the result at that point.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Rcpp::wrap builds a new R object here, and assigning it to the RObject protects it at once.
    rcpp_result_gen = Rcpp::wrap(cpp_openmp_threads());
    // The SEXP to return is taken from the RObject before the locals are destroyed, so the caller
    // gets the object although its protection ends with this function.
    return rcpp_result_gen;
// The catch clauses run after the C++ objects inside the try block have been destroyed. Only then
// is the R error raised, which leaves by a long jump and would skip any destructor still waiting.
END_RCPP
}

// The SEXP suffix keeps the raw arguments apart from the typed ones, which take the names used in
// the declaration.
RcppExport SEXP _korvat_cpp_score_segment(SEXP hierarchySEXP, SEXP dataSEXP, SEXP iSEXP, SEXP jSEXP, SEXP selSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // An input_parameter of a by-value type stores just the SEXP. The conversion to Rcpp::List
    // runs when the object is passed to the routine below, so these lines cannot fail themselves
    // and a bad argument throws from the call.
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    // A double matrix is used in place, without a copy, so a routine writing to it would change
    // R's own object. An integer matrix is coerced into a new double one, and a value without two
    // dimensions throws.
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    // An integer vector is likewise used in place, while a double vector such as c(1, 2) is
    // coerced into a fresh integer one. Fractions are cut off on the way: 2.7 arrives as 2.
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type sel(selSEXP);
    // C++ leaves open in which order the arguments of a call are evaluated, and the conversions
    // happen there. When two arguments are bad, either one may be the one reported, so nothing
    // should depend on which comes first.
    rcpp_result_gen = Rcpp::wrap(cpp_score_segment(hierarchy, data, i, j, sel));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_all_pairs(SEXP nSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Conversion to int wants exactly one element: NULL or a vector of two throws. A double is
    // truncated, so 5.9 becomes 5, and NA becomes NA_INTEGER, the smallest int, which reaches the
    // routine as a large negative number.
    Rcpp::traits::input_parameter< int >::type n(nSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_all_pairs(n));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_index_to_pair(SEXP indexSEXP, SEXP nSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Doubles let an index go past the largest int, 2147483647. With n = 65537 there are 65537 *
    // 65536 / 2 = 2147516416 pairs, already too many for an integer vector, while a double holds
    // such whole numbers exactly.
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type index(indexSEXP);
    Rcpp::traits::input_parameter< int >::type n(nSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_index_to_pair(index, n));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_btd_eval(SEXP XSEXP, SEXP iSEXP, SEXP jSEXP, SEXP WSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP need_hessianSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The Map is a view on R's own matrix memory, with no copy however large X is. Since nothing
    // can be coerced in a view, an integer matrix throws here, although the NumericMatrix
    // parameters of other wrappers would accept it. The view stays valid because .Call keeps its
    // arguments alive during the call.
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type W(WSEXP);
    // Unlike the mapped X, an Eigen::VectorXd is a copy with its own memory, so changes the
    // routine makes to beta do not show in R's vector.
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    // A logical NA turns into true, because its integer code is not zero. A caller that can meet
    // NA has to settle it in R; the wrapper raises no error for it.
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type need_hessian(need_hessianSEXP);
    // Arguments are matched by position alone. The vectors i, j and W share one type, so
    // exchanging two of them here would still compile and would hand the routine the wrong
    // vectors.
    rcpp_result_gen = Rcpp::wrap(cpp_btd_eval(X, i, j, W, beta, log_delta, use_delta, need_hessian));
    return rcpp_result_gen;
END_RCPP
}

// Here use_delta comes before the starting values, while cpp_btd_eval takes it after log_delta.
// The R caller has to follow this order, since .Call does not match arguments by name.
RcppExport SEXP _korvat_cpp_fit_btd(SEXP XSEXP, SEXP iSEXP, SEXP jSEXP, SEXP WSEXP, SEXP use_deltaSEXP, SEXP beta_startSEXP, SEXP log_delta_startSEXP, SEXP max_iterSEXP, SEXP tolSEXP, SEXP lambda_startSEXP, SEXP verboseSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type W(WSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    // The starting vector is copied, so a routine that overwrites it step by step leaves R's
    // beta_start as it was and the same start can be used again.
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta_start(beta_startSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta_start(log_delta_startSEXP);
    // A plain R number such as 100 is a double and is accepted here: it is coerced to the int 100.
    // It does not have to be written as 100L.
    Rcpp::traits::input_parameter< int >::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter< double >::type tol(tolSEXP);
    Rcpp::traits::input_parameter< double >::type lambda_start(lambda_startSEXP);
    Rcpp::traits::input_parameter< bool >::type verbose(verboseSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_fit_btd(X, i, j, W, use_delta, beta_start, log_delta_start, max_iter, tol, lambda_start, verbose));
    return rcpp_result_gen;
END_RCPP
}

// The wrapper keeps nothing from an earlier cpp_fit_btd call. The data and the parameter values
// come in afresh with each call, and whether they belong together is up to the R caller.
RcppExport SEXP _korvat_cpp_vcov_btd(SEXP XSEXP, SEXP iSEXP, SEXP jSEXP, SEXP WSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type W(WSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    // The neighbours log_delta and use_delta are a double and a bool, which C++ converts into each
    // other without complaint. Exchanging them would compile, with a log_delta of 0.3 arriving as
    // true.
    rcpp_result_gen = Rcpp::wrap(cpp_vcov_btd(X, i, j, W, beta, log_delta, use_delta));
    return rcpp_result_gen;
END_RCPP
}

// The routine returns an Rcpp::NumericMatrix, which already is an R object. Wrapping it passes
// that same object on, so the numbers are not copied a second time.
RcppExport SEXP _korvat_cpp_cross_sums(SEXP iSEXP, SEXP jSEXP, SEXP WSEXP, SEXP groupSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type W(WSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_cross_sums(i, j, W, group));
    return rcpp_result_gen;
END_RCPP
}

// Both blocks and threads are plain ints, so exchanging them goes unnoticed by the compiler. They
// are not alike: in ScanPlan blocks decides where the rows are cut, while threads enters only the
// team size.
RcppExport SEXP _korvat_cpp_stream_counts(SEXP hierarchySEXP, SEXP dataSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_stream_counts(hierarchy, data, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// No sizes are compared at this level. An X whose row count differs from that of data passes
// through unchanged, so such a test has to be made in the routine or before the call.
RcppExport SEXP _korvat_cpp_stream_fit(SEXP XSEXP, SEXP hierarchySEXP, SEXP dataSEXP, SEXP use_deltaSEXP, SEXP beta_startSEXP, SEXP log_delta_startSEXP, SEXP max_iterSEXP, SEXP tolSEXP, SEXP lambda_startSEXP, SEXP verboseSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta_start(beta_startSEXP);
    // A double parameter also needs exactly one element. NA is not refused: it arrives as a NaN
    // and spreads through the arithmetic it enters.
    Rcpp::traits::input_parameter< double >::type log_delta_start(log_delta_startSEXP);
    Rcpp::traits::input_parameter< int >::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter< double >::type tol(tolSEXP);
    Rcpp::traits::input_parameter< double >::type lambda_start(lambda_startSEXP);
    Rcpp::traits::input_parameter< bool >::type verbose(verboseSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_stream_fit(X, hierarchy, data, use_delta, beta_start, log_delta_start, max_iter, tol, lambda_start, verbose, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Three ints close the list in the order blocks, threads, tile. A new int added among them would
// shift the meaning of those after it, so the declaration, this call and the R caller have to
// change together.
RcppExport SEXP _korvat_cpp_stream_vcov(SEXP XSEXP, SEXP hierarchySEXP, SEXP dataSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP blocksSEXP, SEXP threadsSEXP, SEXP tileSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    Rcpp::traits::input_parameter< int >::type tile(tileSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_stream_vcov(X, hierarchy, data, beta, log_delta, use_delta, blocks, threads, tile));
    return rcpp_result_gen;
END_RCPP
}

// The integer vector group sits between data and the two scan settings. It is handed over as it
// is, with neither its length nor its values checked in the wrapper.
RcppExport SEXP _korvat_cpp_stream_cross(SEXP hierarchySEXP, SEXP dataSEXP, SEXP groupSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_stream_cross(hierarchy, data, group, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_stream_calib(SEXP hierarchySEXP, SEXP dataSEXP, SEXP etaSEXP, SEXP deltaSEXP, SEXP nbinsSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    // As an Rcpp::NumericVector, eta is a view on R's double vector, whereas the Eigen::VectorXd
    // parameters are copies. A routine that wants to alter it needs a clone first, or R's vector
    // changes as well.
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type eta(etaSEXP);
    Rcpp::traits::input_parameter< double >::type delta(deltaSEXP);
    // Zero and negative values convert without an error, so a lower bound on nbins has to be
    // enforced outside the wrapper.
    Rcpp::traits::input_parameter< int >::type nbins(nbinsSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_stream_calib(hierarchy, data, eta, delta, nbins, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Takes the same four arguments as cpp_stream_counts, in the same order and with the same types. A
// mix-up of the two names in R would therefore not show as an argument error.
RcppExport SEXP _korvat_cpp_compact_build(SEXP hierarchySEXP, SEXP dataSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_compact_build(hierarchy, data, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// The list is that of cpp_stream_fit with codes in place of hierarchy and data, which is why the
// table gives 11 arguments here and 12 there. A change to the shared fit settings has to be made
// in both.
RcppExport SEXP _korvat_cpp_compact_fit(SEXP XSEXP, SEXP codesSEXP, SEXP use_deltaSEXP, SEXP beta_startSEXP, SEXP log_delta_startSEXP, SEXP max_iterSEXP, SEXP tolSEXP, SEXP lambda_startSEXP, SEXP verboseSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    // A raw vector takes one byte per element, against four for an integer, and is passed in place
    // without a copy. The wrapper does not test that its length fits the rows of X.
    Rcpp::traits::input_parameter< Rcpp::RawVector >::type codes(codesSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta_start(beta_startSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta_start(log_delta_startSEXP);
    Rcpp::traits::input_parameter< int >::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter< double >::type tol(tolSEXP);
    Rcpp::traits::input_parameter< double >::type lambda_start(lambda_startSEXP);
    Rcpp::traits::input_parameter< bool >::type verbose(verboseSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_compact_fit(X, codes, use_delta, beta_start, log_delta_start, max_iter, tol, lambda_start, verbose, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Follows cpp_stream_vcov with codes standing for hierarchy and data, so 9 arguments become 8. The
// parameter values come before use_delta here, the other way round from cpp_compact_fit.
RcppExport SEXP _korvat_cpp_compact_vcov(SEXP XSEXP, SEXP codesSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP blocksSEXP, SEXP threadsSEXP, SEXP tileSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::RawVector >::type codes(codesSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    Rcpp::traits::input_parameter< int >::type tile(tileSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_compact_vcov(X, codes, beta, log_delta, use_delta, blocks, threads, tile));
    return rcpp_result_gen;
END_RCPP
}

// The list result is already an R object when it comes back, so wrapping it hands on the same list
// without rebuilding its elements.
RcppExport SEXP _korvat_cpp_outcome_totals(SEXP hierarchySEXP, SEXP dataSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_outcome_totals(hierarchy, data, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// There is neither an X nor a data matrix here whose row count could give n, so n is passed on its
// own. The wrapper does not compare it with the length of codes.
RcppExport SEXP _korvat_cpp_compact_totals(SEXP codesSEXP, SEXP nSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::RawVector >::type codes(codesSEXP);
    Rcpp::traits::input_parameter< int >::type n(nSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_compact_totals(codes, n, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_totals_design(SEXP XSEXP, SEXP strataSEXP, SEXP collapseSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    // An R factor is stored as an integer vector of level codes, so it can be passed here directly
    // and arrives as those codes. A missing entry arrives as NA_INTEGER.
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type strata(strataSEXP);
    Rcpp::traits::input_parameter< bool >::type collapse(collapseSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_design(X, strata, collapse));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_totals_blocks(SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP need_infoSEXP, SEXP blocksSEXP, SEXP block_fromSEXP, SEXP block_toSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    // Declared as a double vector, so fractional values pass unchanged, and an integer vector from
    // R is coerced into a new double one.
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type need_info(need_infoSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    // The range is passed on exactly as given, without a shift between R's counting from 1 and
    // C++'s from 0. Any such shift, and any test that the range lies within the blocks, belongs to
    // the routine or its caller.
    Rcpp::traits::input_parameter< int >::type block_from(block_fromSEXP);
    Rcpp::traits::input_parameter< int >::type block_to(block_toSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_blocks(X, m, stratum_end, beta, log_delta, use_delta, need_info, blocks, block_from, block_to, threads));
    return rcpp_result_gen;
END_RCPP
}

// Here records comes first and X second, unlike the other totals wrappers that take an X. Both are
// matrices in R, so passing them in the usual order would convert without an error if both hold
// doubles.
RcppExport SEXP _korvat_cpp_totals_merge(SEXP recordsSEXP, SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP wSEXP, SEXP TSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP need_infoSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // This is the type that cpp_totals_blocks returns, so a matrix from it can travel through R
    // and come in here with no conversion. It is used in place.
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type records(recordsSEXP);
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type w(wSEXP);
    Rcpp::traits::input_parameter< double >::type T(TSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type need_info(need_infoSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_merge(records, X, m, stratum_end, w, T, beta, log_delta, use_delta, need_info));
    return rcpp_result_gen;
END_RCPP
}

// With 16 arguments this is the longest list in the table. R compares the number passed with the
// table entry before the wrapper runs, so a missing argument is caught there, but two exchanged
// arguments of compatible types are not.
RcppExport SEXP _korvat_cpp_totals_fit(SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP wSEXP, SEXP TSEXP, SEXP use_deltaSEXP, SEXP beta_startSEXP, SEXP log_delta_startSEXP, SEXP max_iterSEXP, SEXP tolSEXP, SEXP lambda_startSEXP, SEXP verboseSEXP, SEXP blocksSEXP, SEXP threadsSEXP, SEXP evaluatorSEXP, SEXP evaluationSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type w(wSEXP);
    Rcpp::traits::input_parameter< double >::type T(TSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta_start(beta_startSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta_start(log_delta_startSEXP);
    Rcpp::traits::input_parameter< int >::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter< double >::type tol(tolSEXP);
    Rcpp::traits::input_parameter< double >::type lambda_start(lambda_startSEXP);
    Rcpp::traits::input_parameter< bool >::type verbose(verboseSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    // An Rcpp::RObject takes any R value, NULL included, and does not convert it. Telling the
    // possible kinds apart is therefore left to the routine.
    Rcpp::traits::input_parameter< Rcpp::RObject >::type evaluator(evaluatorSEXP);
    // The setting evaluation closes the list here, after evaluator, while cpp_totals_evaluate
    // takes it before blocks and threads.
    Rcpp::traits::input_parameter< int >::type evaluation(evaluationSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_fit(X, m, stratum_end, w, T, use_delta, beta_start, log_delta_start, max_iter, tol, lambda_start, verbose, blocks, threads, evaluator, evaluation));
    return rcpp_result_gen;
END_RCPP
}

// All 14 arguments have to be present in the .Call, since a registered routine has a fixed count
// and C++ defaults play no part. A caller with no use for one of them must still pass a value that
// converts.
RcppExport SEXP _korvat_cpp_totals_scores(SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP groupSEXP, SEXP hierarchySEXP, SEXP dataSEXP, SEXP codesSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP blocksSEXP, SEXP block_fromSEXP, SEXP block_toSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    // NULL does not convert to a NumericMatrix, which needs two dimensions. A caller with nothing
    // to pass here can hand over a matrix with zero rows.
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::RawVector >::type codes(codesSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type block_from(block_fromSEXP);
    Rcpp::traits::input_parameter< int >::type block_to(block_toSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_scores(X, m, stratum_end, group, hierarchy, data, codes, beta, log_delta, use_delta, blocks, block_from, block_to, threads));
    return rcpp_result_gen;
END_RCPP
}

// Takes neither beta nor log_delta, although cpp_totals_scores does: whatever depends on them has
// to be contained in parts already.
RcppExport SEXP _korvat_cpp_totals_score_merge(SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP groupSEXP, SEXP use_deltaSEXP, SEXP partsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    // The conversion checks the outer list alone. Its elements remain untyped R objects, so their
    // number, types and sizes come to light when the routine reads them.
    Rcpp::traits::input_parameter< Rcpp::List >::type parts(partsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_score_merge(X, m, stratum_end, group, use_delta, parts));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_outcome_kernel(SEXP whichSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Conversion to std::string needs a character vector of exactly one element and copies its
    // text. The wrapper accepts any text, so unknown values are for the routine to handle.
    Rcpp::traits::input_parameter< std::string >::type which(whichSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_outcome_kernel(which));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_totals_vcov(SEXP USEXP, SEXP CSEXP, SEXP infoSEXP, SEXP m_pairsSEXP, SEXP nSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type U(USEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type C(CSEXP);
    // The view type makes info stricter than U and C: an integer matrix is coerced for those two
    // but throws here.
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type info(infoSEXP);
    // Held as a double for the same reason as the index of cpp_index_to_pair: a number of pairs
    // can exceed the largest int while n itself still fits.
    Rcpp::traits::input_parameter< double >::type m_pairs(m_pairsSEXP);
    Rcpp::traits::input_parameter< int >::type n(nSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_vcov(U, C, info, m_pairs, n));
    return rcpp_result_gen;
END_RCPP
}

// The three ints at the end run evaluation, blocks, threads. In cpp_totals_fit they run blocks,
// threads and, after evaluator, evaluation. Copying a call from one to the other without
// reordering would compile and mix up the settings.
RcppExport SEXP _korvat_cpp_totals_evaluate(SEXP XSEXP, SEXP mSEXP, SEXP stratum_endSEXP, SEXP wSEXP, SEXP TSEXP, SEXP betaSEXP, SEXP log_deltaSEXP, SEXP use_deltaSEXP, SEXP need_infoSEXP, SEXP evaluationSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Eigen::Map<Eigen::MatrixXd> >::type X(XSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type m(mSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type w(wSEXP);
    Rcpp::traits::input_parameter< double >::type T(TSEXP);
    Rcpp::traits::input_parameter< Eigen::VectorXd >::type beta(betaSEXP);
    Rcpp::traits::input_parameter< double >::type log_delta(log_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< bool >::type need_info(need_infoSEXP);
    Rcpp::traits::input_parameter< int >::type evaluation(evaluationSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_totals_evaluate(X, m, stratum_end, w, T, beta, log_delta, use_delta, need_info, evaluation, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// The std::string result becomes a character vector of length one.
RcppExport SEXP _korvat_cpp_totals_kernel() {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = Rcpp::wrap(cpp_totals_kernel());
    return rcpp_result_gen;
END_RCPP
}

// Extends the arguments of cpp_stream_counts by curve, placed before blocks, so the last two
// positions differ between the two calls: blocks is third there and fourth here.
RcppExport SEXP _korvat_cpp_km_counts(SEXP hierarchySEXP, SEXP dataSEXP, SEXP curveSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_counts(hierarchy, data, curve, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Both group and curve are integer vectors and stand side by side, with group first. Exchanging
// them raises no conversion error, so the order has to be kept by hand in the R call.
RcppExport SEXP _korvat_cpp_km_cross(SEXP hierarchySEXP, SEXP dataSEXP, SEXP groupSEXP, SEXP curveSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_cross(hierarchy, data, group, curve, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Has the same parameter list as cpp_km_counts, so a caller can pass one set of arguments to both.
RcppExport SEXP _korvat_cpp_km_totals(SEXP hierarchySEXP, SEXP dataSEXP, SEXP curveSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_totals(hierarchy, data, curve, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Three integer vectors follow data, with curve ahead of i and j. There are no scan settings, so
// the R caller chooses neither a block count nor a thread count.
RcppExport SEXP _korvat_cpp_km_score(SEXP hierarchySEXP, SEXP dataSEXP, SEXP curveSEXP, SEXP iSEXP, SEXP jSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_score(hierarchy, data, curve, i, j));
    return rcpp_result_gen;
END_RCPP
}

// Shares its parameter list with cpp_km_cross, again with group before curve, so both can be
// called with identical arguments.
RcppExport SEXP _korvat_cpp_km_cross_influence(SEXP hierarchySEXP, SEXP dataSEXP, SEXP groupSEXP, SEXP curveSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_cross_influence(hierarchy, data, group, curve, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_km_score_influence(SEXP hierarchySEXP, SEXP dataSEXP, SEXP XSEXP, SEXP use_deltaSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    // Here X is an Rcpp::NumericMatrix, not an Eigen view, and it follows hierarchy and data
    // instead of leading the list. An integer matrix is therefore accepted and coerced, where the
    // mapped X of the fits would throw.
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type X(XSEXP);
    Rcpp::traits::input_parameter< bool >::type use_delta(use_deltaSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_km_score_influence(hierarchy, data, X, use_delta, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// For the cut itself, see korvat::row_blocks. With n = 5 and blocks = 2 there are 10 pairs and the
// threshold is 5. Row 0 brings 4 pairs, row 1 brings the sum to 7, so the bounds are 0, 2, 4 and
// the blocks hold 7 and 3 pairs.
RcppExport SEXP _korvat_cpp_row_blocks(SEXP nSEXP, SEXP blocksSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< int >::type n(nSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_row_blocks(n, blocks));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_range_counts(SEXP hierarchySEXP, SEXP dataSEXP, SEXP blocksSEXP, SEXP block_fromSEXP, SEXP block_toSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type block_from(block_fromSEXP);
    Rcpp::traits::input_parameter< int >::type block_to(block_toSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_range_counts(hierarchy, data, blocks, block_from, block_to, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_range_cross(SEXP hierarchySEXP, SEXP dataSEXP, SEXP groupSEXP, SEXP blocksSEXP, SEXP block_fromSEXP, SEXP block_toSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type group(groupSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type block_from(block_fromSEXP);
    Rcpp::traits::input_parameter< int >::type block_to(block_toSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_range_cross(hierarchy, data, group, blocks, block_from, block_to, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_range_totals(SEXP hierarchySEXP, SEXP dataSEXP, SEXP blocksSEXP, SEXP block_fromSEXP, SEXP block_toSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type block_from(block_fromSEXP);
    Rcpp::traits::input_parameter< int >::type block_to(block_toSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_range_totals(hierarchy, data, blocks, block_from, block_to, threads));
    return rcpp_result_gen;
END_RCPP
}

// Of the three vectors, bounds and curve are integer and weight is double. Since integer and
// double vectors are coerced into each other, a wrong order would not throw, and weights landing
// in an integer slot would lose their fractions.
RcppExport SEXP _korvat_cpp_cross_levels(SEXP hierarchySEXP, SEXP dataSEXP, SEXP boundsSEXP, SEXP weightSEXP, SEXP curveSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type bounds(boundsSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type weight(weightSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type curve(curveSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_cross_levels(hierarchy, data, bounds, weight, curve, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _korvat_cpp_calib_oriented(SEXP hierarchySEXP, SEXP dataSEXP, SEXP etaSEXP, SEXP deltaSEXP, SEXP nbinsSEXP, SEXP dmaxSEXP, SEXP stratum_endSEXP, SEXP iSEXP, SEXP jSEXP, SEXP blocksSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< Rcpp::List >::type hierarchy(hierarchySEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericMatrix >::type data(dataSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type eta(etaSEXP);
    Rcpp::traits::input_parameter< double >::type delta(deltaSEXP);
    // The int nbins stands between the doubles delta and dmax. Numbers convert silently among the
    // three, so a misplaced 2.5 would arrive here as 2.
    Rcpp::traits::input_parameter< int >::type nbins(nbinsSEXP);
    Rcpp::traits::input_parameter< double >::type dmax(dmaxSEXP);
    // From here three integer vectors follow each other. Their lengths are not compared, neither i
    // with j nor stratum_end with eta, so the routine has to treat them as unchecked.
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type stratum_end(stratum_endSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type i(iSEXP);
    Rcpp::traits::input_parameter< Rcpp::IntegerVector >::type j(jSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
    Rcpp::traits::input_parameter< int >::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_calib_oriented(hierarchy, data, eta, delta, nbins, dmax, stratum_end, i, j, blocks, threads));
    return rcpp_result_gen;
END_RCPP
}

// Without an RNG scope the wrapper neither reads nor writes R's seed, so the routine must not draw
// from R's random number generator. Errors still pass through the same try block as elsewhere.
RcppExport SEXP _korvat_cpp_release_threads() {
BEGIN_RCPP
    cpp_release_threads();
    // The routine is void but .Call needs a SEXP, so R receives NULL. No protected result object
    // is needed, because R_NilValue is never collected.
    return R_NilValue;
END_RCPP
}

// Leaves out the RNG scope as well but does return a value, so the result object is still needed
// to protect the integer that Rcpp::wrap allocates.
RcppExport SEXP _korvat_cpp_idle_processors() {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    rcpp_result_gen = Rcpp::wrap(cpp_idle_processors());
    return rcpp_result_gen;
END_RCPP
}

// Each row holds the name R uses, the wrapper's address and its argument count. The cast to
// DL_FUNC hides the real signature from the compiler, so a count that disagrees with the wrapper
// would compile. Row order is separate from the order of the definitions above:
// _korvat_cpp_totals_score_merge is defined among the totals wrappers but has the last row. The
// NULL row marks the end, since R is given no length.
static const R_CallMethodDef CallEntries[] = {
    {"_korvat_cpp_openmp_threads", (DL_FUNC)&_korvat_cpp_openmp_threads, 0},
    {"_korvat_cpp_score_segment", (DL_FUNC)&_korvat_cpp_score_segment, 5},
    {"_korvat_cpp_all_pairs", (DL_FUNC)&_korvat_cpp_all_pairs, 1},
    {"_korvat_cpp_index_to_pair", (DL_FUNC)&_korvat_cpp_index_to_pair, 2},
    {"_korvat_cpp_btd_eval", (DL_FUNC)&_korvat_cpp_btd_eval, 8},
    {"_korvat_cpp_fit_btd", (DL_FUNC)&_korvat_cpp_fit_btd, 11},
    {"_korvat_cpp_vcov_btd", (DL_FUNC)&_korvat_cpp_vcov_btd, 7},
    {"_korvat_cpp_cross_sums", (DL_FUNC)&_korvat_cpp_cross_sums, 4},
    {"_korvat_cpp_stream_counts", (DL_FUNC)&_korvat_cpp_stream_counts, 4},
    {"_korvat_cpp_stream_fit", (DL_FUNC)&_korvat_cpp_stream_fit, 12},
    {"_korvat_cpp_stream_vcov", (DL_FUNC)&_korvat_cpp_stream_vcov, 9},
    {"_korvat_cpp_stream_cross", (DL_FUNC)&_korvat_cpp_stream_cross, 5},
    {"_korvat_cpp_stream_calib", (DL_FUNC)&_korvat_cpp_stream_calib, 7},
    {"_korvat_cpp_compact_build", (DL_FUNC)&_korvat_cpp_compact_build, 4},
    {"_korvat_cpp_compact_fit", (DL_FUNC)&_korvat_cpp_compact_fit, 11},
    {"_korvat_cpp_compact_vcov", (DL_FUNC)&_korvat_cpp_compact_vcov, 8},
    {"_korvat_cpp_outcome_totals", (DL_FUNC)&_korvat_cpp_outcome_totals, 4},
    {"_korvat_cpp_compact_totals", (DL_FUNC)&_korvat_cpp_compact_totals, 4},
    {"_korvat_cpp_outcome_kernel", (DL_FUNC)&_korvat_cpp_outcome_kernel, 1},
    {"_korvat_cpp_totals_design", (DL_FUNC)&_korvat_cpp_totals_design, 3},
    {"_korvat_cpp_totals_blocks", (DL_FUNC)&_korvat_cpp_totals_blocks, 11},
    {"_korvat_cpp_totals_merge", (DL_FUNC)&_korvat_cpp_totals_merge, 10},
    {"_korvat_cpp_totals_fit", (DL_FUNC)&_korvat_cpp_totals_fit, 16},
    {"_korvat_cpp_totals_evaluate", (DL_FUNC)&_korvat_cpp_totals_evaluate, 12},
    {"_korvat_cpp_totals_scores", (DL_FUNC)&_korvat_cpp_totals_scores, 14},
    {"_korvat_cpp_totals_vcov", (DL_FUNC)&_korvat_cpp_totals_vcov, 5},
    {"_korvat_cpp_totals_kernel", (DL_FUNC)&_korvat_cpp_totals_kernel, 0},
    {"_korvat_cpp_km_counts", (DL_FUNC)&_korvat_cpp_km_counts, 5},
    {"_korvat_cpp_km_cross", (DL_FUNC)&_korvat_cpp_km_cross, 6},
    {"_korvat_cpp_km_totals", (DL_FUNC)&_korvat_cpp_km_totals, 5},
    {"_korvat_cpp_km_score", (DL_FUNC)&_korvat_cpp_km_score, 5},
    {"_korvat_cpp_km_cross_influence", (DL_FUNC)&_korvat_cpp_km_cross_influence, 6},
    {"_korvat_cpp_km_score_influence", (DL_FUNC)&_korvat_cpp_km_score_influence, 6},
    {"_korvat_cpp_row_blocks", (DL_FUNC)&_korvat_cpp_row_blocks, 2},
    {"_korvat_cpp_range_counts", (DL_FUNC)&_korvat_cpp_range_counts, 6},
    {"_korvat_cpp_range_cross", (DL_FUNC)&_korvat_cpp_range_cross, 7},
    {"_korvat_cpp_range_totals", (DL_FUNC)&_korvat_cpp_range_totals, 6},
    {"_korvat_cpp_cross_levels", (DL_FUNC)&_korvat_cpp_cross_levels, 7},
    {"_korvat_cpp_calib_oriented", (DL_FUNC)&_korvat_cpp_calib_oriented, 11},
    {"_korvat_cpp_release_threads", (DL_FUNC)&_korvat_cpp_release_threads, 0},
    {"_korvat_cpp_idle_processors", (DL_FUNC)&_korvat_cpp_idle_processors, 0},
    {"_korvat_cpp_totals_score_merge", (DL_FUNC)&_korvat_cpp_totals_score_merge, 6},
    {NULL, NULL, 0}
};

// R calls this function when it loads the library and finds it by its name, R_init_ followed by
// the library's name. RcppExport gives it C linkage, so C++ does not alter that name; renaming it
// would leave the table unregistered.
RcppExport void R_init_korvat(DllInfo* dll) {
    // The NULL arguments stand for the .C, .Fortran and .External tables, so the routines are
    // registered for .Call alone.
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    // With FALSE, a name given as a string resolves through the registered rows and no longer by
    // searching the library's exported symbols. A new wrapper therefore needs its row before R can
    // call it.
    R_useDynamicSymbols(dll, FALSE);
}
