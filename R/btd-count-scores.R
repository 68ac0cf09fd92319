# The sandwich's score sums without visiting the pairs.
#
# A subject's pair scores depend on the pair only through the outcome (won,
# lost or tied) and the partner's linear predictor and covariate row. Against
# the subjects of one group of identical covariate rows (one eta, one x), the
# subject's sums are therefore the pair terms of the three outcomes weighted
# by how many of the group it wins against, loses to and ties with: counts of
# the counting evaluator (one two-group count of the stratum against the
# group). With the pair probabilities pA, pB, pT of (eta_a - eta_h) / 2 and
# 1 - (pA - pB) = pT + 2 pB, 1 + (pA - pB) = pT + 2 pA, the residuals are
#   won: t = (pT + 2 pB) / 2, e = -pT;  lost: t = -(pT + 2 pA) / 2, e = -pT;
#   tied: t = -(pA - pB) / 2, e = pA + pB,
# taken without cancellation, so the sums agree with the pair pass to
# rounding. The same totals as the pair pass (T, T2, E, TE, E2, TX, S2 of
# src/fit/score_pass.h) then give U and C.
#
# The cost is one count per group (the stratum's subjects against the
# group's): worthwhile when covariate rows repeat; with continuous covariates
# (a group per subject) the pair pass is cheaper, and "auto" takes it.

# Counts of every subject of the stratum rows `rows` against the subjects
# `members` (a subset of `rows`): wins and losses per rule (matrices), ties,
# the pair of a subject with itself left out.
count_against <- function(hd, rows, members) {
  check_counting_memory(length(rows), length(hd$rules))
  native_count("against", hd$rules, hd$data, rows = as.integer(rows),
               members = as.integer(members))
}

# count_against() for each group in `hs`, named by group: on `threads`
# forked processes where the platform has them (each count is one thread of
# whole numbers, so the split changes no bit).
count_groups <- function(hd, rows, g_of, hs, threads) {
  one <- function(h) count_against(hd, rows, rows[g_of[rows] == h])
  out <- if (threads > 1L && length(hs) > 1L && .Platform$OS.type == "unix")
    parallel::mclapply(hs, one, mc.cores = min(threads, length(hs)))
  else lapply(hs, one)
  bad <- vapply(out, function(x) !is.list(x) || is.null(x$won), logical(1))
  if (any(bad)) {
    err <- out[[which(bad)[1]]]
    abort(sprintf("counting against a covariate row failed in a worker process: %s",
                  if (inherits(err, "try-error")) conditionMessage(attr(err, "condition"))
                  else "no result"))
  }
  stats::setNames(out, as.character(hs))
}

# The pair probabilities of f = (eta_a - eta_b) / 2, as pair_probabilities()
# in src/terms/btd_pair_terms.h computes them (guarded at |f| and
# |log_delta| of 40).
pair_probs <- function(f, use_delta, log_delta) {
  delta <- if (use_delta) exp(log_delta) else 0
  pA <- pB <- pT <- numeric(length(f))
  near <- abs(f) < 40 & (!use_delta || abs(log_delta) < 40)
  if (any(near)) {
    e <- exp(f[near])
    r <- 1 / (e + 1 / e + delta)
    pA[near] <- e * r
    pB[near] <- (1 / e) * r
    pT[near] <- delta * r
  }
  far <- !near
  if (any(far)) {
    g <- f[far]
    M <- if (use_delta) pmax(log_delta, abs(g)) else abs(g)
    L <- M + log((if (use_delta) exp(log_delta - M) else 0) + (exp(g - M) + exp(-g - M)))
    pA[far] <- exp(g - L)
    pB[far] <- exp(-g - L)
    pT[far] <- if (use_delta) exp(log_delta - L) else 0
  }
  list(pA = pA, pB = pB, pT = pT)
}

# Number of distinct covariate rows met per subject, over the strata: the
# counts the group arrangement needs, against the pairs the pass visits.
count_scores_cost <- function(des) {
  K <- length(des$m)
  ends <- unique(des$stratum_end)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  sum(vapply(seq_along(ends), function(k) {
    g <- starts[k]:ends[k]
    length(g) * sum(des$m[g])
  }, numeric(1)))
}

