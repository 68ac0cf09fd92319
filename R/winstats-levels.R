# Level-by-level win statistics of one group against another within one set
# of subjects (a "cell": a comparison within one stratum, or the whole cohort).
#
# The statistic of the hierarchy truncated to its first k rules is the
# cumulative statistic up to level k; the one scan of the pairs across the
# groups (scan_cross_levels()) gives each subject's wins and losses at every
# level, cumulated here, and the projections of the U-statistics are these
# per-subject proportions. Kaplan-Meier scores whose standard errors carry the
# curves' influence take one influence scan per level of the hierarchy cut
# there (cell_moments_km()).

# The reference (side 1) and compared (side 2) rows of a comparison's cells,
# NA elsewhere: what scan_cross_levels() takes.
cells_side <- function(cells, n) {
  side <- rep(NA_integer_, n)
  for (cl in cells) {
    side[cl$ref] <- 1L
    side[cl$trt] <- 2L
  }
  side
}

# Each subject's projection in one cell, level by level: the proportions of
# the other group it beats and loses to, seen from `trt` (so a reference
# subject's `w` is the share of `trt` subjects that beat it), cumulated up to
# each level, and the proportions pw, pl of each level. `ref` and `trt` are
# row numbers. The variances, the influence terms and the joint distribution
# used for multiplicity are all built on these matrices. From the per-level
# per-subject sums of the cross scan (`sc`: its wins and losses):
cum_projections <- function(sc, ref, trt) {
  n1 <- length(ref); n2 <- length(trt)
  w2 <- cumulated_rows(sc$wins, trt, n1); l2 <- cumulated_rows(sc$losses, trt, n1)
  list(trt = list(w = w2, l = l2, rows = trt),
       ref = list(w = cumulated_rows(sc$losses, ref, n2), l = cumulated_rows(sc$wins, ref, n2),
                  rows = ref),
       n = c(n1, n2), pw = colMeans(w2), pl = colMeans(l2))
}

# The same projections from one scan of the hierarchy cut after each level in
# `levels` (by default all): with Kaplan-Meier scoring and `km_se = "curves"`
# each subject's projection also carries its influence on the proportions
# through its group's curves (see cell_projections()); and for a single level.
cell_level_projections <- function(hd, ref, trt, blocks, threads, km_se = "curves",
                                   levels = seq_along(hd$rules)) {
  n1 <- length(ref); n2 <- length(trt)
  sub <- hd_subset(hd, c(ref, trt))
  code <- rep(c(2L, 1L), c(n1, n2))
  is_trt <- code == 1L
  K <- length(levels)
  w2 <- l2 <- matrix(0, n2, K); w1 <- l1 <- matrix(0, n1, K)
  pw <- pl <- numeric(K)
  # with the curves' influence, one scan returns every cut of the hierarchy
  cuts <- if (uses_km(sub) && identical(km_se, "curves"))
    scan_cross_influence(hd_subset(sub, k = max(levels)), code, blocks, threads)
  for (c in seq_len(K)) {
    proj <- if (is.null(cuts)) {
      cell_projections(hd_subset(sub, k = levels[c]), code, blocks, threads, km_se)
    } else {
      k <- levels[c]
      sums_projections(matrix(cuts$cut_sums[, , k], ncol = 3), matrix(cuts$cut_psi[, , k], ncol = 2),
                       is_trt)
    }
    w2[, c] <- proj$w[is_trt]; l2[, c] <- proj$l[is_trt]
    w1[, c] <- proj$w[!is_trt]; l1[, c] <- proj$l[!is_trt]
    pw[c] <- proj$pw; pl[c] <- proj$pl
  }
  out <- list(trt = list(w = w2, l = l2, rows = trt), ref = list(w = w1, l = l1, rows = ref),
              n = c(n1, n2), pw = pw, pl = pl)
  # the jumps of the curves' ends, which no derivative sees (R/km-tail.R)
  if (!is.null(cuts))
    out$tail <- km_tail_terms(hd_subset(hd, k = max(levels)), ref, trt, out, blocks, threads, levels)
  out
}

# Moments of one cell, level by level: a matrix with one row per level of
# the cumulative proportions of wins (pw) and losses (pl) of `trt`, the
# covariance of the two (vw, vl, cwl) and the variance of the level's own
# contribution to the net benefit (vc); the group sizes; and the projections.
cell_moments <- function(sc, ref, trt) {
  p <- cum_projections(sc, ref, trt)
  list(m = projection_moments(p), n = p$n, proj = p)
}

# The same with Kaplan-Meier scoring when the standard errors carry the
# curves' influence: one influence scan, which returns every cut of the
# hierarchy.
cell_moments_km <- function(hd, ref, trt, blocks, threads, km_se = "curves") {
  p <- cell_level_projections(hd, ref, trt, blocks, threads, km_se)
  list(m = projection_moments(p), n = p$n, proj = p)
}

