# Brute-force references for the table of combinations: every figure is
# recomputed here by plain loops over pairs, from the definitions, with the
# Kaplan-Meier curves taken from survival::survfit. Nothing here calls korvat.
#
# A hierarchy is a list of rules: list(kind = "tte", time, event, thr, km),
# list(kind = "num", column, thr), list(kind = "shared", time, event, fu, thr)
# (a time to event over the pair's shared follow-up) or list(kind = "rec",
# events, fu, thr) (recurrent events over it); larger is better on "tte",
# "shared" and "num", fewer events on "rec". `incl = TRUE` on "tte", "shared"
# and "num" decides a difference equal to the threshold. A subject's event
# time is described by `curve` (one per rule, NULL for Gehan scoring).

# `efron`: the curve set to 0 just after its last time, the mass left there
# an atom `close` an instant after tmax (it outlives the events at tmax, and
# the instant decides nothing against a positive threshold).
bf_curve <- function(time, event, weights = NULL, efron = FALSE) {
  fit <- survival::survfit(survival::Surv(time, event) ~ 1, weights = weights)
  close <- if (efron) fit$surv[length(fit$surv)] else 0
  list(time = fit$time, surv = fit$surv, tmax = max(time), close = close)
}

# With competing events (`competing = TRUE` on a "tte" rule, its `event`
# column a status 0 censored, 1 the event of interest, 2 competing): the
# Aalen-Johansen estimates of survfit with a multi-state status, the
# all-cause survival and the two cumulative incidences at each time.
bf_cif_curve <- function(time, status, weights = NULL) {
  fit <- survival::survfit(survival::Surv(time, factor(status, 0:2)) ~ 1, weights = weights,
                           conf.type = "none")
  ps <- fit$pstate
  list(time = fit$time, surv = ps[, 1], f1 = ps[, 2], f2 = ps[, 3], tmax = max(time))
}

# The time to the event of interest T* (infinite for a competing event) as
# atoms: for a censored subject the later events of interest, an atom at
# infinity (a competing event later) and the unknown tail beyond tmax, each
# given the subject event-free at its time.
# With a horizon `hz` (the data cut there), a competing event before it is
# compared as a censoring at the horizon: nothing known beyond it.
bf_cif_atoms <- function(t, status, cv, hz = NULL) {
  if (status == 1) return(list(x = t, p = 1, L = t, tail = 0))
  if (status == 2 && !is.null(hz)) return(list(x = numeric(), p = numeric(), L = hz, tail = 1))
  if (status == 2) return(list(x = Inf, p = 1, L = Inf, tail = 0))
  at <- function(v, x) { k <- findInterval(x, cv$time); if (k == 0L) 0 else v[k] }
  St <- if (findInterval(t, cv$time) == 0L) 1 else at(cv$surv, t)
  jump <- diff(c(0, cv$f1))
  later <- cv$time > t & jump > 0
  m <- length(cv$time)
  list(x = c(cv$time[later], Inf),
       p = c(jump[later], cv$f2[m] - at(cv$f2, t)) / St,
       L = max(t, cv$tmax), tail = cv$surv[m] / St)
}

bf_surv <- function(cv, x) {
  k <- findInterval(x, cv$time)
  ifelse(k == 0L, 1, cv$surv[pmax(k, 1L)])
}

# What is known of one subject's event time: point masses `x` with
# probabilities `p`, and the probability `tail` that it lies beyond `L`
# somewhere unknown (beyond the curve's last observed time).
# Efron's tail adds the closing atom (`plus`: an instant after its time).
# A subject censored at the curve's last time has only that atom, and is
# known to outlive the other's atoms up to its time less the threshold, as
# Gehan's rule has it (`outlives`).
bf_atoms <- function(t, e, cv) {
  if (e == 1) return(list(x = t, p = 1, L = t, tail = 0, plus = FALSE))
  St <- bf_surv(cv, t)
  if (isTRUE(cv$close > 0) && t == cv$tmax)
    return(list(x = t, p = 1, L = t, tail = 0, plus = TRUE, outlives = TRUE))
  jump <- c(1, cv$surv)[seq_along(cv$surv)] - cv$surv
  at <- cv$time > t & jump > 0
  close <- isTRUE(cv$close > 0)
  list(x = c(cv$time[at], if (close) cv$tmax), p = c(jump[at], if (close) cv$close) / St,
       L = max(t, cv$tmax), tail = if (close) 0 else cv$surv[length(cv$surv)] / St,
       plus = c(rep(FALSE, sum(at)), if (close) TRUE))
}

# P(a's time exceeds b's by more than thr), P(b's exceeds a's by more than thr):
# a pair of point masses is decided by their difference; a tail beyond L wins
# against a point x when L >= x + thr, and nothing is known otherwise.
bf_km_probs <- function(A, B, thr) {
  d <- outer(A$x, B$x, `-`)
  d[is.nan(d)] <- 0  # never against never: a tie
  pp <- outer(A$p, B$p)
  # at threshold 0 an atom an instant later wins an equal time
  later <- if (thr == 0 && !is.null(A$plus) && !is.null(B$plus))
    d == 0 & outer(A$plus, !B$plus, `&`) else FALSE
  sooner <- if (thr == 0 && !is.null(A$plus) && !is.null(B$plus))
    d == 0 & outer(!A$plus, B$plus, `&`) else FALSE
  if (thr > 0 && isTRUE(A$outlives)) later <- d == thr
  if (thr > 0 && isTRUE(B$outlives)) sooner <- d == -thr
  win <- sum(pp[d > thr | later]) + A$tail * sum(B$p[A$L >= B$x + thr])
  loss <- sum(pp[d < -thr | sooner]) + B$tail * sum(A$p[B$L >= A$x + thr])
  c(win, loss)
}

