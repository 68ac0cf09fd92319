# The pairs a level leaves undecided, split into neutral pairs (both outcomes
# known and within the threshold, or the rule does not apply to the pair) and
# uninformative ones (censoring hides the order, or an outcome is missing).
#
# The streaming scans keep one uninformative flag per pair over all levels, so
# the split level by level scores the cross pairs explicitly, a chunk of
# reference subjects at a time: the whole hierarchy gives the level that
# decided each pair, each time-to-event rule on its own gives its censoring
# flag there, and missing values come from the subjects' data.

# Counts per level (rows) of neutral and uninformative cross pairs of one cell;
# NA with Kaplan-Meier scoring, where censored pairs carry fractional weights
# that the next level receives only in part.
undecided_split <- function(hd, ref, trt, chunk = 2^20) {
  K <- length(hd$rules)
  out <- matrix(0, K, 2L, dimnames = list(NULL, c("neutral", "uninformative")))
  if (uses_km(hd)) return(out * NA_real_)
  # the explicit scoring runs on one thread, several times slower than the
  # streamed scans: past the limit the split is left out (NA) rather than
  # multiply the time of a large analysis
  limit <- getOption("korvat.split_max_pairs", 1e7)
  if (as.numeric(length(ref)) * length(trt) > limit) return(out * NA_real_)
  unknown <- rule_outcome_unknown(hd)
  applies <- rule_applies(hd)
  # only rules on event times or over a follow-up window can meet censoring
  tte <- vapply(hd$rules, function(r) r$type != 1L || !is.null(r$fu), logical(1))
  n2 <- length(trt)
  per <- max(1L, chunk %/% max(1L, n2))
  for (start in seq(1L, length(ref), by = per)) {
    a <- ref[start:min(length(ref), start + per - 1L)]
    i <- rep(a, each = n2); j <- rep(trt, times = length(a))
    lev <- score_pairs(hd$rules, hd$data, i, j)$level
    for (k in seq_len(K)) {
      undecided <- lev == 0L | lev > k
      if (!any(undecided)) next
      ii <- i[undecided]; jj <- j[undecided]
      unk <- unknown[ii, k] | unknown[jj, k]
      if (tte[k]) unk <- unk | score_pairs(hd$rules[k], hd$data, ii, jj)$uninf == 1L
      unk <- unk & applies[ii, k] & applies[jj, k]
      out[k, ] <- out[k, ] + c(sum(!unk), sum(unk))
    }
  }
  out
}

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
cell_split <- function(hd, ref, trt) {
  cnt <- undecided_split(hd, ref, trt)
  structure(cnt / (length(ref) * length(trt)), pairs = cnt)
}

# Strata combined: proportions weighted as the wins and losses are, counts
# summed.
combine_split <- function(split, w) {
  w <- w / sum(w)
  props <- Reduce(`+`, Map(function(x, wi) wi * x[, , drop = FALSE], split, w))
  structure(props, pairs = Reduce(`+`, lapply(split, attr, "pairs")))
}