# How the covariance pass runs, and why it visits the pairs when it does:
# `method` is "rows" (a count against each distinct covariate row), "range
# sums" (range sums with the covariate rows as weights and the pair kernels
# expanded, R/btd-count-continuous.R) or "pairs"; `count` is TRUE for the
# first two. `how` is btd_control(covariance =); eta the linear predictor of
# each group at the estimates.
count_scores_choice <- function(how, hd, des, n_pairs, eta, ties) {
  pairs <- function(note) list(count = FALSE, method = "pairs", note = note)
  if (how == "pairs") return(pairs(NULL))
  gap <- counting_gap(hd, km = FALSE)
  if (!is.null(gap)) {
    if (how == "counting")
      abort(sprintf("`covariance`: the covariance pass cannot count here (%s); use covariance = \"auto\" or \"pairs\"",
                    gap), class = c("korvat_error_evaluation", "korvat_error_argument"))
    return(pairs(gap))
  }
  # few distinct rows: counting against each (its results are exact counts)
  if (count_scores_cost(des) * 1000 <= n_pairs)
    return(list(count = TRUE, method = "rows", note = NULL))
  plan <- continuous_plan(des, eta, ties)
  secs <- continuous_seconds(plan)
  # a linear predictor too wide for the expansion: the counts per row, or the pairs
  if (is.na(secs["counted"])) secs["counted"] <- Inf
  if (how == "counting") {
    # a count per row costs about 1.2e-6 s per subject; the rows' exact counts
    # are kept unless the range sums cost less than half as much (the tests
    # take either arrangement on small cohorts through an option)
    rows <- count_scores_cost(des) * 1.2e-6
    method <- if (!is.finite(secs["counted"])) "rows"
      else getOption("korvat.covariance_counting") %||%
        if (rows <= 2 * secs["counted"]) "rows" else "range sums"
    return(list(count = TRUE, method = match_arg(method, c("rows", "range sums")), note = NULL))
  }
  if (secs["counted"] < secs["pairs"])
    return(list(count = TRUE, method = "range sums", note = NULL))
  r <- max(vapply(plan, function(s) s$r, numeric(1)))
  pairs(sprintf("%s distinct covariate rows, and linear predictors needing %s expansion points: counting costs more than the pairs",
                format(length(des$m), big.mark = ","), if (is.na(r)) "over 4,096" else r))
}

# U (n x q) and C (q^2 x 1), as score_merge() returns them, by counting.
# Subjects are in stratum order; des from the totals engine's design
# (native_totals_model("design")).
count_scores <- function(des, hd, opt, ties, tot, threads = 1L) {
  X <- des$X
  p <- ncol(X)
  q <- p + ties
  n <- length(des$group)
  use_delta <- ties
  ld <- ld_or0(opt)
  eta <- drop(X %*% opt$beta)
  g_of <- des$group
  T1 <- T2 <- E1 <- TE <- E2 <- net <- numeric(n)
  TX <- S2 <- matrix(0, n, p)
  ends <- unique(des$stratum_end)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  for (k in seq_along(ends)) {
    groups <- starts[k]:ends[k]
    rows <- which(g_of >= starts[k] & g_of <= ends[k])
    if (length(rows) < 2L) next
    ea <- eta[g_of[rows]]
    # the counts of `threads` groups at a time, then added in group order
    cts <- list()
    for (h in groups) {
      if (is.null(cts[[as.character(h)]])) {
        next_h <- groups[groups >= h][seq_len(min(threads, sum(groups >= h)))]
        cts <- count_groups(hd, rows, g_of, next_h, threads)
      }
      ct <- cts[[as.character(h)]]
      ct$won <- rowSums(ct$won)
      ct$lost <- rowSums(ct$lost)
      pr <- pair_probs((ea - eta[h]) / 2, use_delta, ld)
      tw <- (pr$pT + 2 * pr$pB) / 2
      tl <- -(pr$pT + 2 * pr$pA) / 2
      tt <- -(pr$pA - pr$pB) / 2
      et <- pr$pA + pr$pB
      t1 <- ct$won * tw + ct$lost * tl + ct$tied * tt
      t2 <- ct$won * tw^2 + ct$lost * tl^2 + ct$tied * tt^2
      dec <- ct$won + ct$lost
      net[rows] <- net[rows] + (ct$won - ct$lost)
      T1[rows] <- T1[rows] + t1
      T2[rows] <- T2[rows] + t2
      E1[rows] <- E1[rows] + (dec * -pr$pT + ct$tied * et)
      TE[rows] <- TE[rows] + (ct$won * tw * -pr$pT + ct$lost * tl * -pr$pT + ct$tied * tt * et)
      E2[rows] <- E2[rows] + (dec * pr$pT^2 + ct$tied * et^2)
      xh <- X[h, ]
      TX[rows, ] <- TX[rows, ] + outer(t1, xh)
      S2[rows, ] <- S2[rows, ] + outer(t2, xh)
    }
  }
  # every pair counted once per side: the nets match the fit's outcome totals
  if (!isTRUE(all.equal(net, tot$w, tolerance = 0)))
    abort("internal: the counts against each covariate row do not add up to the outcome totals")
  xs <- X[g_of, , drop = FALSE]
  score_sums_of(xs, T1, TX, T2, S2, if (use_delta) E1, if (use_delta) TE,
                if (use_delta) E2, p, q)
}