# A difference beyond a positive threshold: decimals are not exact in binary,
# so a difference within 2 eps (|x_a| + |x_b|) of the threshold equals it,
# and it decides only "at least" rules (`incl`) and a censored subject
# against an event. At threshold 0 a zero difference decides only for the
# censored subject (the event came first).
bf_beyond <- function(d, thr, xa, xb, incl = FALSE, censored = FALSE) {
  if (thr == 0) return(d > 0 || (censored && d == 0))
  # (an infinite time, a competing event's, still decides against a finite one)
  tol <- 2 * .Machine$double.eps * min(abs(xa) + abs(xb), .Machine$double.xmax)
  if (incl || censored) d > 0 && d >= thr - tol else d > thr + tol
}

# Gehan: a censored time beats an event time it is known to exceed by at
# least the threshold (at 0, equal times go to the censored subject); two
# events at the same time decide nothing.
# With `ctie = FALSE` (censored_tie = "uninformative") a censored time equal
# to an event time decides nothing at threshold 0.
bf_gehan_probs <- function(ta, ea, tb, eb, thr, incl = FALSE, ctie = TRUE) {
  if (is.na(ta) || is.na(tb)) return(c(0, 0))
  if (ea && eb) return(c(bf_beyond(ta - tb, thr, ta, tb, incl),
                         bf_beyond(tb - ta, thr, ta, tb, incl)) + 0)
  cens <- ctie || thr > 0
  if (!ea && eb) return(c(bf_beyond(ta - tb, thr, ta, tb, censored = cens), 0) + 0)
  if (ea && !eb) return(c(0, bf_beyond(tb - ta, thr, ta, tb, censored = cens)) + 0)
  c(0, 0)
}

# Over the pair's shared follow-up: both subjects censored at the earlier of
# their follow-up ends (an event at that end counts), then Gehan's rule. An
# unknown follow-up leaves the pair undecided.
bf_shared_probs <- function(r, data, a, b) {
  w <- min(data[[r$fu]][c(a, b)])
  if (is.na(w)) return(c(0, 0))
  t <- data[[r$time]][c(a, b)]
  e <- data[[r$event]][c(a, b)] == 1 & t <= w
  t <- pmin(t, w)
  bf_gehan_probs(t[1], e[1], t[2], e[2], r$thr, isTRUE(r$incl))
}

# Recurrent events: each subject's events up to the end of the shared
# follow-up counted, fewer is better by more than the threshold.
bf_recurrent_probs <- function(r, data, a, b) {
  w <- min(data[[r$fu]][c(a, b)])
  if (is.na(w)) return(c(0, 0))
  d <- sum(data[[r$events]][[b]] <= w) - sum(data[[r$events]][[a]] <= w)
  c(d > r$thr, -d > r$thr) + 0
}

# Whether Gehan's rule left the pair open because censoring hides its order:
# both times known, not both events (after censoring at the window's end,
# over the shared follow-up, which must be known).
bf_censoring_hides <- function(r, data, a, b) {
  t <- data[[r$time]][c(a, b)]
  e <- data[[r$event]][c(a, b)] >= 1
  if (r$kind == "shared") {
    w <- min(data[[r$fu]][c(a, b)])
    if (is.na(w)) return(FALSE)
    e <- e & t <= w
  }
  !anyNA(t) && !all(e)
}

# A subject's time and event indicator on a time rule, a competing event
# (status 2 of a rule with `competing`) the event of interest at infinity.
bf_tstar <- function(r, data, i) {
  t <- data[[r$time]][i]; e <- data[[r$event]][i]
  if (isTRUE(r$competing) && !is.na(e) && e == 2) c(Inf, 1) else c(t, e)
}