projection_moments <- function(p) {
  n1 <- p$n[1]; n2 <- p$n[2]
  K <- ncol(p$trt$w)
  g2 <- group_moments(p$trt$w, p$trt$l); g1 <- group_moments(p$ref$w, p$ref$l)
  out <- cbind(pw = p$pw, pl = p$pl, vw = g2$vw / n2 + g1$vw / n1, vl = g2$vl / n2 + g1$vl / n1,
               cwl = g2$cwl / n2 + g1$cwl / n1, vc = g2$vs / n2 + g1$vs / n1)
  if (!is.null(p$tail)) out[, c("vw", "vl", "cwl", "vc")] <- out[, c("vw", "vl", "cwl", "vc")] +
    tail_moments(p$tail, K)
  out
}

# One group's projections W and L (a column per level): per level the
# variances of w and l, their covariance (proj_cov()) and the variance of the
# level's own step of w - l, from var() and cov() of whole matrices, whose
# diagonals are the columns' own to the bit: no column is copied out (at 10^6
# subjects each copy is 8 MB), and the steps are made in one native pass.
group_moments <- function(W, L) {
  K <- ncol(W)
  if (nrow(W) < 2L) return(list(vw = rep(NA_real_, K), vl = rep(NA_real_, K),
                                cwl = rep(NA_real_, K), vs = rep(NA_real_, K)))
  D <- count_tables("level_steps", W = as_double_matrix(W), L = as_double_matrix(L))
  list(vw = diag(stats::var(W)), vl = diag(stats::var(L)), cwl = diag(stats::cov(W, L)),
       vs = diag(stats::var(D)))
}

# Each subject's projection of the proportions of cross-group pairs won (w)
# and lost (l) by the group coded 1, and the proportions themselves (pw, pl).
# A subject of that group beats a share w of the other group; a subject of the
# other group is beaten by a share w of it. The proportions are the means of
# either group's projections. With the curves' influence (psi, on the totals
# of wins and losses), subject i of a group of size n_g adds
# n_g psi_i / (n1 n2): its first-order effect on the proportion, scaled as the
# projections are.
cell_projections <- function(hd, code, blocks, threads, km_se = "curves") {
  curves <- uses_km(hd) && identical(km_se, "curves")
  cr <- if (curves) scan_cross_influence(hd, code, blocks, threads)
        else scan_cross(hd, code, blocks, threads)
  sums_projections(cr$cross_sums, if (curves) cr$psi, code == 1L)
}

# The projections from a scan's cross sums (n x 3) and, when the curves'
# influence counts, its influence on the totals (n x 2, or NULL).
sums_projections <- function(cs, psi, is_trt) {
  n2 <- sum(is_trt); n1 <- length(is_trt) - n2
  w <- ifelse(is_trt, cs[, 1] / n1, cs[, 2] / n2)
  l <- ifelse(is_trt, cs[, 2] / n1, cs[, 1] / n2)
  pw <- mean(w[is_trt]); pl <- mean(l[is_trt])
  if (!is.null(psi)) {
    share <- ifelse(is_trt, 1 / n1, 1 / n2)
    w <- w + psi[, 1] * share
    l <- l + psi[, 2] * share
  }
  list(w = w, l = l, pw = pw, pl = pl)
}

# Sample covariance of the (wins, losses) projections as (var w, var l, cov);
# NA for a group of one subject.
proj_cov <- function(w, l) {
  if (length(w) < 2L) return(c(NA_real_, NA_real_, NA_real_))
  # each entry of cov(cbind(w, l)) on its own, without the matrix of both
  c(stats::var(w), stats::var(l), stats::cov(w, l))
}

# The three statistics (and their standard errors, on the log scale for the
# ratio and the odds) from the proportions of wins and losses and their
# covariance. Vectorised over levels.
#
# Degenerate cases get no standard error rather than a confident 0 or a NaN:
# without any decided pair (every subject censored, say) the projections are
# all 0 and say nothing about the variance; a win ratio with no pair lost (or
# none won) is infinite (or 0) and its log has no delta-method variance; a
# win odds of 0 or infinity likewise.
win_stats_from_moments <- function(pw, pl, vw, vl, cwl) {
  pt <- 1 - pw - pl
  nb <- pw - pl
  decided <- !is.na(pw) & !is.na(pl) & pw + pl > 0
  se_nb <- ifelse(decided, sqrt(pmax(vw + vl - 2 * cwl, 0)), NA_real_)
  both <- decided & pw > 0 & pl > 0
  se_log_wr <- ifelse(both, sqrt(pmax(vw / pw^2 + vl / pl^2 - 2 * cwl / (pw * pl), 0)), NA_real_)
  wo <- (pw + pt / 2) / (pl + pt / 2)
  se_log_wo <- ifelse(decided & abs(nb) < 1, 2 * se_nb / (1 - nb^2), NA_real_)
  list(nb = nb, se_nb = se_nb, wr = ifelse(decided, pw / pl, NA_real_), se_log_wr = se_log_wr,
       wo = wo, se_log_wo = se_log_wo)
}

