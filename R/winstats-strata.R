# Groups, comparisons and strata of the win statistics: which sets of rows are
# compared with which, and how strata are weighted.

# A grouping of two or more levels (exactly two with `two`), as a factor
# without unused levels.
resolve_groups <- function(group, data, two = FALSE) {
  g <- resolve_column(group, data, "group")
  # a factor made here has no unused level to drop
  g <- if (is.factor(g)) droplevels(g) else as.factor(g)
  if (two && nlevels(g) != 2L)
    abort(sprintf("`group` must have exactly two levels, not %d%s", nlevels(g),
                  if (nlevels(g) > 2L) ": for three or more groups use win_statistics()" else ""),
          class = "korvat_error_group")
  if (nlevels(g) < 2L)
    abort(sprintf("`group` must have at least two levels, not %d", nlevels(g)))
  g
}

# The comparisons as a list of (reference level, compared level) pairs.
resolve_comparisons <- function(g, ref, comparisons) {
  lv <- levels(g)
  if (is.null(ref)) {
    ref <- lv[1]
  } else {
    # a list or data frame of one column has length 1 too
    if (!is.atomic(ref) || length(ref) != 1L || is.na(ref) || !as.character(ref) %in% lv)
      abort(sprintf("`ref` must be one of the levels of `group` (%s), not %s",
                    paste0("\"", lv, "\"", collapse = ", "),
                    if (is.atomic(ref)) paste0("\"", paste(ref, collapse = ", "), "\"")
                    else describe_value(ref)),
            class = "korvat_error_ref")
    ref <- as.character(ref)
  }
  ordered <- c(ref, setdiff(lv, ref))
  if (comparisons == "reference") {
    lapply(ordered[-1], function(b) c(ref, b))
  } else {
    cb <- utils::combn(ordered, 2L)
    lapply(seq_len(ncol(cb)), function(j) cb[, j])
  }
}

# Strata as a factor (or NULL); every level must hold subjects.
resolve_strata <- function(strata, data) {
  if (is.null(strata)) return(NULL)
  s <- resolve_column(strata, data, "strata", class = "korvat_error_strata")
  s <- as.factor(s)
  empty <- levels(s)[tabulate(s, nlevels(s)) == 0L]
  if (length(empty))
    abort(sprintf("`strata`: stratum \"%s\" has no subjects; drop unused levels with droplevels()",
                  empty[1]), class = "korvat_error_strata")
  s
}

# The cells of one comparison: for each stratum, the rows of the reference and
# of the compared group. Every stratum must hold both groups; the strata that
# do not are named (the first few, and how many) in one error.
comparison_cells <- function(g, s, pair) {
  strata_lv <- if (is.null(s)) "all" else levels(s)
  S <- length(strata_lv)
  stratum <- if (!is.null(s)) factor(as.integer(s), levels = seq_len(S))
  # the rows of a level by its code (g == level would spell out every
  # subject's level first); without strata, one cell of them all
  codes <- unclass(g)
  side_rows <- function(level) {
    rows <- which(codes == match(level, levels(g)))
    if (is.null(s)) list(rows) else split(rows, stratum[rows])
  }
  ref <- side_rows(pair[1]); trt <- side_rows(pair[2])
  n_ref <- lengths(ref, use.names = FALSE); n_trt <- lengths(trt, use.names = FALSE)
  for (side in 1:2) {
    empty <- which((if (side == 1L) n_ref else n_trt) == 0L)
    if (!length(empty)) next
    where <- if (is.null(s)) "the data" else if (length(empty) == 1L)
      sprintf("stratum \"%s\"", strata_lv[empty]) else
      sprintf("%s strata (%s)", format(length(empty), big.mark = ","),
              name_some(strata_lv[empty]))
    abort(sprintf("`strata`: %s %s no subject of group \"%s\", so %s cannot be compared with %s there; merge or drop %s",
                  where, if (length(empty) > 1L) "have" else "has", pair[side], pair[2], pair[1],
                  if (length(empty) > 1L) "those strata" else "that stratum"),
          class = "korvat_error_strata")
  }
  cells <- .mapply(function(r, t) list(ref = r, trt = t), list(unname(ref), unname(trt)), NULL)
  names(cells) <- strata_lv
  cells
}