# One pair on the whole hierarchy: the weight won by a and by b at each level
# (the remainder of an undecided level passes to the next rule), the tie
# weight left after the last one, and under Gehan's scoring whether a rule
# the pair reached left it open by censoring ("uninformative").
bf_pair <- function(rules, data, a, b, curve_a, curve_b) {
  K <- length(rules)
  win <- loss <- numeric(K)
  rem <- 1
  open <- FALSE
  for (k in seq_len(K)) {
    r <- rules[[k]]
    p <- if (r$kind == "num") {
      xa <- data[[r$column]][a]; xb <- data[[r$column]][b]
      c(bf_beyond(xa - xb, r$thr, xa, xb, isTRUE(r$incl)),
        bf_beyond(xb - xa, r$thr, xa, xb, isTRUE(r$incl))) + 0
    } else if (r$kind == "shared") {
      bf_shared_probs(r, data, a, b)
    } else if (r$kind == "rec") {
      bf_recurrent_probs(r, data, a, b)
    } else if (is.null(curve_a[[k]])) {
      ta <- bf_tstar(r, data, a); tb <- bf_tstar(r, data, b)
      bf_gehan_probs(ta[1], ta[2], tb[1], tb[2], r$thr, isTRUE(r$incl), !isFALSE(r$ctie))
    } else {
      # what Gehan's rule decides stays decided (a censoring at the other's
      # event time outlives it even where Efron's tail puts its event there)
      g <- if (isTRUE(r$competing)) NULL else if (isTRUE(r$efron)) bf_gehan_probs(data[[r$time]][a], data[[r$event]][a],
                                               data[[r$time]][b], data[[r$event]][b], r$thr)
      if (sum(g) > 0) g else if (isTRUE(r$competing))
        bf_km_probs(bf_cif_atoms(data[[r$time]][a], data[[r$event]][a], curve_a[[k]], r$hz),
                    bf_cif_atoms(data[[r$time]][b], data[[r$event]][b], curve_b[[k]], r$hz),
                    r$thr)
      else
      bf_km_probs(bf_atoms(data[[r$time]][a], data[[r$event]][a], curve_a[[k]]),
                  bf_atoms(data[[r$time]][b], data[[r$event]][b], curve_b[[k]]), r$thr)
    }
    if (rem > 0 && sum(p) == 0 && r$kind %in% c("tte", "shared") && is.null(curve_a[[k]]))
      open <- open || bf_censoring_hides(r, data, a, b)
    win[k] <- rem * p[1]
    loss[k] <- rem * p[2]
    rem <- rem - win[k] - loss[k]
  }
  list(win = win, loss = loss, tie = rem, open = open)
}

# The curves of each rule estimated from `rows` (NULL for Gehan scoring).
bf_curves <- function(rules, data, rows, weights = NULL) {
  lapply(rules, function(r) {
    if (r$kind == "tte" && isTRUE(r$km) && isTRUE(r$competing))
      bf_cif_curve(data[[r$time]][rows], data[[r$event]][rows], weights)
    else if (r$kind == "tte" && isTRUE(r$km))
      bf_curve(data[[r$time]][rows], data[[r$event]][rows], weights, isTRUE(r$efron))
  })
}

# Every pair of `rows`, each pair's curves estimated from `rows` (pooled) and
# the pair listed with its level-by-level weights.
bf_pairs_within <- function(rules, data, rows, pairs = NULL) {
  cv <- bf_curves(rules, data, rows)
  if (is.null(pairs)) pairs <- t(utils::combn(rows, 2L))
  out <- lapply(seq_len(nrow(pairs)), function(k)
    bf_pair(rules, data, pairs[k, 1], pairs[k, 2], cv, cv))
  list(i = pairs[, 1], j = pairs[, 2],
       win = do.call(rbind, lapply(out, `[[`, "win")),
       loss = do.call(rbind, lapply(out, `[[`, "loss")),
       tie = vapply(out, `[[`, 0, "tie"), open = vapply(out, `[[`, NA, "open"))
}

# Every pair of a treated subject with a reference subject, each group with
# its own curves: win[i, j, k] is the weight the treated subject i wins at
# level k against reference subject j.
bf_cross <- function(rules, data, ref, trt, cr = bf_curves(rules, data, ref),
                     ct = bf_curves(rules, data, trt)) {
  K <- length(rules)
  win <- loss <- array(0, c(length(trt), length(ref), K))
  for (i in seq_along(trt)) for (j in seq_along(ref)) {
    p <- bf_pair(rules, data, trt[i], ref[j], ct, cr)
    win[i, j, ] <- p$win
    loss[i, j, ] <- p$loss
  }
  list(win = win, loss = loss)
}

# gpc_counts(): pairs decided per level and tied (pooled curves within each
# stratum), and with a two-level group the cross-group pairs per level and
# each subject's wins, losses and ties against the other group (group curves).
bf_counts <- function(rules, data, group = NULL, strata = NULL) {
  cells <- if (is.null(strata)) list(seq_len(nrow(data))) else split(seq_len(nrow(data)), data[[strata]])
  K <- length(rules)
  levels <- numeric(K + 1)
  open <- numeric(2)
  for (rows in cells) {
    p <- bf_pairs_within(rules, data, rows)
    levels <- levels + c(colSums(p$win) + colSums(p$loss), sum(p$tie))
    open <- open + c(sum(p$open), sum(p$open & p$tie == 1))
  }
  # pairs left open by censoring, and the ties among them (Gehan's scoring)
  out <- list(levels = levels, uninformative = open[1], censored_ties = open[2])
  if (is.null(group)) return(out)
  g <- factor(data[[group]])
  by <- matrix(0, K + 1, 3)
  cs <- matrix(0, nrow(data), 3, dimnames = list(data$id, c("wins", "losses", "ties")))
  for (rows in cells) {
    ref <- rows[g[rows] == levels(g)[1]]
    trt <- rows[g[rows] == levels(g)[2]]
    x <- bf_cross(rules, data, ref, trt)
    by[seq_len(K), 1] <- by[seq_len(K), 1] + apply(x$win, 3, sum)
    by[seq_len(K), 2] <- by[seq_len(K), 2] + apply(x$loss, 3, sum)
    tie <- 1 - apply(x$win, c(1, 2), sum) - apply(x$loss, c(1, 2), sum)
    by[K + 1, 3] <- by[K + 1, 3] + sum(tie)
    w <- apply(x$win, c(1, 2), sum)
    l <- apply(x$loss, c(1, 2), sum)
    cs[trt, ] <- cbind(rowSums(w), rowSums(l), rowSums(tie))
    cs[ref, ] <- cbind(colSums(l), colSums(w), colSums(tie))
  }
  out$by_group <- by
  out$cross_sums <- cs
  out
}