# Long table of the three statistics per level: estimate, standard error on
# the scale of the interval (log for ratio and odds; for the net benefit its
# own scale, or atanh with nb_scale = "atanh"), interval, z and p value for no
# difference on that scale.
stat_table <- function(mom, level_names, z, nb_scale = "identity") {
  s <- win_stats_from_moments(mom[, "pw"], mom[, "pl"], mom[, "vw"], mom[, "vl"], mom[, "cwl"])
  K <- length(level_names)
  one <- function(name, est, se, scale) {
    tr <- working_scale(scale)
    centre <- tr$to(est)
    if (scale == "atanh") se <- se / (1 - est^2)
    se[!is.finite(centre)] <- NA_real_  # a net benefit of -1 or 1 has no atanh interval
    lo <- tr$from(centre - z * se); hi <- tr$from(centre + z * se)
    zz <- centre / se
    # an infinite estimate (win ratio with no pair lost) has no interval
    lo[is.na(se)] <- NA_real_
    hi[is.na(se)] <- NA_real_
    list(level = level_names, statistic = rep(name, K), estimate = est, std.error = se,
         conf.low = lo, conf.high = hi, z = zz, p.value = 2 * stats::pnorm(-abs(zz)),
         scale = rep(scale, K))
  }
  parts <- list(one("net benefit", s$nb, s$se_nb, nb_scale), one("win ratio", s$wr, s$se_log_wr, "log"),
                one("win odds", s$wo, s$se_log_wo, "log"))
  # the three tables stacked
  plain_df(lapply(stats::setNames(nm = names(parts[[1]])), function(col)
    do.call(c, lapply(parts, `[[`, col))))
}

