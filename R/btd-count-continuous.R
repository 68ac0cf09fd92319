# The sandwich's score sums and own-pair sums with continuous covariates,
# without visiting the pairs.
#
# A pair's coefficient score is t (x_a - x_b) with t = (y - m) / 2, y = +1,
# 0, -1 the outcome and m = pA - pB of eta_a - eta_b; its tie score e = tie -
# pT. Expanding the squares, every sum that score_merge's totals need (T, T2,
# E, TE, E2, TX, S2 of src/fit/score_pass.h) splits into three kinds:
#   outcome only:  counts won, lost, tied and sum_b won_ab x_b, sum_b lost_ab x_b:
#                  range sums with weights 1 and x_b (count_channels);
#   eta only:      sum_b k(eta_a - eta_b) g_b for k in m, m^2, pT, pT^2, m pT
#                  and g_b in 1, x_b;
#   cross:         sum_b y_ab k(eta_a - eta_b) g_b and the same over the
#                  decided pairs, for k in m, pT.
# With d = eta_a - eta_b, t^2 = (dec - 2 y m + m^2) / 4, t e = (-y pT - tie m
# + m pT) / 2 and e^2 = tie - 2 tie pT + pT^2, so
#   T_a = (Y_a - sum m) / 2,   TX_a = (sum y x_b - sum m x_b) / 2,
#   T2_a = (D_a - 2 sum y m + sum m^2) / 4,
#   S2_a = (sum dec x_b - 2 sum y m x_b + sum m^2 x_b) / 4,
#   E_a = tied_a - sum pT,     TE_a = (-sum y pT - sum m + sum dec m + sum m pT) / 2,
#   E2_a = tied_a - 2 (sum pT - sum dec pT) + sum pT^2,
# sums over the partners b of a's stratum (for the eta-only sums b = a taken
# out with the kernels' value at 0).
#
# The kernels are replaced by their Chebyshev interpolant in the partner's
# linear predictor over the stratum's range [lo, hi]:
#   k(eta_a - eta_b) ~ sum_j k(eta_a - t_j) l_j(eta_b),
# so the eta-only sums need the moments sum_b l_j(eta_b) g_b and the cross
# sums the range sums of the weights l_j(eta_b) g_b, both independent of a.
# Error bound: for eta_a real and eta_b in the Bernstein ellipse of [lo, hi]
# with semi-minor axis b = 2 pi / 3, |Im (eta_a - eta_b) / 2| <= pi / 3, where
# (src/fit/eta_lowrank.h) |m| <= 4, |pT| <= 1, so |m^2| <= 16 and every
# kernel here is bounded by M = 16. Interpolation at n + 1 Chebyshev points
# then errs by at most 4 M rho^-n / (rho - 1) with rho = (b + sqrt(b^2 +
# h^2)) / h, h the half-range (Trefethen, Approximation Theory and
# Approximation Practice, Thm 8.2); n is the smallest making 4 rho^-n /
# (rho - 1) <= 1e-14, so every kernel value errs by at most 1e-14 M and
# each sum by at most 1e-14 M sum_b |g_b| over its partners.

# Chebyshev points (of the second kind) for the half-range h: their number,
# NA beyond max_points (a range the range sums do not take; the fit's own
# bound on the linear predictors, a half-range of 100, needs about 1,800).
cheb_points <- function(h, tol = 1e-14, max_points = 4096L) {
  if (!(h > 0)) return(1L)
  b <- 2 * pi / 3
  rho <- (b + sqrt(b^2 + h^2)) / h
  n <- ceiling((log(4 / (rho - 1)) - log(tol)) / log(rho))
  if (!is.finite(n) || n + 1 > max_points) return(NA_integer_)
  as.integer(max(n, 1) + 1)
}

# The points t_j on [lo, hi] and their barycentric weights.
cheb_nodes <- function(lo, hi, r) {
  if (r == 1L) return(list(t = (lo + hi) / 2, lam = 1))
  j <- seq_len(r) - 1
  lam <- ifelse(j %% 2 == 0, 1, -1) * ifelse(j == 0 | j == r - 1, 0.5, 1)
  list(t = (lo + hi) / 2 + (hi - lo) / 2 * cos(pi * j / (r - 1)), lam = lam)
}