# The three statistics from proportions of wins and losses and their
# projection (co)variances.
bf_win_stats <- function(pw, pl, vw, vl, cwl) {
  pt <- 1 - pw - pl
  nb <- pw - pl
  se_nb <- sqrt(vw + vl - 2 * cwl)
  c(nb = nb, wr = pw / pl, wo = (pw + pt / 2) / (pl + pt / 2), se_nb = se_nb,
    se_wr = sqrt(vw / pw^2 + vl / pl^2 - 2 * cwl / (pw * pl)),
    se_wo = 2 * se_nb / (1 - nb^2))
}

# One comparison of win_statistics(): trt against ref within each stratum,
# strata weighted by n1 n2 / (n1 + n2) ("size"), n1 n2 ("pairs") or alike
# ("equal"). `cells` lists ref and trt rows per stratum. Attribute "terms":
# each subject's influence on the net benefit and the logs of the win ratio
# and win odds (rows of `data`, then at n + row the terms of the curves' ends
# of the subjects in attribute "end_rows"), whose squares add up to the
# variances.
#
# With `km_curves`, the Kaplan-Meier curves count as estimated: each
# subject's projection gains n_g times the derivative of the proportion with
# respect to the subject's case weight in its group's curves (survfit with
# weights, by central differences), which is the curves' influence function
# carried through the scores.
bf_comparison <- function(rules, data, cells, weights = "size", km_curves = FALSE) {
  props <- function(x) list(w = apply(x$win, c(1, 2), sum), l = apply(x$loss, c(1, 2), sum))
  parts <- lapply(cells, function(cl) {
    n1 <- length(cl$ref); n2 <- length(cl$trt)
    p <- props(bf_cross(rules, data, cl$ref, cl$trt))
    pt <- list(w = rowMeans(p$w), l = rowMeans(p$l))
    pr <- list(w = colMeans(p$w), l = colMeans(p$l))
    if (km_curves && any(vapply(rules, function(r) isTRUE(r$km), NA))) {
      slope <- function(side, k) {
        at <- function(h) {
          u <- rep(1, if (side == "trt") n2 else n1)
          u[k] <- u[k] + h
          x <- if (side == "trt") bf_cross(rules, data, cl$ref, cl$trt,
                                           ct = bf_curves(rules, data, cl$trt, u))
               else bf_cross(rules, data, cl$ref, cl$trt, cr = bf_curves(rules, data, cl$ref, u))
          vapply(props(x), mean, 0)
        }
        (at(1e-5) - at(-1e-5)) / 2e-5
      }
      for (k in seq_len(n2)) {
        g <- n2 * slope("trt", k)
        pt$w[k] <- pt$w[k] + g[["w"]]; pt$l[k] <- pt$l[k] + g[["l"]]
      }
      for (k in seq_len(n1)) {
        g <- n1 * slope("ref", k)
        pr$w[k] <- pr$w[k] + g[["w"]]; pr$l[k] <- pr$l[k] + g[["l"]]
      }
    }
    # The curves' ends: a group's curves end at its longest follow-up, which
    # no derivative moves. Leaving out its last j - 1 subjects (by their
    # largest time on the Kaplan-Meier rules) changes the proportions by
    # h(j) beyond their influence terms, and a resample of the group first
    # draws its j-th last subject with probability p_j; the variance of h
    # over that law is carried as terms sqrt(p_j) (h(j) - E h), keyed by the
    # subject. Leaving out subjects that end no curve moves nothing but the
    # first-order part: h stays.
    ends <- list()
    if (km_curves && any(vapply(rules, function(r) isTRUE(r$km), NA))) {
      km <- Filter(function(r) r$kind == "tte" && isTRUE(r$km), rules)
      P0 <- c(mean(p$w), mean(p$l))
      for (side in c("trt", "ref")) {
        rows <- cl[[side]]
        ng <- length(rows)
        J <- min(8L, ng - 1L)
        if (J < 2L) next
        last <- vapply(rows, function(i) max(c(-Inf, vapply(km, function(r) data[[r$time]][i], 0)),
                                          na.rm = TRUE), 0)
        o <- order(-last, seq_along(rows))[seq_len(J)]
        proj <- if (side == "trt") cbind(pt$w, pt$l) else cbind(pr$w, pr$l)
        end_of <- function(keep) vapply(km, function(r) max(c(-Inf, data[[r$time]][keep]), na.rm = TRUE), 0)
        h <- matrix(0, J, 2)
        for (j in 2:J) {
          keep <- setdiff(rows, rows[o[seq_len(j - 1L)]])
          if (identical(end_of(keep), end_of(setdiff(rows, rows[o[seq_len(j - 2L)]])))) {
            h[j, ] <- h[j - 1L, ]
            next
          }
          x <- props(if (side == "trt") bf_cross(rules, data, cl$ref, keep)
                     else bf_cross(rules, data, keep, cl$trt))
          h[j, ] <- c(mean(x$w), mean(x$l)) - P0 +
            colSums(sweep(proj[o[seq_len(j - 1L)], , drop = FALSE], 2, P0)) / ng
        }
        h[abs(h) < 1e-12] <- 0  # rounding
        if (all(h == 0)) next
        pj <- ((ng - seq_len(J) + 1) / ng)^ng - ((ng - seq_len(J)) / ng)^ng
        pj[J] <- ((ng - J + 1) / ng)^ng
        ends[[side]] <- list(rows = rows[o], t = sqrt(pj) * sweep(h, 2, colSums(pj * h)))
      }
    }
    tail_v <- Reduce(`+`, lapply(ends, function(e)
      c(sum(e$t[, 1]^2), sum(e$t[, 2]^2), sum(e$t[, 1] * e$t[, 2]))), c(0, 0, 0))
    v <- function(a, b) stats::cov(a, b)
    centred <- function(a) (a - mean(a)) / sqrt(length(a) * (length(a) - 1))
    list(m = c(pw = mean(p$w), pl = mean(p$l),
               vw = v(pt$w, pt$w) / n2 + v(pr$w, pr$w) / n1 + tail_v[1],
               vl = v(pt$l, pt$l) / n2 + v(pr$l, pr$l) / n1 + tail_v[2],
               cwl = v(pt$w, pt$l) / n2 + v(pr$w, pr$l) / n1 + tail_v[3],
               size = switch(weights, size = n1 * n2 / (n1 + n2), pairs = n1 * n2, equal = 1,
                             subjects = n1 + n2)),
         rows = c(cl$trt, cl$ref),
         tw = c(centred(pt$w), centred(pr$w)), tl = c(centred(pt$l), centred(pr$l)),
         ends = ends)
  })
  m <- do.call(rbind, lapply(parts, `[[`, "m"))
  wt <- m[, "size"] / sum(m[, "size"])
  comb <- c(colSums(wt * m[, c("pw", "pl"), drop = FALSE]),
            colSums(wt^2 * m[, c("vw", "vl", "cwl"), drop = FALSE]))
  out <- bf_win_stats(comb[["pw"]], comb[["pl"]], comb[["vw"]], comb[["vl"]], comb[["cwl"]])
  # terms of the curves' ends after the subjects' own: rows n + 1 .. 2 n
  n <- nrow(data)
  tw <- tl <- numeric(2 * n)
  for (k in seq_along(parts)) {
    tw[parts[[k]]$rows] <- wt[k] * parts[[k]]$tw
    tl[parts[[k]]$rows] <- wt[k] * parts[[k]]$tl
    for (e in parts[[k]]$ends) {
      tw[n + e$rows] <- wt[k] * e$t[, 1]
      tl[n + e$rows] <- wt[k] * e$t[, 2]
    }
  }
  nb <- out[["nb"]]
  attr(out, "end_rows") <- sort(unlist(lapply(parts, function(p) lapply(p$ends, `[[`, "rows"))))
  attr(out, "terms") <- cbind(nb = tw - tl, wr = tw / comb[["pw"]] - tl / comb[["pl"]],
                              wo = 2 * (tw - tl) / (1 - nb^2))
  out
}

