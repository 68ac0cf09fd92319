# Statistics that cannot be estimated, or whose test is not a test, are said
# plainly: a classed warning and a note, never a standard error of 0 with an
# interval of no width or a p value of 0 in silence.

# A z statistic is infinite when its standard error is 0 (every pair decided
# alike, say): its p value of 0 is not evidence of anything.
warn_infinite_z <- function(z, what) {
  bad <- is.infinite(z)
  if (!any(bad)) return(invisible(FALSE))
  warn(sprintf(paste0("%s: the standard error of %s is 0, so z is infinite and the p value of 0 ",
                      "is not a test; the normal approximation does not hold here"),
               what, name_some(names(z)[bad] %||% "an estimate", quote = FALSE)),
       class = "korvat_warning_infinite_z")
  invisible(TRUE)
}

# Checks the cumulative table of win_statistics(): a comparison (or stratum)
# in which no pair across the groups is decided by the whole hierarchy gets a
# warning (its standard errors are NA, as are those of any level that has
# decided no pair yet, which the tables show without a warning), infinite z
# values a warning, and win ratios that are infinite or 0 a note for the
# print. Returns the notes.
degenerate_win_statistics <- function(cumulative, final_level) {
  notes <- character()
  nb <- cumulative[cumulative$statistic == "net benefit" & cumulative$level == final_level, ]
  none <- nb[is.na(nb$std.error) & !is.na(nb$estimate), ]
  if (nrow(none)) {
    where <- unique(sprintf("%s%s", none$comparison,
                            ifelse(none$stratum %in% c("all", "combined"), "",
                                   sprintf(" (stratum %s)", none$stratum))))
    warn(sprintf(paste0("no pair across the groups is decided in %s: censoring or ties leave ",
                        "every pair undecided, so the statistics carry no information and have ",
                        "no standard error (NA)"), name_some(where, quote = FALSE, sep = "; ")),
         class = "korvat_warning_no_information")
    notes <- c(notes, sprintf("No pair decided in %s: no standard error.",
                              name_some(where, quote = FALSE, sep = "; ")))
  }
  wr <- cumulative[cumulative$statistic == "win ratio" & cumulative$level == final_level &
                     cumulative$stratum %in% c("all", "combined"), ]
  for (i in seq_len(nrow(wr))) {
    if (isTRUE(is.infinite(wr$estimate[i])))
      notes <- c(notes, sprintf("%s: no pair was lost, so the win ratio is infinite and has no standard error.",
                                wr$comparison[i]))
    else if (isTRUE(wr$estimate[i] == 0))
      notes <- c(notes, sprintf("%s: no pair was won, so the win ratio is 0 and has no standard error.",
                                wr$comparison[i]))
  }
  where <- ifelse(cumulative$stratum %in% c("all", "combined"), "",
                  sprintf(" in stratum %s", cumulative$stratum))
  z <- stats::setNames(cumulative$z, sprintf("the %s of %s%s (%s)", cumulative$statistic,
                                             cumulative$comparison, where, cumulative$level))
  if (warn_infinite_z(z, "win_statistics()"))
    notes <- c(notes, "An infinite z (standard error 0): its p value is not a test.")
  notes
}