# The Lagrange basis of the points at x, columns `cols` (barycentric form;
# a value on a point gets that point's column 1, the others 0). `den` is
# cheb_denominator(x, nd), shared by every column.
cheb_basis <- function(x, nd, cols, den) {
  if (length(nd$t) == 1L) return(matrix(1, length(x), length(cols)))
  vapply(cols, function(j) {
    dx <- x - nd$t[j]
    l <- nd$lam[j] / dx / den
    l[den == Inf] <- 0
    l[dx == 0] <- 1
    l
  }, numeric(length(x)))
}

# sum_j lam_j / (x - t_j), Inf where x is one of the points.
cheb_denominator <- function(x, nd) {
  den <- numeric(length(x))
  for (j in seq_along(nd$t)) den <- den + nd$lam[j] / (x - nd$t[j])
  den[is.na(den) | is.infinite(den)] <- Inf
  for (j in seq_along(nd$t)) den[x == nd$t[j]] <- Inf
  den
}

# Channels per call of the counting core's directions: its lanes
# (kChannelLanes in src/counting/channel_counts.h), or twice that; and its
# chunk of query subjects (kChannelChunk), or the smaller one the
# environment variable KORVAT_COUNTING_CHUNK sets, as the core reads it (the
# tests take the paths of large strata on small data with it).
channel_lanes <- 8L
channel_chunk <- function() {
  v <- suppressWarnings(as.numeric(Sys.getenv("KORVAT_COUNTING_CHUNK")))
  if (is.finite(v) && v >= 1) floor(v) else 2^18
}

# The points each stratum's expansion needs, and the count_channels calls
# of the whole pass: the cost of counting with continuous covariates.
continuous_plan <- function(des, eta, ties) {
  ends <- unique(des$stratum_end)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  p <- ncol(des$X)
  g_of <- des$group
  out <- lapply(seq_along(ends), function(k) {
    rows <- which(g_of >= starts[k] & g_of <= ends[k])
    e <- eta[g_of[rows]]
    r <- if (length(rows) < 2L) 0L else cheb_points((max(e) - min(e)) / 2)
    list(rows = rows, r = r, calls = ceiling(r * (p + 1) / (2 * channel_lanes)),
         n = length(rows))
  })
  out
}

# Rough cost of the counted pass and of the pair pass, in seconds (2
# threads, bench/README.md): a call of count_channels costs about 0.02 s
# and 4.4e-6 s per subject of its stratum (the sorts, the runs and boxes,
# the sweeps, the forked worker), a pair of the covariance pass about
# 1.7e-9 s; the range sums win from about 15,000 subjects with a narrow
# linear predictor.
continuous_seconds <- function(plan) {
  c(counted = sum(vapply(plan, function(s) s$calls * (0.02 + s$n * 4.4e-6), numeric(1))),
    pairs = sum(vapply(plan, function(s) s$n * (s$n - 1) / 2 * 1.7e-9, numeric(1))))
}

# fn on every element of `wave`, each result handed to take() in the order
# of `wave`: on forked processes where the platform has them (collected one
# at a time, so that one worker's result is held at once), else in turn.
run_batches <- function(wave, fn, threads, take) {
  check <- function(x) {
    if (!is.list(x) || inherits(x, "try-error"))
      abort(sprintf("range sums of the covariate rows failed in a worker process: %s",
                    if (inherits(x, "try-error")) conditionMessage(attr(x, "condition"))
                    else "no result"))
    x
  }
  if (threads > 1L && length(wave) > 1L && .Platform$OS.type == "unix") {
    # after an interrupt or an error, no worker is left computing (or holding
    # its buffers) for a call that has ended. The kill is looked up first: a
    # time limit that has passed still fires in the exit code, and loading a
    # namespace there would fail in its place.
    kill <- tools::pskill
    jobs <- lapply(wave, function(cs) parallel::mcparallel(fn(cs), silent = TRUE))
    collected <- 0L
    on.exit(for (job in jobs[seq_along(jobs) > collected]) try({
      kill(job$pid)
      parallel::mccollect(job, wait = FALSE)
    }, silent = TRUE), add = TRUE)
    for (job in jobs) {
      res <- parallel::mccollect(job)[[1L]]
      collected <- collected + 1L
      take(check(res))
      rm(res)
    }
  } else {
    for (cs in wave) take(check(fn(cs)))
  }
}

