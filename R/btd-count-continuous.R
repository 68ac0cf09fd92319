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

# Channels per count_channels call: its lanes (kChannelLanes in
# src/counting/channel_counts.h), or twice that; and its chunk of query
# subjects (kChannelChunk).
channel_lanes <- 8L
channel_chunk <- 2^18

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
# each worker counting every channel of its weights in calls of count_channels
# and turning them into its columns of the sums, reduce(gs, calls, batch_of,
# range_sums); the parent keeps each worker's columns as they come (no
# worker's sums overlap another's, so none is added in this process).
#
# The channels' sums are added in lane batches (width channels, in channel
# order; the batch of each channel is batch_of), each batch's sum started at
# zero and the batches added in order: the order of a fit with any number of
# threads, so the thread count changes no bit. A channel's range sums are the
# same whichever call it is counted in.
#
# Memory: a call's directions hold about ten sums of its lanes per subject,
# so on a stratum larger than one chunk of query subjects the calls take
# channel_lanes channels, twice that otherwise.
each_channel_batch <- function(hd, rows, chan_g, weights, reduce, threads) {
  nchan <- length(chan_g)
  width <- if (nchan > channel_lanes) 2L * channel_lanes else channel_lanes
  batch_of <- (seq_len(nchan) - 1L) %/% width
  per_call <- if (length(rows) > channel_chunk) channel_lanes else width
  range_sums <- function(cs) {
    W <- weights(cs)
    native_count("channels", hd$rules, hd$data, rows = as.integer(rows), W = W)
  }
  ng <- max(chan_g)
  k <- min(threads, ng)
  groups <- unname(split(seq_len(ng), ceiling(seq_len(ng) * k / ng)))
  work <- function(gs) {
    cs <- which(chan_g %in% gs)
    reduce(gs, split(cs, (seq_along(cs) - 1L) %/% per_call), batch_of, range_sums)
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
    weights <- function(cs) {
      js <- unique(chan_j[cs])
      B <- cheb_basis(e, nd, js, den)
      matrix(vapply(cs, function(c) B[, match(chan_j[c], js)] * Gs[, chan_g[c]], numeric(na)),
             nrow = na)
    }
    # per worker, for its weights gs: sum won g_b, sum lost g_b, and the
    # cross sums sum y m g_b (Sy); with g = 1 among them, sum dec m, sum y pT,
    # sum dec pT. Each lane batch's sums in P, added into the totals when the
    # batch ends (the sums in plain local variables: a column assigned into a
    # matrix held in a list copies the whole matrix)
    reduce <- function(gs, calls, batch_of, range_sums) {
      k <- length(gs)
      won0 <- lost0 <- Sy <- Pw <- Pl <- Py <- matrix(0, na, k)
      with_ties <- ties && 1L %in% gs
      Sd <- Sp <- Sdp <- Pd <- Pp <- Pdp <- numeric(if (with_ties) na else 0L)
      # where a lane batch ends among this worker's channels
      bt <- batch_of[unlist(calls)]
      ends <- c(bt[-1L] != bt[-length(bt)], TRUE)
      open <- logical(k)
      kern_j <- 0L
      pos <- 0L
      for (cs in calls) {
        ct <- range_sums(cs)
        for (i in seq_along(cs)) {
          pos <- pos + 1L
          j <- chan_j[cs[i]]
          h <- match(chan_g[cs[i]], gs)
          if (kern_j != j) {
            kern <- kernels_at_point(e, nd$t[j], ties, ld)
            kern_j <- j
          }
          won <- ct$won[, i]
          lost <- ct$lost[, i]
          y <- won - lost
          open[h] <- TRUE
          Pw[, h] <- Pw[, h] + won
          Pl[, h] <- Pl[, h] + lost
          Py[, h] <- Py[, h] + kern$m * y
          if (gs[h] == 1L && ties) {
            dd <- won + lost
            Pd <- Pd + kern$m * dd
            Pp <- Pp + kern$pT * y
            Pdp <- Pdp + kern$pT * dd
          }
          if (!ends[pos]) next
          # the batch's sums into the totals
          for (h in which(open)) {
            won0[, h] <- won0[, h] + Pw[, h]
            lost0[, h] <- lost0[, h] + Pl[, h]
            Sy[, h] <- Sy[, h] + Py[, h]
            Pw[, h] <- 0
            Pl[, h] <- 0
            Py[, h] <- 0
          }
          if (with_ties && open[match(1L, gs)]) {
            Sd <- Sd + Pd
            Sp <- Sp + Pp
            Sdp <- Sdp + Pdp
            Pd[] <- 0
            Pp[] <- 0
            Pdp[] <- 0
          }
          open[] <- FALSE
        }
        rm(ct)
      }
      list(g = gs, won0 = won0, lost0 = lost0, Sy = Sy, Sd = Sd, Sp = Sp, Sdp = Sdp)
    }
    parts <- each_channel_batch(hd, rows, chan_g, weights, reduce, threads)
    # column g of the workers' sums
    o <- function(what, g) {
      for (pt in parts) if (g %in% pt$g) {
        x <- pt[[what]]
        return(if (is.matrix(x)) x[, match(g, pt$g)] else x)
      }
    }
    # the counts are whole numbers: the basis adds to 1 within rounding
    Y <- tot$w[rows]
    if (max(abs(o("won0", 1L) - o("lost0", 1L) - Y)) > 1e-6 * max(1, na))
      abort("internal: the range sums do not add up to the outcome totals")
    Da <- round(o("won0", 1L) + o("lost0", 1L))
    # the eta-only sums sum_b k(eta_a - eta_b) g_b for k = m, m^2 (g: 1, x)
    # and pT, pT^2, m pT (g = 1), from the channels' moments (after the
    # batches, so that they are not held while the batches' sums come in)
    Em <- Em2 <- matrix(0, na, ng)
    Ep <- Ep2 <- Emp <- numeric(na)
    # R collects its garbage when the heap reaches a size set by what it
    # held before, here the sums: on a large stratum each column's
    # temporaries are collected before the next is made
    tidy <- if (na > channel_chunk) function() invisible(gc(FALSE)) else function() NULL
    for (j in seq_len(r)) {
      tidy()
      mom <- colSums(cheb_basis(e, nd, j, den)[, 1] * Gs)
      kern <- kernels_at_point(e, nd$t[j], ties, ld)
      m2 <- kern$m^2
      for (g in seq_len(ng)) {
        tidy()
        Em[, g] <- Em[, g] + kern$m * mom[g]
        Em2[, g] <- Em2[, g] + m2 * mom[g]
      }
      if (ties) {
        Ep <- Ep + kern$pT * mom[1]
        Ep2 <- Ep2 + kern$pT^2 * mom[1]
        Emp <- Emp + kern$m * kern$pT * mom[1]
      }
    }
    rm(kern, m2)
    # b = a out of the eta-only sums: m(0) = 0, pT(0) = pt0
    Ep <- Ep - pt0
    Ep2 <- Ep2 - pt0^2
    tidy()
    T1[rows] <- (Y - Em[, 1]) / 2
    T2[rows] <- (Da - 2 * o("Sy", 1L) + Em2[, 1]) / 4
    for (g in seq_len(ng)[-1L]) {
      tidy()
      TX[rows, g - 1L] <- ((o("won0", g) - o("lost0", g)) - Em[, g]) / 2
      S2[rows, g - 1L] <- ((o("won0", g) + o("lost0", g)) - 2 * o("Sy", g) + Em2[, g]) / 4
    }
    if (ties) {
      tidy()
      tied <- (na - 1) - Da
      E1[rows] <- tied - Ep
      TE[rows] <- (-o("Sp", 1L) - Em[, 1] + o("Sd", 1L) + Emp) / 2
      E2[rows] <- tied - 2 * (Ep - o("Sdp", 1L)) + Ep2
    }
    rm(parts, Em, Em2)
    tidy()
  }
  score_sums_of(G[, -1L, drop = FALSE], T1, TX, T2, S2, if (ties) E1, if (ties) TE,
                if (ties) E2, p, q)
}
