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
#' @param strata Optional stratification (column name of `data` or vector with
#'   one value per row): only pairs within a stratum are compared, and the
#'   counts are summed over strata.
#' @param threads Number of worker threads; by default the session's thread
#'   setting (see [korvat_threads()]).
#' @param blocks Number of row blocks the pairs are cut into (they fix the
#'   order of the sums); the default, 32, is the same on every machine and
#'   whatever its load, so results are the same bits everywhere.
#' @param cluster Where the pairs are scanned (see [korvat_backend()]): `NULL`
#'   (this process), a cluster from the `parallel` package (its workers,
#'   `threads` each; see [korvat_cluster]), or `"future"` (the workers of the
#'   current [future::plan()]).
#' @param evaluation How the pairs' outcomes are obtained: `"auto"` (counting
#'   whenever every rule is covered), `"counting"` or `"pairs"` (the pair
#'   scan); see [evaluation]. The counts are the same either way. The default
#'   is the option `korvat.evaluation`, itself `"auto"` by default.
#' @param subset,na.action Rows to analyse and what a missing `group` or
#'   `strata` value does, as in [win_statistics()].
#' @return An object of class `gpc_counts`: a list with `levels` (a data frame
#'   with one row per level and one for overall ties: pairs and proportion of
#'   all pairs), `n_pairs`, `uninformative`, `censored_ties`, and with `group`
#'   also `by_group` (a data frame of cross-group pairs per level: won by the
#'   second group, won by the first group, tied) and `cross_sums` (a matrix of
#'   per-subject wins, losses and ties against the other group, within its
#'   stratum). With `strata`, also `strata` (a data frame of stratum sizes and
#'   pairs).
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' gpc_counts(h, korvat_trial[1:200, ], group = "arm")
#' @export
gpc_counts <- function(hierarchy, data, group = NULL, strata = NULL, threads = NULL,
                       blocks = NULL, cluster = NULL, evaluation = getOption("korvat.evaluation", "auto"),
                       subset = NULL, na.action = NULL) {
  rows <- NULL
  if (!missing(subset) || !is.null(na.action)) {
    rows <- analysis_rows(data, substitute(subset), parent.frame(), group, strata, na.action)
    data <- rows$data; group <- rows$group; strata <- rows$strata
  }
  hd <- hierarchy_for_data(hierarchy, data)
  ex <- execution_options(threads, blocks, cluster, stage = hd[c("rules", "data")],
                          n = nrow(hd$data))
  on.exit(close_execution(ex), add = TRUE)
  hd <- with_evaluation(attach_execution(hd, ex), evaluation)
  out <- counts_for_data(hd, data, group, resolve_strata(strata, data), ex$blocks, ex$threads)
  out$na.action <- rows$na.action
  out
}