# Adjusted p values and simultaneous intervals over the comparisons of
# win_statistics() (the output of bf_winstats()), per statistic: Holm or
# Bonferroni p values with Bonferroni intervals, or the single-step max-z
# method, whose joint normal law of the z statistics (correlated through the
# shared reference group) is integrated numerically; for one or two
# comparisons. Returns the p values and lower then upper bounds, comparisons
# within statistics as in the estimates.
bf_adjust <- function(ws, method, conf.level = 0.95) {
  m <- length(ws)
  stopifnot(m <= 2L)
  alpha <- 1 - conf.level
  out <- lapply(c("nb", "wr", "wo"), function(st) {
    est <- vapply(ws, `[[`, 0, st)
    se <- vapply(ws, `[[`, 0, paste0("se_", st))
    centre <- if (st == "nb") est else log(est)
    z <- centre / se
    p <- 2 * stats::pnorm(-abs(z))
    if (method != "max-z" || m == 1L) {
      p_adj <- if (method == "max-z") p else stats::p.adjust(p, method)
      crit <- stats::qnorm(1 - alpha / (2 * if (method == "max-z") 1 else m))
    } else {
      t1 <- attr(ws[[1]], "terms")[, st]; t2 <- attr(ws[[2]], "terms")[, st]
      rho <- sum(t1 * t2) / sqrt(sum(t1^2) * sum(t2^2))
      below <- function(c) stats::integrate(function(x) stats::dnorm(x) *
        (stats::pnorm((c - rho * x) / sqrt(1 - rho^2)) -
           stats::pnorm((-c - rho * x) / sqrt(1 - rho^2))), -c, c, rel.tol = 1e-10)$value
      p_adj <- 1 - vapply(abs(z), below, 0)
      crit <- stats::uniroot(function(c) below(c) - conf.level, c(1, 5), tol = 1e-10)$root
    }
    back <- if (st == "nb") identity else exp
    list(p = p_adj, lo = back(centre - crit * se), hi = back(centre + crit * se))
  })
  by_comparison <- function(part) c(t(sapply(out, `[[`, part)))
  list(p = by_comparison("p"), simultaneous = c(by_comparison("lo"), by_comparison("hi")))
}

