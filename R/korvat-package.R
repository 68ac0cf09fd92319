#' @keywords internal
#' @useDynLib korvat, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

#' @importFrom stats coef vcov confint logLik nobs predict
#' @importFrom graphics plot
# The cluster code (R/cluster.R) talks to parallel's workers one node at a
# time through parallel's own send and receive calls.
#' @importFrom parallel clusterCall
NULL
