# The scan of the pairs across two groups, every level in one visit.
#
# This is the one shape the two-group analyses read (win_statistics(), the
# group part of gpc_counts(), the bootstrap), and what another way of scanning
# (a cluster, another scoring) has to return to plug in:
#
#   scan_cross_levels(hd, side, stratum, weight, blocks, threads) returns
#     wins, losses  n x L matrices (rows of hd$data, levels of the hierarchy):
#                   the pairs the subject won / lost at that level against the
#                   other group of its stratum, each pair counted with the
#                   other subject's weight; NA for rows outside the comparison;
#     ties          per row, the pairs still tied after the last level (NA
#                   outside);
#     uninf         pairs censoring left open (weighted by both subjects);
#     cens_tie      those of them tied after every level;
#     n_pairs       the number of pairs across the groups (unweighted);
#     strata_unknown (counting only) S x L, a row per stratum: the pairs
#                   tied before each level and left uninformative by it,
#                   summed over the stratum's subjects of side 1 (see
#                   undecided_split()).
#   `side` is 1 for the reference group, 2 for the compared group and NA for
#   rows left out; `stratum` (integer codes or NULL) restricts the pairs to
#   rows of one stratum; `weight` (NULL, or one value per row) counts each pair
#   with the product of its subjects' weights: a bootstrap resample as the
#   multiplicities of the subjects drawn. Without weights every count is a
#   whole number of pairs (with Gehan scoring) and exact.
#
# Cumulating the per-level columns gives each subject's wins and losses on the
# hierarchy cut after each level, so every level's statistics and their
# U-statistic projections come from this single visit of the n1 x n2 pairs.
scan_cross_levels <- function(hd, side, stratum = NULL, weight = NULL, blocks, threads) {
  if (counting_on(hd)) return(count_cross_levels(hd, side, stratum, weight))
  n <- nrow(hd$data)
  L <- length(hd$rules)
  st <- if (is.null(stratum)) rep(1L, n) else as.integer(stratum)
  keep <- which(!is.na(side))
  # Stratum by stratum, one group first: the reference group with
  # Kaplan-Meier scoring (each pair scored with its reference subject first,
  # as in the all-pairs scans), otherwise the larger group, whose sums the
  # scan keeps in registers. Gehan counts do not depend on the order.
  part <- side
  if (!uses_km(hd) && length(keep)) {
    sk <- match(st[keep], unique(st[keep]))
    first <- side[keep] == 1L
    flip <- tabulate(sk[!first], max(sk)) > tabulate(sk[first], max(sk))
    swap <- keep[flip[sk]]
    part[swap] <- 3L - side[swap]
  }
  ord <- keep[order(st[keep], part[keep])]  # order() is stable
  out <- list(wins = matrix(NA_real_, n, L), losses = matrix(NA_real_, n, L),
              ties = rep(NA_real_, n), uninf = 0, cens_tie = 0, n_pairs = 0)
  # Kaplan-Meier curves are those of each group within its stratum, as when
  # each stratum is scanned on its own.
  parts <- if (uses_km(hd)) split(ord, st[ord]) else list(ord)
  for (rows in parts) {
    if (!length(rows)) next
    r <- cross_levels_native(hd_subset(hd, rows), part[rows], st[rows], weight[rows], blocks,
                             threads)
    out$wins[rows, ] <- r$wins
    out$losses[rows, ] <- r$losses
    out$ties[rows] <- r$ties
    out$uninf <- out$uninf + r$uninf
    out$cens_tie <- out$cens_tie + r$cens_tie
    out$n_pairs <- out$n_pairs + r$n_pairs
  }
  out
}

# One native call over rows already ordered stratum by stratum, the group
# marked 1 in `part` first, on the backend `hd` carries.
cross_levels_native <- function(hd, part, st, weight, blocks, threads) {
  m <- length(part)
  last <- c(which(diff(st) != 0L), m)
  first <- c(1L, utils::head(last, -1L) + 1L)
  n_first <- vapply(seq_along(first), function(i) sum(part[first[i]:last[i]] == 1L), numeric(1))
  bounds <- as.integer(rbind(first - 1L + n_first, last))
  curve <- if (uses_km(hd)) as.integer(part - 1L) else integer()
  weight <- if (is.null(weight)) numeric() else as.numeric(weight)
  backend_levels(hd_backend(hd), hd, bounds, weight, curve, blocks, threads)
}

# Per-level columns cumulated: each subject's wins (or losses) on the
# hierarchy cut after each level.
cumulate_levels <- function(m) {
  for (k in seq_len(ncol(m))[-1L]) m[, k] <- m[, k - 1L] + m[, k]
  m
}

# Tables of the per-level columns of a scan, made by the native routine
# without copying any column (at 10^6 subjects a column copy is 8 MB, and the
# analysis would make dozens): the same sums in the same order and the same
# operations as the R expression each replaces, so the same bits.
count_tables <- function(sum, ...) call_native(`_korvat_cpp_count`, list(sum = sum, ...))

# colSums(m[rows, , drop = FALSE]); `rows` row numbers or a logical vector.
rows_col_sums <- function(m, rows) {
  if (is.logical(rows)) {
    if (anyNA(rows)) return(colSums(m[rows, , drop = FALSE]))
    rows <- which(rows)
  }
  out <- count_tables("rows_col_sums", M = as_double_matrix(m), rows = as.integer(rows))
  names(out) <- colnames(m)
  out
}

# cumulate_levels(m)[rows, , drop = FALSE] / d (d one number, or one per
# row) as the one matrix returned.
cumulated_rows <- function(m, rows, d) {
  x <- count_tables("cumulated_rows", M = as_double_matrix(m), rows = as.integer(rows),
                    d = as.numeric(d))
  if (!is.null(dimnames(m))) dimnames(x) <- list(rownames(m)[rows], colnames(m))
  x
}

# cbind(rowSums(sc$wins), rowSums(sc$losses), sc$ties) with dimnames
# list(row_names, c("wins", "losses", "ties")).
scan_cross_sums <- function(sc, row_names)
  count_tables("cross_sums", wins = as_double_matrix(sc$wins), losses = as_double_matrix(sc$losses),
               ties = as.numeric(sc$ties), row_names = row_names)

# Per group (side 1 and 2) the sums of each level's wins and losses over its
# rows (2 x L matrices) and of the ties (2): colSums(sc$wins[side == g, ,
# drop = FALSE]) and sum(sc$ties[side == g]).
scan_group_sums <- function(sc, side)
  count_tables("group_sums", wins = as_double_matrix(sc$wins), losses = as_double_matrix(sc$losses),
               ties = as.numeric(sc$ties),
               side = if (typeof(side) == "integer") side else as.integer(side))

as_double_matrix <- function(m) {
  if (!is.double(m)) storage.mode(m) <- "double"
  m
}