# The cells of win_statistics(): per comparison (ref first level, the others
# against it), per stratum, the row numbers of each group in data order.
bf_cells <- function(data, group, strata) {
  g <- factor(data[[group]])
  s <- if (is.null(strata)) factor(rep("all", nrow(data))) else factor(data[[strata]])
  lapply(levels(g)[-1], function(b) lapply(levels(s), function(st)
    list(ref = which(s == st & g == levels(g)[1]), trt = which(s == st & g == b))))
}

# win_statistics(): the whole-hierarchy statistics of every comparison.
bf_winstats <- function(rules, data, group, strata = NULL, weights = "size", km_curves = FALSE) {
  lapply(bf_cells(data, group, strata), function(cells)
    bf_comparison(rules, data, cells, weights, km_curves))
}

# The permutation p value of the net benefit, drawing the relabellings as
# win_statistics() does (within each stratum, sample.int over the stratum's
# reference then treated rows) and re-estimating the group curves under each.
bf_permutation <- function(rules, data, group, strata, n_perm) {
  lapply(bf_cells(data, group, strata), function(cells) {
    obs <- bf_comparison(rules, data, cells)[["nb"]]
    draws <- vapply(seq_len(n_perm), function(b) {
      relabelled <- lapply(cells, function(cl) {
        rows <- c(cl$ref, cl$trt)
        pick <- sample.int(length(rows), length(cl$trt))
        list(ref = rows[-pick], trt = rows[pick])
      })
      bf_comparison(rules, data, relabelled)[["nb"]]
    }, 0)
    (1 + sum(abs(draws) >= abs(obs) - 1e-10)) / (n_perm + 1)
  })
}

# Percentile bootstrap intervals of the three statistics, resampling as
# win_statistics() does (each stratum's reference then treated subjects, with
# replacement), the curves re-estimated from each resample.
bf_bootstrap <- function(rules, data, group, strata, n_boot, level = 0.95) {
  lapply(bf_cells(data, group, strata), function(cells) {
    draws <- t(vapply(seq_len(n_boot), function(b) {
      re <- lapply(cells, function(cl) list(ref = cl$ref[sample.int(length(cl$ref), replace = TRUE)],
                                            trt = cl$trt[sample.int(length(cl$trt), replace = TRUE)]))
      bf_comparison(rules, data, re)[c("nb", "wr", "wo")]
    }, numeric(3)))
    a <- (1 - level) / 2
    apply(draws, 2, stats::quantile, probs = c(a, 1 - a), names = FALSE)
  })
}

# The Bradley-Terry-Davidson log-likelihood of pairs with fractional outcomes.
bf_btd_loglik <- function(theta, X, p) {
  q <- ncol(X)
  f <- drop(X[p$i, , drop = FALSE] %*% theta[seq_len(q)] - X[p$j, , drop = FALSE] %*% theta[seq_len(q)]) / 2
  delta <- exp(theta[q + 1])
  s <- exp(f) + exp(-f) + delta
  w <- rowSums(p$win); l <- rowSums(p$loss)
  sum(w * (f - log(s)) + l * (-f - log(s)) + p$tie * (theta[q + 1] - log(s)))
}

