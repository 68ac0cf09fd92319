# Permutation test and bootstrap intervals of the win statistics.

# Permutation test of no difference on the (stratum-weighted) net benefit of
# the whole hierarchy. Pairs within a group cancel in the group's net wins, so
# the net wins of the compared group are the sum over its subjects of each
# subject's wins minus losses against every subject of the stratum's two
# groups: one scoring pass per stratum, then O(n) per relabelling.
#
# Kaplan-Meier scores depend on the group labels through each group's curves,
# so there every relabelling estimates the curves again and scores the pairs
# across the relabelled groups again (the two-group scan): the statistic is
# computed exactly as the printed estimate is.
permutation_test <- function(hd, cells, w, n_perm, progress, blocks, threads) {
  m <- vapply(cells, function(cl) length(cl$ref) + length(cl$trt), numeric(1))
  n2 <- vapply(cells, function(cl) length(cl$trt), numeric(1))
  # the weighted net benefit of stratum s when the subjects at positions `trt`
  # of the stratum (reference first, then compared group) form the compared group
  stat <- (if (uses_km(hd)) km_permuted_net else gehan_permuted_net)(hd, cells, w / sum(w), m, n2,
                                                                    blocks, threads)
  obs <- sum(vapply(seq_along(cells), function(s) stat(s, (m[s] - n2[s] + 1):m[s]), numeric(1)))
  draws <- numeric(n_perm)
  bar <- progress_bar(progress, n_perm)
  for (b in seq_len(n_perm)) {
    total <- 0
    for (s in seq_along(cells)) total <- total + stat(s, sample.int(m[s], n2[s]))
    draws[b] <- total
    bar$tick(b)
  }
  bar$close()
  # sums of the same numbers in another order differ by rounding only
  tol <- 1e-10 * max(1, abs(obs))
  list(p.value = (1 + sum(abs(draws) >= abs(obs) - tol)) / (n_perm + 1), n_perm = n_perm,
       observed = obs, draws = draws)
}

gehan_permuted_net <- function(hd, cells, wn, m, n2, blocks, threads) {
  tot <- lapply(cells, function(cl) net_wins(hd_subset(hd, c(cl$ref, cl$trt)), blocks, threads))
  scale <- wn / ((m - n2) * n2)
  function(s, trt) scale[s] * sum(tot[[s]][trt])
}

km_permuted_net <- function(hd, cells, wn, m, n2, blocks, threads) {
  subs <- lapply(cells, function(cl) hd_subset(hd, c(cl$ref, cl$trt)))
  # only the pairs across the relabelled groups, every level in one visit
  function(s, trt) {
    side <- rep(1L, m[s])
    side[trt] <- 2L
    sc <- scan_cross_levels(subs[[s]], side, NULL, NULL, blocks, threads)
    wn[s] * (sum(sc$wins[trt, ]) - sum(sc$losses[trt, ])) / (n2[s] * (m[s] - n2[s]))
  }
}

# Bootstrap of the three statistics at every level: subjects resampled with
# replacement within each group of each stratum. A resample is the cross scan
# of the observed cohort with each subject weighted by how often it was
# drawn, which gives the resampled cohort's sums without building it; with
# Kaplan-Meier scoring the same weights are the case weights of the curves,
# which are then the resample's curves (on a cluster as well: each worker
# estimates them from the weighted rows it holds). Inverse-variance weights
# with the curves' influence in the variance still build and scan each
# stratum's resample (cell_point_km()): the influence scan takes no weights.
# `rebuild` takes that path for every resample (the same draws from the same
# seed). Returns the draws as an array (resample, stratum key, level,
# statistic).
bootstrap_draws <- function(hd, cells, weights, n_boot, progress, blocks, threads, level_names,
                            km_se = "curves", rebuild = FALSE) {
  K <- length(level_names)
  keys <- if (length(cells) == 1L && names(cells) == "all") "all" else c(names(cells), "combined")
  stats <- c("net benefit", "win ratio", "win odds")
  draws <- array(NA_real_, c(n_boot, length(keys), K, 3L),
                 dimnames = list(NULL, keys, level_names, stats))
  resample <- function(x) x[sample.int(length(x), length(x), replace = TRUE)]
  # only inverse-variance weights read a resample's variance
  if (weights != "inverse variance") km_se <- "fixed"
  by_weight <- !rebuild && !(uses_km(hd) && identical(km_se, "curves"))
  n <- nrow(hd$data)
  side <- cells_side(cells, n)
  stratum <- integer(n)
  for (i in seq_along(cells)) stratum[c(cells[[i]]$ref, cells[[i]]$trt)] <- i
  sizes <- lapply(cells, function(cl) c(length(cl$ref), length(cl$trt)))
  bar <- progress_bar(progress, n_boot)
  for (b in seq_len(n_boot)) {
    # draws in the order of the cells, reference group first
    m <- if (by_weight) {
      drawn <- lapply(cells, function(cl) c(resample(cl$ref), resample(cl$trt)))
      mult <- tabulate(unlist(drawn, use.names = FALSE), n)
      # a subject not drawn (about 1 in e) has no pair in the resample:
      # leaving it out of the scan skips some 60 % of the pairs
      drawn_side <- replace(side, mult == 0L, NA_integer_)
      sc <- scan_cross_levels(hd, drawn_side, stratum, mult, blocks, threads)
      lapply(cells, function(cl) cell_point(sc, cl$ref[mult[cl$ref] > 0L],
                                            cl$trt[mult[cl$trt] > 0L], mult))
    } else {
      lapply(cells, function(cl) cell_point_km(hd, resample(cl$ref), resample(cl$trt), blocks,
                                               threads, km_se))
    }
    all_m <- m
    if (keys[length(keys)] == "combined") {
      w <- tryCatch(stratum_weights(m, sizes, weights, names(cells)),
                    korvat_error = function(e) NULL)
      all_m <- c(m, list(if (is.null(w)) NULL else combine_moments(m, w)))
    }
    for (i in seq_along(keys)) {
      mm <- all_m[[i]]
      if (is.null(mm)) next
      s <- win_stats_from_moments(mm[, "pw"], mm[, "pl"], mm[, "vw"], mm[, "vl"], mm[, "cwl"])
      draws[b, i, , ] <- cbind(s$nb, s$wr, s$wo)
    }
    bar$tick(b)
  }
  bar$close()
  list(draws = draws, n_boot = n_boot)
}

