# calibration() by counting when the linear predictors do not repeat
# (continuous covariates): every sum of the pair scan
# (src/routines/calibration_fit_pairs.cpp) without visiting the pairs.
#
# Within a stratum, sort the subjects by eta. A pair is seen from the subject
# with the larger eta, a, and its bin is floor(m / width) with m = |(eta_a -
# eta_b) * 0.5|, computed as the scan computes it: floating subtraction,
# halving, division and floor are each monotone, so for a fixed a the bin
# falls as eta_b rises, and each bin's partners are a run of ranks below a,
# [R_{j+1}(a), R_j(a)), the ends found by searching with the scan's own
# arithmetic (so a pair on a bin edge goes where the scan puts it). The pairs
# the scan takes as even (|f| <= 1e-12) are the run of ranks around a
# (its equal linear predictors and those within rounding), counted from both
# ends and halved.
#
# Observed outcomes: a's wins, losses and ties against the partners of rank
# below R are counts of the counting evaluator with one more rule in front,
# a numeric rule on a column holding each subject's rank (offset by stratum)
# whose threshold makes the query's copy, holding R - 1/2 - N there, tie
# exactly with the ranks below R: the original rules then decide those pairs.
# Whole numbers throughout, so every observed count equals the scan's.
#
# Expected values: the scan adds pA, pT and pB of m over each bin's pairs, and
# pA / (pA + pB) = 1 / (1 + e^(-d)) (d = eta_a - eta_b) over the pairs decided
# at each level. With h(d) = pA(d / 2) = 1 / (1 + e^-d + delta e^(-d / 2)),
# pB = e^-d h(d) and pT = delta e^(-d / 2) h(d): the factors e^-d and
# e^(-d / 2) are products of a function of a and one of b, and h, bounded on
# the strip |Im d| < pi (as the kernels of R/btd-count-continuous.R), is
# replaced by its Chebyshev interpolant in eta_b over the stratum's range
# (cheb_points(): every value within 1e-14 times its bound of 2, and h >= 1 /
# (2 + delta) for d >= 0, so pB and pT err by a few 1e-14 relative however
# small they are); pA of a bin is then its pairs less pB and pT. The run
# sums of the basis are prefix sums over the ranks. The level sums use the
# same interpolant of 1 / (1 + e^-d) as channels of range sums restricted to
# the ranks below a (count_channel_levels, contracted with the kernel's
# values at a's point by point).

# The ranks' column, the ranks' threshold and each stratum's offset: a copy
# holding s G + R - 1/2 - N ties, at threshold N, with exactly the subjects
# of stratum s whose rank is below R; every value a half-integer apart from
# the ranks, so the comparator's rounding tolerance (a few units in the last
# place of 4 N S) never matters.
rank_rule <- function(col0, N) {
  list(type = 1L, col = as.integer(col0), col2 = 0L, elig = -1L, na_rule = 0L, sign = 1,
       thr = as.double(N), ctie = 0L, incl = 0L, km = FALSE, efron = FALSE, kind = 1L)
}

# The largest v in 0 .. V with pred(a, v) TRUE for every v' <= v (pred
# monotone: TRUE then FALSE in v), for each element of a, from a guess g
# within a few values of it.
last_true <- function(pred, a, g, V) {
  g <- pmin(pmax(as.integer(g), 0L), V)
  repeat {
    down <- g >= 1L & !pred(a, pmax(g, 1L))
    if (!any(down)) break
    g[down] <- g[down] - 1L
  }
  repeat {
    up <- g < V & pred(a, pmin(g + 1L, V))
    if (!any(up)) break
    g[up] <- g[up] + 1L
  }
  g
}

# One stratum's linear predictors sorted, in distinct values: u (increasing),
# cnt (subjects per value), end (subjects at or below each value).
eta_values <- function(es) {
  u <- unique(es)
  cnt <- tabulate(match(es, u), length(u))
  list(u = u, cnt = cnt, end = cumsum(cnt))
}