# btd(): the maximum of that likelihood by optim(), and the sandwich over
# subjects (the pair scores summed per subject, each pair's own outer product
# counted once) around the numerical information.
bf_btd <- function(X, p, cluster = NULL) {
  q <- ncol(X)
  fn <- function(th) -bf_btd_loglik(th, X, p)
  o <- stats::optim(rep(0, q + 1), fn, method = "BFGS",
                    control = list(reltol = 1e-15, maxit = 1000))
  o <- stats::optim(o$par, fn, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  o <- stats::optim(o$par, fn, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  th <- o$par
  H <- num_hessian(function(t) bf_btd_loglik(t, X, p), th)
  scores <- t(vapply(seq_along(p$i), function(k) {
    pk <- list(i = p$i[k], j = p$j[k], win = p$win[k, , drop = FALSE],
               loss = p$loss[k, , drop = FALSE], tie = p$tie[k])
    num_grad(function(t) bf_btd_loglik(t, X, pk), th)
  }, numeric(q + 1)))
  U <- matrix(0, nrow(X), q + 1)
  for (k in seq_along(p$i)) {
    U[p$i[k], ] <- U[p$i[k], ] + scores[k, ]
    U[p$j[k], ] <- U[p$j[k], ] + scores[k, ]
  }
  Hinv <- solve(-H)
  # clusters: the subjects' score sums added within each before the products
  if (!is.null(cluster)) U <- rowsum(U, cluster)
  V <- Hinv %*% (crossprod(U) - crossprod(scores)) %*% Hinv
  list(coef = th, se = suppressWarnings(sqrt(diag(V))), loglik = -o$value, vcov = V)
}

# calibration(): per level, the decided weight, how much of it the subject
# with the larger linear predictor won, and what the model expected of it;
# per bin of |f|, the outcomes of the favoured subject against the model's
# probabilities; over all pairs, the totals that do not depend on how a pair
# is oriented.
bf_calibration <- function(p, eta, log_delta, nbins = 10) {
  K <- ncol(p$win)
  f <- (eta[p$i] - eta[p$j]) / 2
  delta <- exp(log_delta)
  s <- exp(f) + exp(-f) + delta
  pa <- exp(f) / s; pb <- exp(-f) / s
  up <- abs(f) > 1e-12
  by <- t(vapply(seq_len(K), function(k) {
    dec <- p$win[, k] + p$loss[, k]
    won <- ifelse(!up, dec / 2, ifelse(f > 0, p$win[, k], p$loss[, k]))
    expct <- dec * ifelse(!up, 0.5, ifelse(f > 0, pa, pb) / (pa + pb))
    c(sum(dec), sum(won) / sum(dec), sum(expct) / sum(dec))
  }, numeric(3)))
  # bins of equal width of |f| from 0 to its largest value, each pair seen
  # from the subject with the larger linear predictor (equal ones: half each)
  af <- abs(f)
  width <- if (max(af) > 0) max(af) / nbins else 1
  bin <- pmin(nbins, floor(af / width) + 1)
  w <- rowSums(p$win); l <- rowSums(p$loss)
  fav_win <- ifelse(!up, (w + l) / 2, ifelse(f > 0, w, l))
  fav_loss <- ifelse(!up, (w + l) / 2, ifelse(f > 0, l, w))
  sums <- function(v) vapply(seq_len(nbins), function(b) sum(v[bin == b]), 0)
  n_bin <- sums(rep(1, length(f)))
  bins <- cbind(pairs = n_bin, observed_win = sums(fav_win) / n_bin,
                observed_tie = sums(p$tie) / n_bin, observed_loss = sums(fav_loss) / n_bin,
                expected_win = sums(exp(af) / s) / n_bin, expected_tie = sums(delta / s) / n_bin,
                expected_loss = sums(exp(-af) / s) / n_bin)
  list(by_level = by, bins = bins,
       totals = c(pairs = length(f), ties = sum(p$tie), expected_ties = sum(delta / s),
                  decided = sum(p$win) + sum(p$loss)))
}

# win_statistics(correction =): the first rule (a time to event, longer
# better, scored by Gehan's rule) corrected for censoring, from the
# definitions pair by pair. A subject is complete on it when its event is
# seen or its time reaches the horizon `hz`. "ipcw": a pair the first rule
# decides weighs 1 / (G_loser(t-) G_winner((t + thr)-)), t the loser's event
# time; any other pair 1 / (G_a(T_a-) G_b(T_b-)) when both are complete, else
# 0; G per group from survfit of the censoring times (events as censored),
# taken just before (the winner's at t itself when, at threshold 0, a
# censoring at t does not beat an event at t: `ctie = FALSE`). "uninformative": the proportions among the pairs the
# first rule decides or whose subjects are both complete. The projections
# are the proportions plus n_g times their derivative with respect to each
# subject's case weight (in the pairs and in its group's censoring curve), by
# central differences.
bf_corrected <- function(rules, data, group, strata = NULL, weights = "size",
                         correction = "ipcw", hz = NULL, censoring = NULL) {
  r1 <- rules[[1]]
  lapply(bf_cells(data, group, strata), function(cells) {
    parts <- lapply(cells, function(cl) {
      ref <- cl$ref; trt <- cl$trt
      n1 <- length(ref); n2 <- length(trt)
      t <- data[[r1$time]]; e <- data[[r1$event]]
      done <- e == 1 | (!is.null(hz) & t >= (hz %||% Inf))
      pr <- expand.grid(i = seq_len(n2), j = seq_len(n1))
      out <- lapply(seq_len(nrow(pr)), function(k)
        bf_pair(rules, data, trt[pr$i[k]], ref[pr$j[k]], vector("list", length(rules)),
                vector("list", length(rules))))
      win <- vapply(out, function(o) sum(o$win), 0); loss <- vapply(out, function(o) sum(o$loss), 0)
      first <- vapply(out, function(o) o$win[1] + o$loss[1] > 0, NA)
      a <- trt[pr$i]; b <- ref[pr$j]
      both <- done[a] & done[b]
      before <- function(fit, x, at = FALSE) {
        k <- findInterval(x, fit$time, left.open = !at)
        ifelse(k == 0L, 1, fit$surv[pmax(k, 1L)])
      }
      # a censored subject beats an event at its own time only by default
      at <- r1$thr == 0 && isFALSE(r1$ctie)
      est <- function(om_ref, om_trt) {
        oa <- om_trt[pr$i]; ob <- om_ref[pr$j]
        if (correction == "ipcw") {
          fit <- function(rows, om) survival::survfit(survival::Surv(t[rows], 1 - e[rows]) ~ 1,
                                                      weights = om)
          loser_trt <- vapply(out, function(o) o$loss[1] > 0, NA)
          tl <- ifelse(loser_trt, t[a], t[b])
          if (is.null(censoring)) {
            G_trt <- fit(trt, om_trt); G_ref <- fit(ref, om_ref)
            g_first <- ifelse(loser_trt, before(G_trt, tl), before(G_ref, tl))
            g_other <- ifelse(loser_trt, before(G_ref, tl + r1$thr, at),
                              before(G_trt, tl + r1$thr, at))
            g_a <- before(G_trt, t[a]); g_b <- before(G_ref, t[b])
          } else {
            # a Cox model of the censoring times per group (case weights om),
            # each subject's own curve from survfit
            cox <- function(rows, om) {
              z <- stats::model.matrix(censoring, data[rows, , drop = FALSE])[, -1, drop = FALSE]
              f <- suppressWarnings(survival::coxph(survival::Surv(t[rows], 1 - e[rows]) ~ z,
                                                    weights = om, ties = "breslow"))
              sf <- survival::survfit(f, newdata = data.frame(z = I(z)), conf.type = "none")
              function(k, x, closed = FALSE) vapply(seq_along(k), function(m) {
                j <- findInterval(x[m], sf$time, left.open = !closed)
                if (j == 0L) 1 else sf$surv[j, k[m]]
              }, 0)
            }
            C_trt <- cox(trt, om_trt); C_ref <- cox(ref, om_ref)
            ia <- pr$i; jb <- pr$j
            g_first <- ifelse(loser_trt, C_trt(ia, tl), C_ref(jb, tl))
            g_other <- ifelse(loser_trt, C_ref(jb, tl + r1$thr, at), C_trt(ia, tl + r1$thr, at))
            g_a <- C_trt(ia, t[a]); g_b <- C_ref(jb, t[b])
          }
          wt <- ifelse(first, 1 / (g_first * g_other), ifelse(both, 1 / (g_a * g_b), 0))
          den <- sum(om_ref) * sum(om_trt)
        } else {
          wt <- as.numeric(first | both)
          den <- sum(oa * ob * wt)
        }
        c(sum(oa * ob * wt * win) / den, sum(oa * ob * wt * loss) / den)
      }
      p <- est(rep(1, n1), rep(1, n2))
      h <- 1e-6
      slope <- function(side, k) {
        u1 <- rep(1, n1); u2 <- rep(1, n2)
        if (side == "trt") { u2[k] <- 1 + h; up <- est(u1, u2); u2[k] <- 1 - h }
        else { u1[k] <- 1 + h; up <- est(u1, u2); u1[k] <- 1 - h }
        (up - est(u1, u2)) / (2 * h)
      }
      gt <- t(vapply(seq_len(n2), function(k) slope("trt", k), numeric(2)))
      gr <- t(vapply(seq_len(n1), function(k) slope("ref", k), numeric(2)))
      pt <- list(w = p[1] + n2 * gt[, 1], l = p[2] + n2 * gt[, 2])
      pq <- list(w = p[1] + n1 * gr[, 1], l = p[2] + n1 * gr[, 2])
      v <- function(x, y) stats::cov(x, y)
      c(pw = p[1], pl = p[2], vw = v(pt$w, pt$w) / n2 + v(pq$w, pq$w) / n1,
        vl = v(pt$l, pt$l) / n2 + v(pq$l, pq$l) / n1,
        cwl = v(pt$w, pt$l) / n2 + v(pq$w, pq$l) / n1,
        size = switch(weights, size = n1 * n2 / (n1 + n2), pairs = n1 * n2, equal = 1,
                      subjects = n1 + n2))
    })
    m <- do.call(rbind, parts)
    wt <- m[, "size"] / sum(m[, "size"])
    comb <- c(colSums(wt * m[, c("pw", "pl"), drop = FALSE]),
              colSums(wt^2 * m[, c("vw", "vl", "cwl"), drop = FALSE]))
    bf_win_stats(comb[["pw"]], comb[["pl"]], comb[["vw"]], comb[["vl"]], comb[["cwl"]])
  })
}

# Matched sets (`set`: a column): each comparison of the later groups with
# the first, within each set holding both, the sets as the units. From the
# pairs won W_s, lost L_s and formed P_s in each set (every level): pooled
# proportions and the variances of ratio estimators over the S sets.
bf_matched <- function(rules, data, group, set) {
  lv <- sort(unique(data[[group]]))
  lapply(lv[-1], function(b) {
    per <- do.call(rbind, lapply(split(seq_len(nrow(data)), data[[set]]), function(rows) {
      ref <- rows[data[[group]][rows] == lv[1]]; trt <- rows[data[[group]][rows] == b]
      if (!length(ref) || !length(trt)) return(NULL)
      x <- bf_cross(rules, data, ref, trt)
      c(W = sum(x$win), L = sum(x$loss), P = length(ref) * length(trt))
    }))
    S <- nrow(per); tot <- sum(per[, "P"])
    pw <- sum(per[, "W"]) / tot; pl <- sum(per[, "L"]) / tot
    a <- (per[, "W"] - pw * per[, "P"]) / tot; l <- (per[, "L"] - pl * per[, "P"]) / tot
    f <- S / (S - 1)
    bf_win_stats(pw, pl, f * sum(a^2), f * sum(l^2), f * sum(a * l))
  })
}
