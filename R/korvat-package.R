#' @keywords internal
#' @useDynLib korvat, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