# Per distinct value: the subjects ranked below the even run (e_lo), up to
# its end (e_hi), and with `cuts` (0-based bin numbers), the subjects ranked
# below whom the bin is at least each cut (a matrix, one column per cut).
eta_bounds <- function(ev, width, cuts) {
  u <- ev$u
  V <- length(u)
  a <- seq_len(V)
  end0 <- c(0, ev$end)
  far <- function(x, y) abs((x - y) * 0.5) > 1e-12
  lo <- last_true(function(a, v) u[v] < u[a] & far(u[a], u[v]), a,
                  findInterval(u - 4e-12, u), V)
  hi <- last_true(function(a, v) !(u[v] > u[a] & far(u[a], u[v])), a,
                  findInterval(u + 4e-12, u), V)
  R <- matrix(0, V, length(cuts))
  for (i in seq_along(cuts)) {
    j <- cuts[i]
    v <- last_true(function(a, v) ((u[a] - u[v]) * 0.5) / width >= j, a,
                   findInterval(u - 2 * j * width, u), V)
    R[, i] <- end0[v + 1L]
  }
  list(e_lo = end0[lo + 1L], e_hi = end0[hi + 1L], R = R)
}

# Pairs per bin of the whole grid, for quantile bins, without the outcomes:
# the grid's boundaries one at a time.
fine_pairs <- function(hd, fp, strata, nb, width) {
  out <- numeric(nb)
  for (s in strata)
    out <- out + native_count("eta_grid", hd$rules, eta = sort(fp$eta[s]), width = width,
                              bins = as.integer(nb))
  out
}

