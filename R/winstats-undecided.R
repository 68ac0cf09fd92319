# The pairs a level leaves undecided, split into neutral pairs (both outcomes
# known and within the threshold, or the rule does not apply to the pair) and
# uninformative ones (censoring hides the order, or an outcome is missing).
#
# The streaming scans keep one uninformative flag per pair over all levels, so
# the split level by level takes a scan of its own (cpp_split): the
# branch-free pass gives the level that decided each cross pair, and each
# level the pair passed undecided is looked at again: missing outcomes and
# eligibility from the subjects' data, a rule's censoring from the rule alone.

# Counts per level (rows) of neutral and uninformative cross pairs of one cell.
# With Kaplan-Meier scoring they are weights: of the weight a level leaves
# undecided, the part whose order lies beyond the end of a curve (where
# nothing is known) is uninformative, the rest (known to lie within the
# threshold) neutral. Past `korvat.split_max_pairs` cross pairs the scan is
# left out (NA) rather than add to the time of a large analysis, with the
# attribute "skipped" saying so for the print; counted cross levels (`sc`
# with `strata_unknown`) give the split at any size; `key` names the cell's
# stratum among those of `sc`.
undecided_split <- function(hd, ref, trt, threads = 1L, sc = NULL, key = NULL) {
  K <- length(hd$rules)
  out <- matrix(0, K, 2L, dimnames = list(NULL, c("neutral", "uninformative")))
  if (!uses_km(hd) && !is.null(sc$strata_unknown)) {
    if (K == 0L) return(out)
    # counted (unweighted) with the cross levels: the pairs still tied after
    # each level are those of the cell less those its reference subjects
    # decided up to it, and the uninformative ones of them come summed per
    # stratum. Whole numbers, exact in any order.
    keys <- attr(sc$strata_unknown, "strata")
    at <- if (is.null(keys)) 1L else match(as.character(key), as.character(keys))
    if (length(at) != 1L || is.na(at))
      stop("the split of a stratum needs its key among the scan's")
    decided <- cumsum(rows_col_sums(sc$wins, ref) + rows_col_sums(sc$losses, ref))
    out[, "uninformative"] <- sc$strata_unknown[at, ]
    out[, "neutral"] <- cross_pairs(ref, trt) - decided - out[, "uninformative"]
    return(out)
  }
  limit <- split_max_pairs()
  if (cross_pairs(ref, trt) > limit) return(structure(out * NA_real_, skipped = limit))
  sub <- hd_subset(hd, c(ref, trt))
  unknown <- rule_outcome_unknown(sub)
  applies <- rule_applies(sub)
  storage.mode(unknown) <- storage.mode(applies) <- "integer"
  # only rules on event times or over a follow-up window can meet censoring
  tte <- vapply(hd$rules, function(r) rule_kinds[[encoded_kind(r)]]$compares != "number",
                logical(1))
  out[] <- backend_split(hd_backend(sub), sub, length(ref), unknown, applies, as.integer(tte),
                         threads)
  out
}

# The largest number of cross pairs of a cell whose split is computed: about
# a second of one thread for the Kaplan-Meier split (61 ns a pair), half a
# second for Gehan's (24 ns), see bench/README.md.
split_max_pairs <- function() getOption("korvat.split_max_pairs", 2e7)

# Gehan scoring of explicit pairs (rows of `data`): outcome, deciding level
# (0 for a tie) and the censoring flag.
score_pairs <- function(rules, data, i, j) {
  call_native(`_korvat_cpp_score_segment`, rules, data, as.integer(i), as.integer(j), integer())
}

# Subjects (rows) whose outcome on each rule (columns) is missing: a missing
# value, a missing time (an unknown event indicator masks the time) or a
# missing follow-up of a rule over the shared follow-up window.
rule_outcome_unknown <- function(hd) {
  n <- nrow(hd$data)
  matrix(vapply(hd$rules, function(r) {
    miss <- is.na(hd$data[, r$col + 1L])
    if (!is.null(r$fu)) miss <- miss | is.na(hd$data[, r$fu + 1L])
    miss
  }, logical(n)), n)
}

# Subjects eligible for each rule: the rule compares a pair only when both are.
rule_applies <- function(hd) {
  n <- nrow(hd$data)
  matrix(vapply(hd$rules, function(r) {
    if (r$elig < 0L) return(rep(TRUE, n))
    e <- hd$data[, r$elig + 1L]
    !is.na(e) & e != 0
  }, logical(n)), n)
}

# The split of one cell as proportions of its cross pairs, the counts kept
# as attribute "pairs".
cell_split <- function(hd, ref, trt, threads = 1L, sc = NULL, key = NULL) {
  cnt <- undecided_split(hd, ref, trt, threads, sc, key)
  structure(cnt / cross_pairs(ref, trt), pairs = cnt, skipped = attr(cnt, "skipped"))
}

# The split of every cell of a comparison.
cells_split <- function(hd, cells, threads = 1L, sc = NULL) {
  out <- lapply(seq_along(cells), function(i) cell_split(hd, cells[[i]]$ref, cells[[i]]$trt,
                                                         threads, sc, names(cells)[i]))
  names(out) <- names(cells)
  out
}

# The number of pairs across two sets of rows, in doubles: a product of two
# integer lengths overflows from 46,341 rows each.
cross_pairs <- function(ref, trt) as.numeric(length(ref)) * length(trt)

# Strata combined: proportions weighted as the wins and losses are, counts
# summed.
combine_split <- function(split, w) {
  w <- w / sum(w)
  props <- Reduce(`+`, Map(function(x, wi) wi * x[, , drop = FALSE], split, w))
  skipped <- unlist(lapply(split, attr, "skipped"))
  structure(props, pairs = Reduce(`+`, lapply(split, attr, "pairs")),
            skipped = if (length(skipped)) skipped[1])
}

# A split that is not computed: NA proportions and counts.
no_split <- function(K) {
  na <- matrix(NA_real_, K, 2L, dimnames = list(NULL, c("neutral", "uninformative")))
  structure(na, pairs = na)
}

# The split's scan of the cross pairs of `rules` and `data` (the reference
# group's n_ref rows first), wherever it runs.
split_native <- function(rules, data, n_ref, unknown, applies, tte, km, threads) {
  # Kaplan-Meier scoring from each group's curve; a fixed number of blocks:
  # the sums of weights never depend on the threads
  curve <- if (km) rep(0:1, c(n_ref, nrow(data) - n_ref)) else integer()
  native_split(rules, data, n_ref, unknown, applies, tte, curve = curve, blocks = 64L,
               threads = threads)
}