# The cumulative proportions of one resampled cell at every level, with the
# projection covariance of the whole hierarchy in the last row (what
# inverse-variance weights need); the other variances are left missing.
# `mult` is each row's multiplicity in the resample: a subject drawn twice
# counts twice among the pairs and in the projections.
cell_point <- function(sc, ref, trt, mult) {
  mr <- mult[ref]; mt <- mult[trt]
  n1 <- sum(as.numeric(mr)); n2 <- sum(as.numeric(mt))
  K <- ncol(sc$wins)
  out <- matrix(NA_real_, K, 6, dimnames = list(NULL, c("pw", "pl", "vw", "vl", "cwl", "vc")))
  out[, "pw"] <- cumsum(colSums(mt * sc$wins[trt, , drop = FALSE])) / (n1 * n2)
  out[, "pl"] <- cumsum(colSums(mt * sc$losses[trt, , drop = FALSE])) / (n1 * n2)
  w <- rowSums(sc$wins); l <- rowSums(sc$losses)
  out[K, c("vw", "vl", "cwl")] <- weighted_proj_cov(w[trt] / n1, l[trt] / n1, mt) / n2 +
    weighted_proj_cov(l[ref] / n2, w[ref] / n2, mr) / n1
  out
}

# proj_cov() of a sample in which value i occurs m[i] times.
weighted_proj_cov <- function(w, l, m) {
  N <- sum(m)
  if (N < 2) return(c(NA_real_, NA_real_, NA_real_))
  dw <- w - sum(m * w) / N; dl <- l - sum(m * l) / N
  c(sum(m * dw * dw), sum(m * dl * dl), sum(m * dw * dl)) / (N - 1)
}

# The same for a resampled cohort built row by row (Kaplan-Meier scoring, a
# cluster): a single scan of the cell (the pairs decided at each level), with
# the curves' influence in the variance when asked for.
cell_point_km <- function(hd, ref, trt, blocks, threads, km_se = "curves") {
  n1 <- as.numeric(length(ref)); n2 <- as.numeric(length(trt))
  code <- rep(c(2L, 1L), c(n1, n2))
  sub <- hd_subset(hd, c(ref, trt))
  cr <- scan_cross(sub, code, blocks, threads)
  K <- length(hd$rules)
  out <- matrix(NA_real_, K, 6, dimnames = list(NULL, c("pw", "pl", "vw", "vl", "cwl", "vc")))
  out[, "pw"] <- cumsum(cr$by_level[seq_len(K), 1]) / (n1 * n2)
  out[, "pl"] <- cumsum(cr$by_level[seq_len(K), 2]) / (n1 * n2)
  # the variance only inverse-variance weights read, from the same projections
  # as the point estimate's standard error
  is_trt <- code == 1L
  if (uses_km(hd) && identical(km_se, "curves")) {
    proj <- cell_projections(sub, code, blocks, threads, km_se)
    out[K, c("vw", "vl", "cwl")] <- proj_cov(proj$w[is_trt], proj$l[is_trt]) / n2 +
      proj_cov(proj$w[!is_trt], proj$l[!is_trt]) / n1
  } else {
    cs <- cr$cross_sums
    out[K, c("vw", "vl", "cwl")] <- proj_cov(cs[is_trt, 1] / n1, cs[is_trt, 2] / n1) / n2 +
      proj_cov(cs[!is_trt, 2] / n2, cs[!is_trt, 1] / n2) / n1
  }
  out
}

# Replaces the normal intervals by bootstrap percentile intervals.
apply_bootstrap <- function(cumulative, boot, conf.level) {
  a <- (1 - conf.level) / 2
  for (label in names(boot)) {
    d <- boot[[label]]$draws
    for (key in dimnames(d)[[2]]) for (lv in dimnames(d)[[3]]) for (st in dimnames(d)[[4]]) {
      at <- cumulative$comparison == label & cumulative$stratum == key &
        cumulative$level == lv & cumulative$statistic == st
      q <- stats::quantile(d[, key, lv, st], c(a, 1 - a), na.rm = TRUE, names = FALSE)
      cumulative$conf.low[at] <- q[1]
      cumulative$conf.high[at] <- q[2]
    }
  }
  cumulative
}

# A text progress bar for long loops, shown only when asked for and when the
# loop is long enough to be worth watching.
progress_bar <- function(show, total) {
  if (!show || total < 200) return(list(tick = function(i) NULL, close = function() NULL))
  pb <- utils::txtProgressBar(min = 0, max = total, style = 3)
  every <- max(1L, total %/% 100L)
  list(tick = function(i) if (i %% every == 0L || i == total) utils::setTxtProgressBar(pb, i),
       close = function() close(pb))
}