# Every stratum of a comparison needs two subjects of each group for the
# variance of its statistics.
check_cell_sizes <- function(cells, pair, s) {
  small <- which(vapply(cells, function(cl) min(length(cl$ref), length(cl$trt)), numeric(1)) < 2)
  if (!length(small)) return(invisible())
  where <- if (is.null(s)) "the data" else if (length(small) == 1L)
    sprintf("stratum \"%s\"", names(cells)[small]) else
    sprintf("%s strata (%s)", format(length(small), big.mark = ","), name_some(names(cells)[small]))
  abort(sprintf("`group`: %s vs %s has fewer than two subjects of a group in %s, so its variance cannot be estimated; merge strata, or use inference = \"permutation\"",
                pair[2], pair[1], where), class = "korvat_error_strata")
}

# The first few of many names, quoted, with how many are left out: long
# condition messages say a count rather than list thousands of strata.
name_some <- function(x, first = 5L, quote = TRUE, sep = ", ") {
  x <- unique(as.character(x))
  shown <- utils::head(x, first)
  shown <- paste0(if (quote) "\"", shown, if (quote) "\"", collapse = sep)
  if (length(x) > first) sprintf("%s and %s more", shown, format(length(x) - first, big.mark = ","))
  else shown
}

# Stratum weights: proportional to n1 n2 / (n1 + n2), to the number of cross
# pairs n1 n2, to the number of subjects n1 + n2, equal, or to the inverse of the variance of the stratum's net
# benefit over the whole hierarchy.
stratum_weights <- function(moms, sizes, weights, strata_lv) {
  switch(weights,
    size = return(vapply(sizes, function(n) prod(n) / sum(n), numeric(1))),
    pairs = return(vapply(sizes, prod, numeric(1))),
    subjects = return(vapply(sizes, sum, numeric(1))),
    equal = return(rep(1, length(sizes))))
  v <- stratum_nb_variance(moms)
  bad <- !is.finite(v) | v <= 0
  if (any(bad))
    abort(sprintf("`weights = \"inverse variance\"`: the net benefit of stratum \"%s\" has no positive variance; use weights = \"size\"",
                  strata_lv[which(bad)[1]]), class = "korvat_error_strata")
  1 / v
}

# Variance of each stratum's net benefit over the whole hierarchy.
stratum_nb_variance <- function(moms) {
  K <- nrow(moms[[1]])
  vapply(moms, function(m) m[K, "vw"] + m[K, "vl"] - 2 * m[K, "cwl"], numeric(1))
}

# Cochran's test of heterogeneity of the net benefit (whole hierarchy) across
# strata: Q is the inverse-variance weighted sum of squared deviations of the
# stratum estimates from their inverse-variance mean, chi-squared with S - 1
# degrees of freedom under homogeneity; I^2 = max(0, (Q - df) / Q) is the share
# of the variation beyond chance. Whatever weights combine the strata, the test
# uses inverse-variance weights, as the test is built on them. Strata whose net
# benefit has no positive variance cannot enter the test (NA).
heterogeneity_test <- function(moms) {
  K <- nrow(moms[[1]])
  est <- vapply(moms, function(m) m[K, "pw"] - m[K, "pl"], numeric(1))
  v <- stratum_nb_variance(moms)
  S <- length(moms)
  if (S < 2L || any(!is.finite(v) | v <= 0))
    return(data.frame(Q = NA_real_, df = S - 1L, p.value = NA_real_, I2 = NA_real_))
  w <- 1 / v
  Q <- sum(w * (est - sum(w * est) / sum(w))^2)
  df <- S - 1L
  data.frame(Q = Q, df = df, p.value = stats::pchisq(Q, df, lower.tail = FALSE),
             I2 = if (Q > 0) max(0, (Q - df) / Q) else 0)
}