# U (n x q) and C (q^2 x 1), as score_merge() returns them, from each
# subject's totals: its covariate row xs, T1 and TX (score sums), T2 and S2
# (the own-pair term's), and with the ties parameter E1, TE and E2 (NULL
# without it).
score_sums_of <- function(xs, T1, TX, T2, S2, E1, TE, E2, p, q) {
  U <- cbind(xs * T1 - TX, E1)
  own <- matrix(0, q, q)
  cb <- crossprod(xs * T2, xs) - crossprod(xs, S2)
  own[seq_len(p), seq_len(p)] <- (cb + t(cb)) / 2
  if (!is.null(E1)) {
    v <- colSums(xs * TE)
    own[seq_len(p), q] <- v
    own[q, seq_len(p)] <- v
    own[q, q] <- sum(E2) / 2
  }
  list(U = unname(U), C = matrix(own, ncol = 1L))
}

# Pairs from which calibration() of a fit with continuous covariates counts
# under "auto": below them (about 3,200 subjects) the pair scan is as fast
# (measured: 0.07 s either way at 3,000 subjects, 0.31 against 0.88 s at 12,000).
calibration_rank_pairs <- 5e6

# calibration() by counting: the pairs of two subjects with the same linear
# predictors share their predicted probabilities and their bin, so every sum
# of the calibration scan is a count of wins, losses and ties (per level)
# between two groups of equal linear predictors, times that group pair's
# values. One count per group, as for the score sums. Returns what
# cpp_calibration returns (by_level, fine, dmax, width), NULL when the
# pair scan is to run (`how`: "auto", "counting" or "pairs").
count_calibration <- function(object, hd, fp, how, nbins, groups = NULL, threads = 1L) {
  if (how == "pairs" || length(fp$i)) return(NULL)
  gap <- counting_gap(hd, km = FALSE)
  n <- length(fp$eta)
  se <- if (length(fp$stratum_end)) fp$stratum_end else rep(n, n)
  starts <- c(1L, utils::head(unique(se), -1L) + 1L)
  ends <- unique(se)
  # groups: equal linear predictors within a stratum (the rows are in stratum order);
  # in doubles, since groups times subjects passes the integers past 46,341 subjects
  cost <- sum(vapply(seq_along(ends), function(k) {
    r <- starts[k]:ends[k]
    as.double(length(unique(fp$eta[r]))) * length(r)
  }, numeric(1)))
  if (!is.null(gap)) {
    if (how == "counting")
      abort(sprintf("`evaluation`: calibration cannot count here (%s); use evaluation = \"auto\" or \"pairs\"",
                    gap), class = c("korvat_error_evaluation", "korvat_error_argument"))
    return(NULL)
  }
  # linear predictors that do not repeat: runs of ranks (R/calibration-count.R),
  # where the pair scan would cost more; else (a linear predictor not finite,
  # or too wide for the expansion) the counts per group when asked for. The
  # tests take either arrangement on small cohorts through an option.
  arrangement <- getOption("korvat.calibration_counting") %||%
    if (cost * 1000 > fp$n_pairs) "ranks" else "groups"
  if (match_arg(arrangement, c("groups", "ranks")) == "ranks") {
    if (how == "auto" && fp$n_pairs < calibration_rank_pairs) return(NULL)
    res <- count_calibration_ranks(object, hd, fp, nbins, groups, threads)
    if (!is.null(res) || how == "auto") return(res)
  }
  L <- length(hd$rules)
  ties <- object$ties
  ld <- if (ties) object$log_delta else 0
  width <- if (fp$dmax > 0) fp$dmax / nbins else 1
  levels <- matrix(0, L, 3)
  fine <- matrix(0, nbins, 7)
  sub <- hd
  sub$data <- fp$data
  for (k in seq_along(ends)) {
    rows <- starts[k]:ends[k]
    if (length(rows) < 2L) next
    gs <- unique(fp$eta[rows])
    G <- length(gs)
    ga <- match(fp$eta[rows], gs)
    size <- tabulate(ga, G)
    eta_g <- fp$eta[rows][match(seq_len(G), ga)]
    W <- Lo <- array(0, c(G, G, L))  # [group of a, group of b, level]: a's wins, losses
    Ti <- matrix(0, G, G)
    for (h in seq_len(G)) {
      r <- count_against(sub, rows, rows[ga == h])
      W[, h, ] <- rowsum(r$won, ga, reorder = TRUE)
      Lo[, h, ] <- rowsum(r$lost, ga, reorder = TRUE)
      Ti[, h] <- rowsum(r$tied, ga, reorder = TRUE)[, 1]
    }
    # every unordered group pair once, seen from its first group g
    gh <- which(upper.tri(Ti, diag = TRUE), arr.ind = TRUE)
    g <- gh[, 1]
    h <- gh[, 2]
    same <- g == h
    # a pair within a group is met from both of its subjects: halve
    half <- ifelse(same, 0.5, 1)
    pairs <- ifelse(same, size[g] * (size[g] - 1) / 2, size[g] * size[h])
    f <- (eta_g[g] - eta_g[h]) * 0.5
    even <- !(abs(f) > 1e-12)
    turn <- f < 0
    m <- abs(f)
    pr <- pair_probs(m, ties, ld)
    expected <- pr$pA / (pr$pA + pr$pB)
    won <- lost <- 0
    for (l in seq_len(L)) {
      wl <- W[cbind(g, h, l)] * half
      ll <- Lo[cbind(g, h, l)] * half
      decided <- wl + ll
      levels[l, 1] <- levels[l, 1] + sum(decided)
      levels[l, 2] <- levels[l, 2] + sum(ifelse(even, 0.5 * decided, ifelse(turn, ll, wl)))
      levels[l, 3] <- levels[l, 3] + sum(ifelse(even, 0.5 * decided, decided * expected))
      won <- won + wl
      lost <- lost + ll
    }
    tie <- Ti[cbind(g, h)] * half
    win_f <- ifelse(even, 0.5 * (won + lost), ifelse(turn, lost, won))
    loss_f <- ifelse(even, 0.5 * (won + lost), ifelse(turn, won, lost))
    pos <- floor(m / width)
    j <- ifelse(pos >= nbins, nbins, ifelse(pos > 0, pos + 1, 1))
    j[is.na(j)] <- 1
    add <- cbind(pairs, win_f, tie, loss_f, pairs * pr$pA, pairs * pr$pT, pairs * pr$pB)
    s <- rowsum(add, j, reorder = TRUE)
    idx <- as.integer(rownames(s))
    fine[idx, ] <- fine[idx, ] + s
  }
  list(by_level = levels, fine = unname(fine), dmax = fp$dmax, width = width,
       evaluation = "counting")
}
