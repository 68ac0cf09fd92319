# The end of the Kaplan-Meier curves in the standard errors.
#
# A curve is not estimable beyond its last observed time, so a score reads
# Sp(x) = S(x) up to that time and 0 beyond (see ?km_scoring). The last
# observed time of a group is its largest follow-up, a maximum: the scores
# jump when it moves past a jump time of the other group's curve (shifted by
# the threshold), and nothing of that shows in a derivative with respect to
# the subjects' case weights, which cannot move a maximum. With a heavily
# censored endpoint whose curves end high (progression in mgus2, where most of
# the mass decided lies in the last jumps) the jump is large: deleting the
# man followed longest takes 0.029 off the proportion of pairs won at the
# progression level, and the influence terms alone fall 10 % short of a
# bootstrap that estimates the curves again.
#
# The part the derivative misses is measured directly. Within each group the
# subjects are ordered by their last time on the Kaplan-Meier rules; h(j) is
# the change of the proportions won and lost when the first j - 1 of them are
# left out, less its first-order part (the influence terms of those left out,
# which the variance already counts): what remains is the jump of the curves'
# ends. A resample of the group draws the j-th of them first, so that the
# curves end at its time, with probability
#   p_j = ((n - j + 1) / n)^n - ((n - j) / n)^n,
# and the variance of h over that distribution is the variance a bootstrap
# that estimates the curves again sees from the curves' ends. It is carried as
# J "tail terms" sqrt(p_j) (h(j) - E h): their sum of squares is the variance,
# their sum of products with another comparison's terms of the same group
# (matched by the subject) the covariance.

# The last J subjects of each group of one cell and their tail terms; NULL
# when no rule is scored by Kaplan-Meier. `proj` holds the cell's projections
# as cell_level_projections() builds them (curves' influence included), for
# the levels in `levels`. For each role: `rows` (the subjects, data rows) and
# `terms` (one row per subject, columns: the proportion won at each level of
# `levels`, then the proportion lost).
km_tail_terms <- function(hd, ref, trt, proj, blocks, threads, levels, J = 8L) {
  km <- which(vapply(hd$rules, function(r) isTRUE(r$km) && r$type != 1L, logical(1)))
  if (!length(km)) return(NULL)
  sub <- hd_subset(hd, c(ref, trt))
  n1 <- length(ref); n2 <- length(trt)
  side <- rep(c(1L, 2L), c(n1, n2))
  is_trt <- side == 2L
  L <- length(hd$rules)
  # each Kaplan-Meier rule's times, NA for subjects its curves do not take
  times <- vapply(hd$rules[km], function(r) {
    t <- sub$data[, r$col + 1L]
    # a competing event ends the follow-up at its own time
    if (!is.null(r$ctime)) {
      ct <- sub$data[, r$ctime + 1L]
      t[!is.na(ct)] <- ct[!is.na(ct)]
    }
    if (r$elig >= 0L) {
      e <- sub$data[, r$elig + 1L]
      t[is.na(e) | e == 0] <- NA_real_
    }
    t
  }, numeric(n1 + n2))
  times <- matrix(times, n1 + n2)
  last <- apply(times, 1L, function(x) if (all(is.na(x))) -Inf else max(x, na.rm = TRUE))
  P0 <- c(proj$pw, proj$pl)
  stat <- function(wt) {
    sc <- scan_cross_levels(sub, side, NULL, wt, blocks, threads)
    W <- colSums(wt[is_trt] * cumulate_levels(sc$wins[is_trt, , drop = FALSE]))
    Ls <- colSums(wt[is_trt] * cumulate_levels(sc$losses[is_trt, , drop = FALSE]))
    den <- sum(wt[is_trt]) * sum(wt[!is_trt])
    c(W[levels], Ls[levels]) / den
  }
  ends <- function(rows) apply(times[rows, , drop = FALSE], 2L, function(x)
    if (all(is.na(x))) -Inf else max(x, na.rm = TRUE))
  out <- list()
  for (role in c("ref", "trt")) {
    at <- if (role == "ref") seq_len(n1) else n1 + seq_len(n2)
    ng <- length(at)
    Jg <- min(J, ng - 1L)
    if (Jg < 2L) next
    o <- at[order(-last[at], at)][seq_len(Jg)]
    g <- proj[[role]]
    pos <- match(c(ref, trt)[o], g$rows)
    lin <- cbind(g$w, g$l)[pos, , drop = FALSE]
    h <- matrix(0, Jg, length(P0))
    keep <- rep(TRUE, n1 + n2)
    wt <- rep(1, n1 + n2)
    prev <- ends(at)
    removed <- 0
    for (j in 2:Jg) {
      keep[o[j - 1L]] <- FALSE
      wt[o[j - 1L]] <- 0
      removed <- removed + (lin[j - 1L, ] - P0) / ng
      now <- ends(at[keep[at]])
      # the curves end where they did: the scores move only to first order
      h[j, ] <- if (identical(now, prev)) h[j - 1L, ] else stat(wt) - P0 + removed
      prev <- now
    }
    # changes of the proportions below 1e-12 are rounding (a group with no
    # censored subject, whose curves no score reads)
    h[abs(h) < 1e-12] <- 0
    if (all(h == 0)) next
    k <- seq_len(Jg)
    p <- ((ng - k + 1) / ng)^ng - ((ng - k) / ng)^ng
    p[Jg] <- ((ng - Jg + 1) / ng)^ng
    terms <- sqrt(p) * sweep(h, 2L, colSums(p * h))
    out[[role]] <- list(rows = c(ref, trt)[o], terms = terms)
  }
  if (length(out)) out
}

# The tail terms' contribution to the moments of projection_moments(): per
# level the variances of the proportions won and lost, their covariance and
# the variance of the level's own contribution to the net benefit.
tail_moments <- function(tail, K) {
  out <- matrix(0, K, 4L)
  for (g in tail) {
    tw <- g$terms[, seq_len(K), drop = FALSE]
    tl <- g$terms[, K + seq_len(K), drop = FALSE]
    d <- tw - tl
    dc <- d - cbind(0, d[, -K, drop = FALSE])
    out <- out + cbind(colSums(tw^2), colSums(tl^2), colSums(tw * tl), colSums(dc^2))
  }
  out
}
