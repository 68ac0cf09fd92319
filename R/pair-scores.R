#' Pair-level scores
#'
#' Scores explicit pairs of subjects on the hierarchy and returns one row per
#' pair: which level decided it, the outcome seen from its first subject,
#' whether censoring hid the order at some level, and the win, loss and tie
#' weights under Gehan's scoring (1 or 0) and, when the hierarchy has a
#' time-to-event rule, under Kaplan-Meier scoring of every such rule (see
#' [km_scoring]). The pairs are given as a list, or as all pairs among some
#' subjects (across groups only, with `group`).
#'
#' Pair-level output grows with the square of the number of subjects, so it is
#' meant for a subset (the subjects of an audit, a few hundred patients); the
#' summaries of all pairs come from [gpc_counts()] and [win_statistics()],
#' which store no pair. Before scoring, the size of the result is checked
#' against the memory limit (option `korvat.memory_limit`, see
#' [korvat_memory]) and against `max_pairs`.
#'
#' @inheritParams gpc_counts
#' @param subjects Rows of `data` (numbers or a logical vector) whose pairs
#'   are scored; by default all rows. Ignored when `pairs` is given.
#' @param pairs Optional two-column matrix or data frame of row numbers: the
#'   pairs to score, first subject in the first column.
#' @param group Optional grouping (column name or vector): only pairs across
#'   groups are scored, each with its subject of the later level first, so
#'   that outcomes are seen from the compared group as in [win_statistics()].
#'   It also selects the Kaplan-Meier curves: one per group, or with no group
#'   one curve pooled over the cohort.
#' @param max_pairs Largest number of pairs to return.
#' @return A data frame with columns `i`, `j` (rows of `data`), with `group`
#'   also `group_i` and `group_j`, `level` (label of the deciding level, or
#'   `"tie"`), `outcome` (`"win"`, `"loss"` or `"tie"` for subject `i`),
#'   `uninformative` (censoring hid the order at some level), `win`, `loss`,
#'   `tie` (Gehan weights), and with a time-to-event rule `win_km`, `loss_km`,
#'   `tie_km`.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ps <- pair_scores(h, korvat_trial, subjects = 1:20, group = "arm")
#' head(ps)
#' table(ps$level, ps$outcome)
#' @export
pair_scores <- function(hierarchy, data, subjects = NULL, pairs = NULL, group = NULL,
                        max_pairs = 1e6) {
  hd <- hierarchy_for_data(hierarchy, data)
  n <- nrow(data)
  check_number(max_pairs, "max_pairs", lower = 1)
  g <- if (is.null(group)) NULL else resolve_groups(group, data)
  if (!is.null(pairs)) {
    ij <- resolve_pair_list(pairs, n)
    i <- ij[[1]]; j <- ij[[2]]
  } else {
    rows <- resolve_subject_rows(subjects, n)
    m <- length(rows)
    count <- if (is.null(g)) m * (m - 1) / 2 else
      (m^2 - sum(as.numeric(table(g[rows]))^2)) / 2
    check_pair_count(count, max_pairs)
    if (is.null(g)) {
      cb <- if (length(rows) > 1L) utils::combn(rows, 2L) else matrix(integer(), 2L, 0L)
      i <- cb[1, ]; j <- cb[2, ]
    } else {
      gi <- as.integer(g[rows])
      at <- which(outer(gi, gi, `>`), arr.ind = TRUE)
      at <- at[order(at[, 1], at[, 2]), , drop = FALSE]
      i <- rows[at[, 1]]; j <- rows[at[, 2]]
    }
  }
  check_pair_count(length(i), max_pairs)
  sc <- score_pairs(hd$rules, hd$data, i, j)
  labels <- paste0(seq_along(hd$labels), ". ", hd$labels)
  out <- data.frame(i = i, j = j, stringsAsFactors = FALSE)
  if (!is.null(g)) {
    out$group_i <- as.character(g[i]); out$group_j <- as.character(g[j])
  }
  out$level <- ifelse(sc$level == 0L, "tie", labels[pmax(sc$level, 1L)])
  out$outcome <- c("loss", "tie", "win")[sc$W + 2L]
  out$uninformative <- sc$uninf == 1L
  out$win <- as.numeric(sc$W == 1L); out$loss <- as.numeric(sc$W == -1L)
  out$tie <- as.numeric(sc$W == 0L)
  tte <- vapply(hd$rules, function(r) encoded_kind(r) == "tte", logical(1))
  if (any(tte)) {
    rules <- hd$rules
    rules[tte] <- lapply(rules[tte], function(r) { r$km <- TRUE; r })
    curve <- if (is.null(g)) integer(n) else as.integer(g) - 1L
    km <- native_curves("pair_scores", rules, hd$data, curve, i = as.integer(i), j = as.integer(j))
    out$win_km <- km$win; out$loss_km <- km$loss; out$tie_km <- km$tie
  }
  out
}

# Rows of `data` as integers: numbers within 1..n without repeats, or a logical
# vector of length n; NULL is every row.
resolve_subject_rows <- function(subjects, n) {
  if (is.null(subjects)) return(seq_len(n))
  if (is.logical(subjects) && length(subjects) == n && !anyNA(subjects)) return(which(subjects))
  if (!is.numeric(subjects) || anyNA(subjects) || any(subjects != round(subjects)) ||
      any(subjects < 1) || any(subjects > n) || anyDuplicated(subjects))
    abort(sprintf("`subjects` must be distinct row numbers of `data` (1 to %d) or a logical vector of length %d",
                  n, n), class = "korvat_error_argument")
  as.integer(subjects)
}

resolve_pair_list <- function(pairs, n) {
  if (is.data.frame(pairs)) pairs <- as.matrix(pairs)
  if (!is.matrix(pairs) || ncol(pairs) != 2L || !is.numeric(pairs) || anyNA(pairs) ||
      any(pairs != round(pairs)) || any(pairs < 1) || any(pairs > n))
    abort(sprintf("`pairs` must be a two-column matrix or data frame of row numbers of `data` (1 to %d)",
                  n), class = "korvat_error_argument")
  self <- which(pairs[, 1] == pairs[, 2])
  if (length(self))
    abort(class = "korvat_error_pairs",
          sprintf("`pairs` compares a row with itself (pair %s): every pair needs two different rows",
                  paste(self[seq_len(min(5L, length(self)))], collapse = ", ")))
  list(as.integer(pairs[, 1]), as.integer(pairs[, 2]))
}

# The result holds about 100 bytes per pair (two row numbers, the labels and
# six weights).
check_pair_count <- function(count, max_pairs) {
  if (count > max_pairs)
    abort(sprintf("`max_pairs`: %s pairs would be scored, more than max_pairs = %s; choose fewer subjects or raise max_pairs",
                  format(count, big.mark = ",", scientific = FALSE),
                  format(max_pairs, big.mark = ",", scientific = FALSE)),
          class = "korvat_error_memory", data = list(bytes = count * 100, limit = max_pairs * 100,
                                                     arg = "max_pairs"))
  check_memory(count * 100, "subjects",
               sprintf("the scores of %s pairs", format(count, big.mark = ",", scientific = FALSE)),
               "choose fewer subjects")
}