# Returns what cpp_calibration returns (by_level, fine, dmax, width), or NULL
# where this does not apply (a linear predictor not finite, bins narrower
# than the even pairs' 1e-12, or a range too wide for the expansion).
# `groups`: NULL for equal bins, else the number of quantile bins the grid
# of `nb` bins is merged into (only their boundaries are counted; each
# group's sums sit in its first non-empty bin of the grid).
count_calibration_ranks <- function(object, hd, fp, nb, groups = NULL, threads = 1L) {
  eta <- fp$eta
  n <- length(eta)
  if (!all(is.finite(eta))) return(NULL)
  dmax <- fp$dmax
  width <- if (dmax > 0) dmax / nb else 1
  if (dmax > 0 && !(width > 1e-12)) return(NULL)
  se <- if (length(fp$stratum_end)) fp$stratum_end else rep(n, n)
  ends <- unique(se)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  strata <- lapply(seq_along(ends), function(k) starts[k]:ends[k])
  strata <- strata[lengths(strata) >= 2L]
  ranges <- vapply(strata, function(s) diff(range(eta[s])) / 2, numeric(1))
  r_max <- max(1L, vapply(ranges, cheb_points, integer(1)))
  if (is.na(r_max)) return(NULL)
  L <- length(hd$rules)
  ties <- object$ties
  delta <- if (ties) exp(object$log_delta) else 0
  use_delta <- delta > 0
  ld <- if (use_delta) log(delta) else 0
  p0 <- pair_probs(0, use_delta, ld)
  # the bins counted: every bin of the grid, or the groups of quantile bins
  fine <- matrix(0, nb, 7)
  if (is.null(groups)) {
    cuts <- seq_len(nb - 1L)
    place <- seq_len(nb)
  } else {
    fine[, 1] <- fine_pairs(hd, fp, strata, nb, width)
    grp <- quantile_groups(fine[, 1], groups)
    first <- which(!is.na(grp) & !duplicated(grp))
    place <- first
    cuts <- first[-1L] - 1L
  }
  m <- length(cuts)
  # per stratum: the queries (subject, rank bound) and what each adds to which
  # sum: target 1 .. m + 1 the bounds e_lo and the cuts, target m + 2 the
  # even pairs (signed)
  N <- as.double(n)
  G <- 4 * N
  # (a stratum of one subject has no pair: far from every query's ranks)
  rank_col <- rep(-G, n)
  qs <- list()
  chan_q <- chan_row <- chan_val <- list()
  pairs <- numeric(m + 1L)
  even_pairs <- 0
  pB <- pT <- numeric(m + 1L)
  k_s <- 0
  for (s in strata) {
    k_s <- k_s + 1
    ns <- length(s)
    o <- order(eta[s])
    rows <- s[o]
    es <- eta[rows]
    rank_col[rows] <- (k_s - 1) * G + (seq_len(ns) - 1)
    ev <- eta_values(es)
    b <- eta_bounds(ev, width, cuts)
    vi <- rep(seq_along(ev$u), ev$cnt)
    Rb <- cbind(b$e_lo, b$R)  # bounds per value: bins >= 0, then each cut
    pairs <- pairs + colSums(ev$cnt * (Rb - cbind(Rb[, -1L, drop = FALSE], 0)))
    ne <- b$e_hi - b$e_lo - 1
    even_pairs <- even_pairs + sum(ev$cnt * ne) / 2
    # the queries: each subject's distinct bounds above 0 (a bound equal to
    # the one before serves both: it adds to the targets start .. end), then
    # its even run's four, signed (target m + 2)
    rk <- seq_len(ns) - 1
    Rm <- Rb[vi, , drop = FALSE]
    run <- matrix(1L, ns, m + 1L)
    for (i in rev(seq_len(m))) run[, i] <- ifelse(Rm[, i] == Rm[, i + 1L], run[, i + 1L] + 1L, 1L)
    fresh <- Rm > 0
    if (m > 0) fresh[, -1L] <- fresh[, -1L] & Rm[, -1L] != Rm[, -(m + 1L)]
    at <- which(fresh)
    col <- (at - 1L) %/% ns + 1L
    sub <- (at - 1L) %% ns + 1L
    q_sub <- sub
    q_R <- Rm[at]
    q_start <- col
    q_end <- col + run[at] - 1L
    q_coef <- rep(1, length(at))
    ev_sub <- which(ne[vi] > 0)
    if (length(ev_sub)) {
      e4 <- c(rk[ev_sub], b$e_lo[vi[ev_sub]], b$e_hi[vi[ev_sub]], rk[ev_sub] + 1)
      c4 <- rep(c(1, -1, 1, -1), each = length(ev_sub))
      ok <- e4 > 0
      q_sub <- c(q_sub, rep(ev_sub, 4L)[ok])
      q_R <- c(q_R, e4[ok])
      q_start <- c(q_start, rep(m + 2L, sum(ok)))
      q_end <- c(q_end, rep(m + 2L, sum(ok)))
      q_coef <- c(q_coef, c4[ok])
    }
    qs[[k_s]] <- list(row = rows[q_sub], val = (k_s - 1) * G + q_R - 0.5 - N, start = q_start,
                      end = q_end, coef = q_coef)
    # the level sums' queries: the ranks below each subject's even run
    fav <- which(b$e_lo[vi] > 0)
    # the expected sums of the bins: pB and pT from the interpolant of h
    if (ev$u[length(ev$u)] > ev$u[1]) {
      lo <- ev$u[1]
      hi <- ev$u[length(ev$u)]
      nd <- cheb_nodes(lo, hi, r_max)
      ex <- native_count("eta_runs", hd$rules, eta = es, bounds = Rb, delta = delta,
                         points = r_max)
      pB <- pB + ex$pB
      pT <- pT + ex$pT
      if (length(fav)) {
        chan_q[[k_s]] <- rows[fav]
        chan_val[[k_s]] <- (k_s - 1) * G + b$e_lo[vi[fav]] - 0.5 - N
        sig <- vapply(nd$t, function(t) 1 / (1 + exp(t - ev$u[vi[fav]])), numeric(length(fav)))
        chan_row[[k_s]] <- list(rows = rows, es = es, nd = nd,
                                coef = matrix(sig, length(fav)))
      }
    }
  }
  # the observed counts: queries in chunks, each a count of its copies
  # against every subject with the ranks' rule in front
  rules <- c(list(rank_rule(ncol(fp$data), N)), hd$rules)
  data <- cbind(fp$data, rank_col)
  q <- lapply(c(row = "row", val = "val", start = "start", end = "end", coef = "coef"),
              function(f) unlist(lapply(qs, `[[`, f)))
  nq <- length(q$row)
  # (whole numbers: any split of the queries gives the same sums)
  chunk <- min(calibration_query_piece(Inf), max(65536, min(n, ceiling(nq / threads))))
  # in the order of their rank bounds, so that a piece meets only the
  # subjects its bounds can reach
  pieces <- split(order(q$val), (seq_len(nq) - 1L) %/% chunk)
  one <- function(qi) {
    aug <- rbind(data, cbind(fp$data[q$row[qi], , drop = FALSE], q$val[qi]))
    ct <- native_count("against", rules, aug, rows = as.integer(n + seq_along(qi)),
                       members = within_reach(rank_col, q$val[qi], N))
    w <- q$coef[qi] * cbind(ct$won[, -1L, drop = FALSE], ct$lost[, -1L, drop = FALSE], ct$tied)
    # each query's counts added to its targets start .. end, as differences
    out <- matrix(0, m + 3L, ncol(w))
    add <- function(to, v) {
      rs <- rowsum(v, to, reorder = TRUE)
      out[as.integer(rownames(rs)), ] <<- out[as.integer(rownames(rs)), ] + rs
    }
    add(q$start[qi], w)
    add(q$end[qi] + 1L, -w)
    out
  }
  parts <- if (threads > 1L && length(pieces) > 1L && .Platform$OS.type == "unix")
    parallel::mclapply(pieces, one, mc.cores = min(threads, length(pieces)),
                       mc.preschedule = FALSE)
  else lapply(pieces, one)
  dif <- matrix(0, m + 3L, 2L * L + 1L)
  for (pp in parts) {
    if (!is.matrix(pp)) abort(sprintf("counting the calibration's outcomes failed in a worker process: %s",
                                      if (inherits(pp, "try-error")) as.character(pp) else "no result"))
    dif <- dif + pp
  }
  tot <- apply(dif[seq_len(m + 2L), , drop = FALSE], 2L, cumsum)
  if (!is.matrix(tot)) tot <- matrix(tot, nrow = m + 2L)
  won_t <- tot[, seq_len(L), drop = FALSE]
  lost_t <- tot[, L + seq_len(L), drop = FALSE]
  tied_t <- tot[, 2L * L + 1L]
  nxt <- function(v) c(v[-1L], 0)[seq_len(m + 1L)]
  win_b <- rowSums(won_t[seq_len(m + 1L), , drop = FALSE])
  loss_b <- rowSums(lost_t[seq_len(m + 1L), , drop = FALSE])
  tie_b <- tied_t[seq_len(m + 1L)]
  win_f <- win_b - nxt(win_b)
  loss_f <- loss_b - nxt(loss_b)
  tie <- tie_b - nxt(tie_b)
  even_dec <- (won_t[m + 2L, ] + lost_t[m + 2L, ]) / 2
  even_tie <- tied_t[m + 2L] / 2
  win_f[1] <- win_f[1] + sum(even_dec) / 2
  loss_f[1] <- loss_f[1] + sum(even_dec) / 2
  tie[1] <- tie[1] + even_tie
  pairs[1] <- pairs[1] + even_pairs
  pB[1] <- pB[1] + even_pairs * p0$pB
  pT[1] <- pT[1] + even_pairs * p0$pT
  pA <- pairs - pB - pT
  if (is.null(groups)) fine[, 1] <- pairs
  fine[place, 2:7] <- cbind(win_f, tie, loss_f, pA, pT, pB)
  # the level sums: decided, won by the favoured subject, expected
  levels <- matrix(0, L, 3)
  levels[, 1] <- won_t[1, ] + lost_t[1, ] + even_dec
  levels[, 2] <- won_t[1, ] + 0.5 * even_dec
  levels[, 3] <- 0.5 * even_dec + calibration_level_sums(hd, rules, data, fp, chan_q, chan_val,
                                                         chan_row, r_max, L, threads)
  list(by_level = levels, fine = unname(fine), dmax = dmax, width = width,
       evaluation = "counting")
}