# The kernels m = pA - pB and pT of (eta_a - t) / 2 for every eta_a, at
# one point t.
kernels_at_point <- function(e, t, ties, ld) {
  pr <- pair_probs((e - t) / 2, ties, ld)
  list(m = pr$pA - pr$pB, pT = pr$pT)
}

# The range sums of the channels, contracted per worker: the partners'
# weights g (columns of G) are shared out among `threads` forked processes,
# each worker counting every channel of its weights (the channels of
# `chan_j`, `chan_g`, in that order) and contracting their range sums with
# the kernels in the counting core (count_channel_scores,
# src/counting/channel_counts.h) per chunk of query subjects: a worker
# holds its columns of the sums and the counting core's buffers for one
# chunk, never a subject's range sums of every channel. The parent keeps
# each worker's columns as they come (no worker's sums overlap another's,
# so none is added in this process). `base` holds what every worker's
# channels share (e, den, G, t, lam, use_delta, log_delta).
#
# The channels' sums are added in lane batches (width channels, in channel
# order), each batch's sum started at zero and the batches added in order:
# the order of a fit with any number of threads, so the thread count changes
# no bit. A channel's range sums are the same whichever call of the core's
# directions it is counted in.
#
# Memory: a call's directions hold about twenty sums of its lanes per query
# subject of a chunk and several per subject of the stratum (at 10^6 and 8
# lanes about 670 MB, 4 lanes about 330 MB), so on a stratum larger than
# one chunk of query subjects the calls take half of channel_lanes channels
# (at 10^6: 1.3 s more than 8, bench/README.md), twice channel_lanes
# otherwise.
each_channel_batch <- function(hd, rows, chan_j, chan_g, base, ties, threads) {
  nchan <- length(chan_g)
  width <- if (nchan > channel_lanes) 2L * channel_lanes else channel_lanes
  batch_of <- (seq_len(nchan) - 1L) %/% width
  lanes <- if (length(rows) > channel_chunk()) channel_lanes %/% 2L else width
  ng <- max(chan_g)
  k <- min(threads, ng)
  groups <- unname(split(seq_len(ng), ceiling(seq_len(ng) * k / ng)))
  work <- function(gs) {
    cs <- which(chan_g %in% gs)
    bt <- batch_of[cs]
    chan_args <- c(base, list(j = chan_j[cs], g = chan_g[cs], slot = match(chan_g[cs], gs),
                         batch_end = c(bt[-1L] != bt[-length(bt)], TRUE), k = length(gs),
                         tie_slot = if (ties && 1L %in% gs) match(1L, gs) else 0L,
                         lanes = lanes))
    c(list(g = gs), native_count("channel_scores", hd$rules, hd$data, rows = as.integer(rows),
                                 channels = chan_args))
  }
  parts <- list()
  run_batches(groups, work, threads, function(part) parts[[length(parts) + 1L]] <<- part)
  parts
}

