#' @keywords internal
#' @useDynLib korvat, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

#' @importFrom stats coef vcov confint logLik nobs predict
#' @importFrom graphics plot
NULL