# The subjects some query of `vals` ties with at the rank rule (the others
# are decided there, in the rule that calibration drops): rank values within
# N of a query's, as rows of the data.
within_reach <- function(rank_col, vals, N)
  which(rank_col >= min(vals) - N & rank_col <= max(vals) + N)

# Query subjects per call of the level sums' range sums (at most: the tests
# take smaller pieces through an option, to run several on small cohorts).
calibration_query_piece <- function(default = 2^18) getOption("korvat.calibration_piece", default)

# Sum over the pairs decided at each level, of subjects of different eta, of
# 1 / (1 + e^-d) seen from the subject with the larger eta: range sums of the
# Chebyshev basis of the partners' eta over the ranks below each subject,
# contracted with the kernel at the subject's. One call per batch of 16
# channels (fixed, so the thread count changes no bit), added in batch order.
calibration_level_sums <- function(hd, rules, data, fp, chan_q, chan_val, chan_row, r, L,
                                   threads) {
  n <- nrow(data)
  N <- as.double(n)
  qr <- unlist(chan_q)
  if (!length(qr)) return(numeric(L))
  qv <- unlist(chan_val)
  nq <- length(qr)
  Wm <- matrix(0, n, r)
  Wq <- matrix(0, nq, r)
  at <- 0L
  for (cr in chan_row) {
    if (is.null(cr)) next
    Wm[cr$rows, ] <- cheb_basis(cr$es, cr$nd, seq_len(r), cheb_denominator(cr$es, cr$nd))
    Wq[at + seq_len(nrow(cr$coef)), ] <- cr$coef
    at <- at + nrow(cr$coef)
  }
  # fixed pieces of the queries and batches of the channels, whatever the
  # threads: each piece's sums are doubles in the order of its sweeps
  batches <- split(seq_len(r), (seq_len(r) - 1L) %/% (2L * channel_lanes))
  pieces <- split(order(qv), (seq_len(nq) - 1L) %/% calibration_query_piece())
  jobs <- expand.grid(b = seq_along(batches), p = seq_along(pieces))
  one <- function(k) {
    cs <- batches[[jobs$b[k]]]
    qi <- pieces[[jobs$p[k]]]
    aug <- rbind(data, cbind(fp$data[qr[qi], , drop = FALSE], qv[qi]))
    W <- rbind(Wm[, cs, drop = FALSE], Wq[qi, cs, drop = FALSE])
    ct <- native_count("channel_levels", rules, aug, rows = as.integer(n + seq_along(qi)),
                       members = within_reach(data[, ncol(data)], qv[qi], N), W = W)
    colSums(ct$won[, -1L, drop = FALSE]) + colSums(ct$lost[, -1L, drop = FALSE])
  }
  ks <- seq_len(nrow(jobs))
  parts <- if (threads > 1L && length(ks) > 1L && .Platform$OS.type == "unix")
    parallel::mclapply(ks, one, mc.cores = min(threads, length(ks)), mc.preschedule = FALSE)
  else lapply(ks, one)
  out <- numeric(L)
  for (pp in parts) {
    if (!is.numeric(pp)) abort("counting the calibration's level sums failed in a worker process")
    out <- out + pp
  }
  out
}