# U (n x q) and C (q^2 x 1), as score_merge() returns them, with the
# covariates' rows as weights of range sums and the kernels expanded.
# Subjects are in stratum order; des from the totals engine's design
# (native_totals_model("design")).
#
# One set of channels serves every kind of sum: l_j(eta_b) g_b for every
# point j and g_b in 1, x_b. Their moments give the eta-only sums (in this
# process, after the batches); their range sums, contracted with
# k(eta_a - t_j), the cross sums; and since the basis sums to 1 at every
# eta_b (the interpolant of a constant is exact), their range sums added
# over j are the outcome-only sums.
count_scores_continuous <- function(des, hd, opt, ties, tot, threads = 1L) {
  X <- des$X
  p <- ncol(X)
  q <- p + ties
  n <- length(des$group)
  ld <- ld_or0(opt)
  g_of <- des$group
  eta <- drop(X %*% opt$beta)
  es <- eta[g_of]
  pt0 <- pair_probs(0, ties, ld)$pT
  T1 <- E1 <- T2 <- TE <- E2 <- numeric(n)
  TX <- S2 <- matrix(0, n, p)
  # the partners' weights 1 and x_b: the subjects' covariate rows, held once
  G <- cbind(1, X[g_of, , drop = FALSE])
  for (s in continuous_plan(des, eta, ties)) {
    rows <- s$rows
    if (length(rows) < 2L) next
    na <- length(rows)
    whole <- na == n
    e <- if (whole) es else es[rows]
    Gs <- if (whole) G else G[rows, , drop = FALSE]
    ng <- ncol(Gs)
    nd <- cheb_nodes(min(e), max(e), s$r)
    den <- cheb_denominator(e, nd)
    r <- length(nd$t)
    chan_j <- rep(seq_len(r), each = ng)
    chan_g <- rep(seq_len(ng), r)
    # per worker, for its weights gs: sum won g_b, sum lost g_b, and the
    # cross sums sum y m g_b (Sy); with g = 1 among them, sum dec m (Sd),
    # sum y pT (Sp), sum dec pT (Sdp)
    parts <- each_channel_batch(hd, rows, chan_j, chan_g,
                                list(e = e, den = den, G = Gs, t = nd$t, lam = nd$lam,
                                     use_delta = ties, log_delta = ld),
                                ties, threads)
    # column g of the workers' sums (lists of columns: taken without a copy)
    o <- function(what, g) {
      for (pt in parts) if (g %in% pt$g) {
        x <- pt[[what]]
        return(if (is.list(x)) x[[match(g, pt$g)]] else x)
      }
    }
    # the counts are whole numbers: the basis adds to 1 within rounding
    Y <- tot$w[rows]
    if (max(abs(o("won0", 1L) - o("lost0", 1L) - Y)) > 1e-6 * max(1, na))
      abort("internal: the range sums do not add up to the outcome totals")
    Da <- round(o("won0", 1L) + o("lost0", 1L))
    # the eta-only sums sum_b k(eta_a - eta_b) g_b for k = m, m^2 (g: 1, x)
    # and pT, pT^2, m pT (g = 1), from the channels' moments (after the
    # batches, so that they are not held while the batches' sums come in),
    # in the counting core: R's arithmetic over the points would leave a few
    # vectors of garbage per point and column
    eta_sums <- native_count("channel_eta_sums", NULL,
                             channels = list(e = e, den = den, G = Gs, t = nd$t, lam = nd$lam,
                                             use_delta = ties, log_delta = ld, ties = ties))
    Em <- eta_sums$Em
    Em2 <- eta_sums$Em2
    Ep <- eta_sums$Ep
    Ep2 <- eta_sums$Ep2
    Emp <- eta_sums$Emp
    rm(eta_sums)
    # b = a out of the eta-only sums: m(0) = 0, pT(0) = pt0
    Ep <- Ep - pt0
    Ep2 <- Ep2 - pt0^2
    T1[rows] <- (Y - Em[[1]]) / 2
    T2[rows] <- (Da - 2 * o("Sy", 1L) + Em2[[1]]) / 4
    for (g in seq_len(ng)[-1L]) {
      TX[rows, g - 1L] <- ((o("won0", g) - o("lost0", g)) - Em[[g]]) / 2
      S2[rows, g - 1L] <- ((o("won0", g) + o("lost0", g)) - 2 * o("Sy", g) + Em2[[g]]) / 4
    }
    if (ties) {
      tied <- (na - 1) - Da
      E1[rows] <- tied - Ep
      TE[rows] <- (-o("Sp", 1L) - Em[[1]] + o("Sd", 1L) + Emp) / 2
      E2[rows] <- tied - 2 * (Ep - o("Sdp", 1L)) + Ep2
    }
    rm(parts, Em, Em2, Ep, Ep2, Emp)
    # on a stratum over one chunk of query subjects, the garbage of the
    # sums (a few hundred MB at 10^6) is collected once here, before the
    # score sums and the sandwich are formed beside it
    if (na > channel_chunk()) invisible(gc(FALSE))
  }
  score_sums_of(G[, -1L, drop = FALSE], T1, TX, T2, S2, if (ties) E1, if (ties) TE,
                if (ties) E2, p, q)
}