# The counts of gpc_counts() from a prepared hierarchy (with its cluster
# session, if any, so that every scan runs where the caller's scans run) and
# resolved strata.
counts_for_data <- function(hd, data, group, s, blocks, threads) {
  # the sets of rows whose pairs are compared: the whole cohort or each stratum
  cells <- if (is.null(s)) list(all = seq_len(nrow(data))) else split(seq_len(nrow(data)), s)
  cnt <- NULL
  if (counting_on(hd)) {
    cnt <- count_all_pairs(hd, s)[c("counts", "uninf", "cens_tie", "n_pairs")]
  } else for (rows in cells) {
    c1 <- scan_counts(if (is.null(s)) hd else hd_subset(hd, rows), blocks, threads)
    cnt <- if (is.null(cnt)) c1 else Map(`+`, cnt, c1)
  }
  n_pairs <- cnt$n_pairs
  level_names <- c(paste0(seq_along(hd$labels), ". ", hd$labels), "tie")
  levels <- data.frame(level = level_names, pairs = cnt$counts,
                       proportion = if (n_pairs > 0) cnt$counts / n_pairs else NA_real_,
                       stringsAsFactors = FALSE)
  out <- list(levels = levels, n_pairs = n_pairs, uninformative = cnt$uninf,
              censored_ties = cnt$cens_tie, n = nrow(data), scoring = scoring_note(hd, FALSE),
              evaluation = hd$evaluation, evaluation_note = hd$evaluation_note)
  if (!is.null(s)) {
    sizes <- lengths(cells)
    out$strata <- data.frame(stratum = names(cells), n = as.integer(sizes),
                             pairs = sizes * (sizes - 1) / 2, stringsAsFactors = FALSE,
                             row.names = NULL)
  }
  if (!is.null(group)) {
    g <- resolve_group(group, data)
    side <- as.integer(g)  # 1 for the reference (first) level, 2 for the second
    out[c("by_group", "cross_sums")] <-
      group_tables(scan_cross_levels(hd, side, s, NULL, blocks, threads), g, side, level_names,
                   rownames(data))
    out$group <- g
    out$scoring_by_group <- scoring_note(hd, TRUE)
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
  cat(sprintf("Pairwise comparison of %d subjects (%s pairs%s%s)\n\n", x$n,
              format(x$n_pairs, big.mark = ",", scientific = FALSE),
              if (identical(x$pairs, "across groups")) " across the groups" else "",
              if (is.null(x$strata)) "" else sprintf(", within %d strata", nrow(x$strata))))
  lv <- x$levels
  lv$proportion <- round(lv$proportion, digits)
  print(lv, row.names = FALSE)
  cat(sprintf("\nUninformative pairs (censoring): %s; censored ties: %s\n",
              format(x$uninformative, big.mark = ",", scientific = FALSE),
              format(x$censored_ties, big.mark = ",", scientific = FALSE)))
  if (!is.null(x$by_group)) {
    cat(sprintf("\nPairs across groups (%s):\n", paste(rev(levels(x$group)), collapse = " vs ")))
    print(x$by_group, row.names = FALSE)
  }
  note <- if (!is.null(x$by_group)) x$scoring_by_group else x$scoring
  if (nzchar(note %||% "")) {
    if (!is.null(x$by_group) && !identical(x$scoring, x$scoring_by_group))
      note <- sprintf("%s\n(The level table uses the curve pooled over the cohort.)", note)
    cat("\n")
    cat_wrapped(strsplit(note, "\n", fixed = TRUE)[[1]])
  }
  line <- evaluation_line(x$evaluation, x$evaluation_note)
  if (length(line)) cat_wrapped(line)
  invisible(x)
}

# The cross-group tables of a counts object from the cross scan: pairs won
# per level by each group and tied after the last (the overall-tie row only
# carries ties, the level rows none), and each subject's wins, losses and
# ties against the other group.
group_tables <- function(sc, g, side, level_names, row_names, sums = scan_group_sums(sc, side)) {
  L <- ncol(sc$wins)
  by_level <- cbind(c(sums$wins[2L, ], 0), c(sums$wins[1L, ], 0), c(rep(0, L), sums$ties[2L]))
  lv <- levels(g)
  by <- data.frame(level = level_names, by_level)
  names(by) <- c("level", paste("won by", lv[2]), paste("won by", lv[1]), "tied")
  list(by_group = by, cross_sums = scan_cross_sums(sc, row_names))
}

# The counts of a two-group analysis over the pairs across the groups only,
# in the form of gpc_counts(): per level the pairs decided, the pairs tied
# after every level, those censoring left open, and the cross-group tables.
# Pairs within a group are not part of a two-group comparison and are never
# scanned for it.
counts_across <- function(hd, sc, g, s, level_names, row_names) {
  sums <- scan_group_sums(sc, g)  # the codes of g: 1 reference, 2 compared
  lv_names <- c(level_names, "tie")
  pairs <- c(sums$wins[2L, ] + sums$losses[2L, ], sums$ties[2L])
  n_pairs <- sc$n_pairs
  out <- list(levels = data.frame(level = lv_names, pairs = pairs,
                                  proportion = if (n_pairs > 0) pairs / n_pairs else NA_real_,
                                  stringsAsFactors = FALSE),
              n_pairs = n_pairs, uninformative = sc$uninf, censored_ties = sc$cens_tie,
              n = length(g), scoring = scoring_note(hd, TRUE), pairs = "across groups")
  if (!is.null(s)) {
    side <- as.integer(g)
    n1 <- tabulate(s[side == 1L], nlevels(s)); n2 <- tabulate(s[side == 2L], nlevels(s))
    out$strata <- data.frame(stratum = levels(s), n = as.integer(n1 + n2),
                             pairs = as.numeric(n1) * n2,
                             stringsAsFactors = FALSE, row.names = NULL)
  }
  out[c("by_group", "cross_sums")] <- group_tables(sc, g, NULL, lv_names, row_names, sums)
  out$group <- g
  out$scoring_by_group <- out$scoring
  structure(out, class = "gpc_counts")
}
