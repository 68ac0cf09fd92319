#' Outcome counts per level of a hierarchy
#'
#' Compares every pair of subjects of `data` on the hierarchy and counts how
#' many pairs each level decided, how many tied on every level, how many met a
#' comparison that censoring left undecided ("uninformative") and how many of
#' the ties are such censored ties. With a two-level `group`, it also counts
#' the pairs that join the two groups, level by level, and returns each
#' subject's wins, losses and ties against the other group.
#'
#' Pairs are streamed over worker threads and never stored, so any cohort size
#' fits in memory. All counts are exact and do not depend on `threads`.
#'
#' @param hierarchy A hierarchy from [gpc_hierarchy()] (or a single rule).
#' @param data A data frame holding the columns the hierarchy names.
#' @param group Optional two-level grouping: a column name of `data` or a
#'   vector with one value per row. Its first level (of `factor(group)`) is
#'   the reference group.
#' @param threads Number of worker threads; by default the OpenMP runtime's
#'   default (see [korvat_threads()]).
#' @param blocks Number of row blocks the pairs are cut into; the default
#'   suits up to eight threads.
#' @return An object of class `gpc_counts`: a list with `levels` (a data frame
#'   with one row per level and one for overall ties: pairs and proportion of
#'   all pairs), `n_pairs`, `uninformative`, `censored_ties`, and with `group`
#'   also `by_group` (a data frame of cross-group pairs per level: won by the
#'   second group, won by the first group, tied) and `cross_sums` (a matrix of
#'   per-subject wins, losses and ties against the other group).
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' gpc_counts(h, korvat_trial[1:200, ], group = "arm")
#' @export
gpc_counts <- function(hierarchy, data, group = NULL, threads = NULL, blocks = NULL) {
  hd <- hierarchy_for_data(hierarchy, data)
  threads <- resolve_threads(threads)
  blocks <- resolve_blocks(blocks, threads)
  cnt <- scan_counts(hd, blocks, threads)
  n_pairs <- cnt$n_pairs
  level_names <- c(paste0(seq_along(hd$labels), ". ", hd$labels), "tie")
  levels <- data.frame(level = level_names, pairs = cnt$counts,
                       proportion = if (n_pairs > 0) cnt$counts / n_pairs else NA_real_,
                       stringsAsFactors = FALSE)
  out <- list(levels = levels, n_pairs = n_pairs, uninformative = cnt$uninf,
              censored_ties = cnt$cens_tie, n = nrow(data))
  if (!is.null(group)) {
    g <- resolve_group(group, data)
    code <- ifelse(as.integer(g) == 2L, 1L, 2L)  # code 1 marks the second level
    cr <- scan_cross(hd, code, blocks, threads)
    lv <- levels(g)
    by <- data.frame(level = level_names, cr$by_level)
    names(by) <- c("level", paste("won by", lv[2]), paste("won by", lv[1]), "tied")
    # the overall-tie row only carries ties; the level rows carry no ties
    cs <- cr$cross_sums
    dimnames(cs) <- list(rownames(data), c("wins", "losses", "ties"))
    out$by_group <- by
    out$cross_sums <- cs
    out$group <- g
  }
  structure(out, class = "gpc_counts")
}

#' @rdname gpc_counts
#' @param x A `gpc_counts` object.
#' @param digits Digits of the proportions.
#' @param ... Unused.
#' @export
print.gpc_counts <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat(sprintf("Pairwise comparison of %d subjects (%s pairs)\n\n", x$n,
              format(x$n_pairs, big.mark = ",", scientific = FALSE)))
  lv <- x$levels
  lv$proportion <- round(lv$proportion, digits)
  print(lv, row.names = FALSE)
  cat(sprintf("\nUninformative pairs (censoring): %s; censored ties: %s\n",
              format(x$uninformative, big.mark = ",", scientific = FALSE),
              format(x$censored_ties, big.mark = ",", scientific = FALSE)))
  if (!is.null(x$by_group)) {
    cat(sprintf("\nPairs across groups (%s):\n", paste(levels(x$group), collapse = " vs ")))
    print(x$by_group, row.names = FALSE)
  }
  invisible(x)
}