# data.frame(cols, stringsAsFactors = FALSE) for a named list of plain
# vectors of one length, without its conversions of each column (a large
# share of a small analysis' time); anything else takes data.frame().
plain_df <- function(cols) {
  n <- length(cols[[1L]])
  plain <- vapply(cols, function(x) is.atomic(x) && is.null(attributes(x)) && length(x) == n,
                  logical(1))
  if (!all(plain) || !nzchar(paste(names(cols), collapse = "")) ||
      !identical(names(cols), make.names(names(cols), unique = TRUE)))
    return(do.call(data.frame, c(cols, stringsAsFactors = FALSE)))
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# The scale on which a statistic's interval is symmetric, and back.
working_scale <- function(scale) {
  switch(scale,
         identity = list(to = identity, from = identity),
         log = list(to = log, from = exp),
         atanh = list(to = atanh, from = tanh))
}

# Per level: proportions of pairs won by trt and by ref at that level, pairs
# still tied after it (split into neutral and uninformative pairs, as
# proportions and counts of the cross pairs: `split` holds the proportions
# and, as attribute "pairs", the counts), and the level's contribution to the
# net benefit.
level_table <- function(mom, level_names, z, split, K = nrow(mom)) {
  pw <- mom[, "pw"]; pl <- mom[, "pl"]
  # each level's own share: the step from the level before, within each
  # table of K levels (several strata are stacked)
  first <- (seq_along(pw) - 1L) %% K == 0L
  wins <- pw - ifelse(first, 0, c(0, pw[-length(pw)]))
  losses <- pl - ifelse(first, 0, c(0, pl[-length(pl)]))
  # a level that decides no pair says nothing about its variance
  se <- ifelse(wins == 0 & losses == 0, NA_real_, sqrt(mom[, "vc"]))
  plain_df(list(level = level_names, wins = wins, losses = losses, ties = 1 - pw - pl,
                contribution = wins - losses, contribution.se = se,
                contribution.low = wins - losses - z * se, contribution.high = wins - losses + z * se,
                neutral = split[, "neutral"], uninformative = split[, "uninformative"],
                neutral.pairs = attr(split, "pairs")[, "neutral"],
                uninformative.pairs = attr(split, "pairs")[, "uninformative"]))
}

# Combines the moments of several strata with weights: proportions are
# weighted means, covariances add with squared weights. The weights are taken
# as fixed.
combine_moments <- function(moms, w) {
  w <- w / sum(w)
  m <- Reduce(`+`, Map(function(x, wi) {
    y <- x
    y[, c("pw", "pl")] <- wi * x[, c("pw", "pl")]
    y[, c("vw", "vl", "cwl", "vc")] <- wi^2 * x[, c("vw", "vl", "cwl", "vc")]
    y
  }, moms, w))
  m
}

# The moments and projections of every stratum's cell of one comparison at
# once (`cells` as comparison_cells() gives them), from the per-level
# per-subject sums of the cross scan: the figures of cell_moments() for each
# stratum, with the per-stratum means and covariances taken by rowsum() over
# all subjects instead of an R loop per stratum (so the variances equal
# those to rounding: their sums run in another order; the proportions keep
# their bits). Returns what cell_moments() returns, per stratum.
strata_moments <- function(sc, cells) {
  S <- length(cells)
  K <- ncol(sc$wins)
  ref_rows <- lapply(cells, `[[`, "ref"); trt_rows <- lapply(cells, `[[`, "trt")
  n1 <- lengths(ref_rows, use.names = FALSE); n2 <- lengths(trt_rows, use.names = FALSE)
  ref <- unlist(ref_rows, use.names = FALSE); trt <- unlist(trt_rows, use.names = FALSE)
  sr <- rep.int(seq_len(S), n1); st <- rep.int(seq_len(S), n2)
  W2 <- cumulated_rows(sc$wins, trt, n1[st]); L2 <- cumulated_rows(sc$losses, trt, n1[st])
  W1 <- cumulated_rows(sc$losses, ref, n2[sr]); L1 <- cumulated_rows(sc$wins, ref, n2[sr])
  end1 <- cumsum(n1); end2 <- cumsum(n2)
  # the proportions as colMeans() gives them, stratum by stratum: the
  # estimates keep their bits; only the variances' sums run in another order
  stratum_means <- function(M) {
    matrix(vapply(seq_len(S), function(i) colMeans(M[(end2[i] - n2[i] + 1L):end2[i], , drop = FALSE]),
                  numeric(K)), S, K, byrow = TRUE)
  }
  pw <- stratum_means(W2); pl <- stratum_means(L2)
  c2 <- grouped_cov(W2, L2, st, n2); c1 <- grouped_cov(W1, L1, sr, n1)
  step <- function(D) D - cbind(0, D[, -K, drop = FALSE])
  vc <- grouped_cov(step(W2 - L2), NULL, st, n2)$vx / n2 +
    grouped_cov(step(W1 - L1), NULL, sr, n1)$vx / n1
  vw <- c2$vx / n2 + c1$vx / n1; vl <- c2$vy / n2 + c1$vy / n1
  cwl <- c2$cxy / n2 + c1$cxy / n1
  cols <- c("pw", "pl", "vw", "vl", "cwl", "vc")
  lapply(seq_len(S), function(i) {
    a <- (end2[i] - n2[i] + 1L):end2[i]; b <- (end1[i] - n1[i] + 1L):end1[i]
    m <- matrix(c(pw[i, ], pl[i, ], vw[i, ], vl[i, ], cwl[i, ], vc[i, ]), K, 6L,
                dimnames = list(NULL, cols))
    proj <- list(trt = list(w = W2[a, , drop = FALSE], l = L2[a, , drop = FALSE], rows = trt_rows[[i]]),
                 ref = list(w = W1[b, , drop = FALSE], l = L1[b, , drop = FALSE], rows = ref_rows[[i]]),
                 n = c(n1[i], n2[i]), pw = pw[i, ], pl = pl[i, ])
    list(m = m, n = c(n1[i], n2[i]), proj = proj)
  })
}

# Per group g (1, 2, ... in order, each non-empty) of the rows of X (and Y):
# the sample variances of X's columns (vx), of Y's (vy) and their covariances
# (cxy), as group x column matrices, from the deviations from the group means;
# NA for a group of one row, as proj_cov() gives.
grouped_cov <- function(X, Y, g, n) {
  dev <- function(M) M - (rowsum(M, g) / n)[g, , drop = FALSE]
  dx <- dev(X)
  one <- n < 2L
  scale <- function(M) {
    M <- M / (n - 1)
    M[one, ] <- NA_real_
    M
  }
  out <- list(vx = scale(rowsum(dx * dx, g)))
  if (!is.null(Y)) {
    dy <- dev(Y)
    out$vy <- scale(rowsum(dy * dy, g))
    out$cxy <- scale(rowsum(dx * dy, g))
  }
  out
}

# Several tables of moments (or of the split) stacked in one, in order.
stack_rows <- function(tables) do.call(rbind, tables)

stack_split <- function(split) {
  structure(stack_rows(lapply(split, function(x) x[, , drop = FALSE])),
            pairs = stack_rows(lapply(split, attr, "pairs")))
}
