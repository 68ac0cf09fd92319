# Designs whose units of independence are not the subjects: matched sets
# (each treated subject compared with its own controls only) and clusters of
# subjects that share something (two eyes of a patient, the teeth of a mouth,
# the patients of a centre).

# A matched-set or cluster grouping as a factor, one level per set, with every
# row in one set.
resolve_units <- function(x, data, arg) {
  u <- resolve_column(x, data, arg, class = "korvat_error_argument")
  factor(u)
}

# Matched sets: the pairs are those within a set across the two groups, and
# the sets are the independent units. With W_s, L_s and P_s the pairs of set s
# won, lost and formed by the compared group (cumulated over the levels), the
# proportions are pooled over the sets, pw = sum W_s / sum P_s (every pair
# counts alike), and their variances are those of ratio estimators with the
# sets as units: the influence of set s on pw is (W_s - pw P_s) / sum P_s,
# and var(pw) = S / (S - 1) times the sum of its squares (S sets). In a
# one-to-one design (P_s = 1) the net benefit is the mean of the pair
# outcomes and its standard error that of a mean, sd / sqrt(S).
# `sc` is the cross-levels scan with the sets as strata; sets without both
# groups have no pairs and were left out by the caller.
matched_moments <- function(sc, side, set) {
  trt <- which(side == 2L); ref <- which(side == 1L)
  lv <- sort(unique(as.integer(set[trt])))
  code <- function(rows) match(as.integer(set[rows]), lv)
  W <- rowsum(cumulate_levels(sc$wins)[trt, , drop = FALSE], code(trt), reorder = TRUE)
  L <- rowsum(cumulate_levels(sc$losses)[trt, , drop = FALSE], code(trt), reorder = TRUE)
  P <- tabulate(code(trt), length(lv)) * tabulate(code(ref), length(lv))
  list(m = unit_moments(W, L, as.numeric(P)), n = c(length(ref), length(trt)), proj = NULL,
       n_sets = length(lv))
}

# The moments matrix of the level tables (pw, pl, vw, vl, cwl, vc per level)
# from per-unit totals W, L (units x levels) and pairs P (per unit).
unit_moments <- function(W, L, P) {
  S <- nrow(W)
  tot <- sum(P)
  pw <- colSums(W) / tot
  pl <- colSums(L) / tot
  a <- (W - outer(P, pw)) / tot
  b <- (L - outer(P, pl)) / tot
  f <- if (S > 1) S / (S - 1) else NA_real_
  d <- a - b
  dc <- d - cbind(0, d[, -ncol(d), drop = FALSE])
  cbind(pw = pw, pl = pl, vw = f * colSums(a^2), vl = f * colSums(b^2), cwl = f * colSums(a * b),
        vc = f * colSums(dc^2))
}

# Cluster-robust moments of one cell from its subjects' projections (the
# per-subject shares won and lost, with the curves' influence when it is
# counted). The usual U-statistic variance is a sum of squared influences:
# subject i of a group of size n_g adds (w_i - pw)^2 / (n_g (n_g - 1)), the
# group's sample variance over n_g. Here each subject's influence
# (w_i - pw) / sqrt(n_g (n_g - 1)) is first added within its cluster, over
# both groups, and the cluster totals are squared; with one subject per
# cluster this is exactly the usual variance.
cluster_moments <- function(p, cluster) {
  K <- ncol(p$trt$w)
  rows <- c(p$trt$rows, p$ref$rows)
  id <- cluster[rows]
  n1 <- p$n[1]; n2 <- p$n[2]
  infl <- function(x2, x1, pk) rbind(sweep(x2, 2, pk) / sqrt(n2 * (n2 - 1)),
                                     sweep(x1, 2, pk) / sqrt(n1 * (n1 - 1)))
  a <- rowsum(infl(p$trt$w, p$ref$w, p$pw), id)
  b <- rowsum(infl(p$trt$l, p$ref$l, p$pl), id)
  d <- a - b
  dc <- d - cbind(0, d[, -K, drop = FALSE])
  out <- cbind(pw = p$pw, pl = p$pl, vw = colSums(a^2), vl = colSums(b^2), cwl = colSums(a * b),
               vc = colSums(dc^2))
  # the Kaplan-Meier curves' ends, a part of their own (R/km-tail.R)
  if (!is.null(p$tail)) out[, c("vw", "vl", "cwl", "vc")] <- out[, c("vw", "vl", "cwl", "vc")] +
    tail_moments(p$tail, K)
  out
}

# Checks of a matched design: the sets as a factor, every set with at least
# one subject of each compared group (others are left out, with a warning
# that counts them), at least two sets left.
matched_sets <- function(match, data, g, pair) {
  set <- resolve_units(match, data, "match")
  in_pair <- g %in% pair
  has <- table(set[in_pair], factor(g[in_pair], levels = pair))
  ok <- rownames(has)[has[, 1] > 0 & has[, 2] > 0]
  dropped <- sum(rowSums(has) > 0) - length(ok)
  if (dropped > 0)
    warn(sprintf("`match`: %d matched set%s without both \"%s\" and \"%s\" left out of %s vs %s",
                 dropped, if (dropped == 1) "" else "s", pair[1], pair[2], pair[2], pair[1]),
         class = "korvat_warning_match")
  if (length(ok) < 2L)
    abort(sprintf("`match`: %s vs %s needs at least two matched sets holding both groups, not %d",
                  pair[2], pair[1], length(ok)), class = "korvat_error_strata")
  keep <- in_pair & set %in% ok
  list(set = set, keep = keep, n_sets = length(ok))
}
