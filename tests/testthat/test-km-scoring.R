# Kaplan-Meier scoring of censored pairs, checked against a brute-force
# computation: each subject's event time is given its conditional distribution
# from a survival::survfit step function (the point itself for an event, the
# jumps beyond the censoring time plus the mass beyond the last observed time
# for a censoring), and every combination of the two subjects' outcomes is
# scored.

km_step <- function(time, status) {
  fit <- survival::survfit(survival::Surv(time, status) ~ 1)
  s_before <- c(1, head(fit$surv, -1))
  jump <- fit$n.event > 0
  list(u = fit$time[jump], mass = (s_before - fit$surv)[jump], surv = fit$surv,
       time = fit$time, tmax = max(time))
}

# Conditional law of a subject's event time: points `u` with masses `m`, and
# the mass `tail` known only to lie beyond `tmax`.
event_law <- function(curve, t, event) {
  if (event) return(list(u = t, m = 1, tail = 0, tmax = curve$tmax))
  s_t <- if (any(curve$time <= t)) curve$surv[max(which(curve$time <= t))] else 1
  keep <- curve$u > t
  tail <- curve$surv[length(curve$surv)] / s_t
  list(u = curve$u[keep], m = curve$mass[keep] / s_t, tail = tail, tmax = curve$tmax)
}

# P(a later than b by more than thr), P(b later than a by more than thr).
brute_later <- function(la, lb, thr) {
  d <- outer(la$u, lb$u, "-")
  m <- outer(la$m, lb$m)
  pa <- sum(m[d > thr])
  pb <- sum(m[-d > thr])
  # a beyond its last observed time: later than b's point u by more than thr
  # only when tmax_a >= u + thr; never known to be earlier
  if (la$tail > 0) pa <- pa + la$tail * sum(lb$m[la$tmax - lb$u >= thr])
  if (lb$tail > 0) pb <- pb + lb$tail * sum(la$m[lb$tmax - la$u >= thr])
  c(pa, pb)
}

# One time-to-event rule, the pair (a, b): c(win of a, loss of a).
brute_rule <- function(time, status, curves, cid, a, b, thr, sign, ctie) {
  ta <- time[a]; tb <- time[b]; ea <- status[a] == 1; eb <- status[b] == 1
  if (is.na(ta) || is.na(tb)) return(c(0, 0))
  # censored_tie "uninformative" leaves the censoring-versus-event tie open
  if (thr == 0 && ta == tb && ea != eb && ctie == 0) return(c(0, 0))
  p <- brute_later(event_law(curves[[cid[a]]], ta, ea), event_law(curves[[cid[b]]], tb, eb), thr)
  if (sign > 0) p else rev(p)
}

km_fixture <- function(n = 36, seed = 3) {
  set.seed(seed)
  grp <- rep(1:2, length.out = n)
  ev_t <- round(rexp(n, ifelse(grp == 1, 0.15, 0.1)))
  cens <- round(runif(n, 1, 12))
  time <- pmin(ev_t, cens)
  status <- as.numeric(ev_t <= cens)
  # group 1's curve reaches 0 (its latest time is an event), group 2's does not
  time[grp == 1][which.max(time[grp == 1])] <- 14; status[grp == 1][which.max(time[grp == 1])] <- 1
  time[grp == 2][which.max(time[grp == 2])] <- 15; status[grp == 2][which.max(time[grp == 2])] <- 0
  data.frame(time = time, status = status, grp = grp, qol = round(rnorm(n), 1),
             time2 = round(runif(n, 0, 10)), status2 = rbinom(n, 1, 0.5))
}

km_rule <- function(thr = 0, sign = 1, ctie = 1L, col = 0L, col2 = 1L)
  c(rule(type = 2L, col = col, col2 = col2, thr = thr, sign = sign, ctie = ctie), km = TRUE)

test_that("single-rule probabilities equal the brute force from survfit, every case", {
  d <- km_fixture()
  n <- nrow(d)
  m <- cbind(d$time, d$status)
  pairs <- which(upper.tri(diag(n)) | lower.tri(diag(n)), arr.ind = TRUE)
  i <- pairs[, 1]; j <- pairs[, 2]
  cases <- expand.grid(thr = c(0, 1, 2.5), sign = c(1, -1), ctie = c(1L, 0L), pooled = c(TRUE, FALSE))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    cid <- if (cs$pooled) rep(1L, n) else d$grp
    curves <- lapply(sort(unique(cid)), function(g) km_step(d$time[cid == g], d$status[cid == g]))
    got <- kv("cpp_km_score", list(km_rule(cs$thr, cs$sign, cs$ctie)), m, cid - 1L, i, j)
    want <- t(vapply(seq_along(i), function(k)
      brute_rule(d$time, d$status, curves, cid, i[k], j[k], cs$thr, cs$sign, cs$ctie), numeric(2)))
    info <- paste(names(cs), unlist(cs), collapse = " ")
    expect_equal(got$win, want[, 1], tolerance = 1e-12, info = info)
    expect_equal(got$loss, want[, 2], tolerance = 1e-12, info = info)
    expect_equal(got$win + got$loss + got$tie, rep(1, length(i)), tolerance = 1e-12, info = info)
    # the pairs in both orders see the same probabilities, exchanged
    back <- match(paste(j, i), paste(i, j))
    expect_equal(got$win[back], got$loss, tolerance = 1e-13, info = info)
  }
  # all three kinds of pairs occur, with thresholds and tied times among them
  cens <- d$status == 0
  expect_true(any(outer(cens, cens, "&")[upper.tri(diag(n))]))
  expect_true(any(outer(cens, !cens, "&")[upper.tri(diag(n))]))
  expect_true(any(duplicated(d$time[cens])) && any(d$time[cens] %in% d$time[!cens]))
})

test_that("pairs the Gehan rule decides keep weight 1; without censoring KM scoring is Gehan", {
  d <- km_fixture()
  m <- cbind(d$time, d$status, d$qol)
  n <- nrow(m)
  ap <- kv("cpp_all_pairs", n)
  h_g <- list(rule(type = 2L, col = 0L, col2 = 1L, thr = 1), rule(type = 1L, col = 2L, thr = 0.3))
  h_k <- h_g; h_k[[1]]$km <- TRUE
  gehan <- kv("cpp_score_segment", h_g, m, ap$i, ap$j, integer())
  km <- kv("cpp_km_score", h_k, m, integer(n), ap$i, ap$j)
  decided <- gehan$W != 0L & gehan$level == 1L
  expect_identical(km$win[decided], as.numeric(gehan$W[decided] == 1L))
  expect_identical(km$loss[decided], as.numeric(gehan$W[decided] == -1L))
  expect_true(any(km$win[!decided] %% 1 != 0))  # and censored pairs are fractional

  m[, 2] <- 1  # no censoring
  gehan <- kv("cpp_score_segment", h_g, m, ap$i, ap$j, integer())
  km <- kv("cpp_km_score", h_k, m, integer(n), ap$i, ap$j)
  expect_identical(km$win, as.numeric(gehan$W == 1L))
  expect_identical(km$loss, as.numeric(gehan$W == -1L))
  expect_identical(km$uninf, numeric(length(ap$i)))
  expect_identical(kv("cpp_km_counts", h_k, m, integer(n), 4L, 1L),
                   kv("cpp_stream_counts", h_g, m, 4L, 1L))
})

# The hierarchy used below, by brute force: each pair's weights level by level.
km_hierarchy <- function()
  gpc_hierarchy(gpc_tte("time", "status", threshold = 1, scoring = "km"),
                gpc_numeric("qol", threshold = 0.3),
                gpc_tte("time2", "status2", scoring = "km"))

brute_pairs <- function(d, cid) {
  c1 <- lapply(sort(unique(cid)), function(g) km_step(d$time[cid == g], d$status[cid == g]))
  c3 <- lapply(sort(unique(cid)), function(g) km_step(d$time2[cid == g], d$status2[cid == g]))
  rules <- list(
    function(a, b) brute_rule(d$time, d$status, c1, cid, a, b, 1, 1, 1L),
    function(a, b) {
      # a difference within rounding of the threshold (0.4 - 0.1) equals it
      x <- d$qol[a] - d$qol[b]
      tol <- 2 * .Machine$double.eps * (abs(d$qol[a]) + abs(d$qol[b]))
      c(as.numeric(x > 0.3 + tol), as.numeric(x < -(0.3 + tol)))
    },
    function(a, b) brute_rule(d$time2, d$status2, c3, cid, a, b, 0, 1, 1L))
  n <- nrow(d)
  out <- vector("list", n * (n - 1) / 2)
  np <- 0
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    w <- 1; lev <- numeric(3); win <- 0; loss <- 0
    for (k in 1:3) {
      p <- rules[[k]](a, b)
      lev[k] <- w * sum(p); win <- win + w * p[1]; loss <- loss + w * p[2]
      w <- w * max(0, 1 - sum(p))
    }
    np <- np + 1
    out[[np]] <- c(a = a, b = b, lev, tie = w, win = win, loss = loss)
  }
  as.data.frame(do.call(rbind, out))
}

test_that("counts, totals and cross sums equal a plain R double loop", {
  d <- km_fixture(n = 24, seed = 7)
  n <- nrow(d)
  bp <- brute_pairs(d, rep(1L, n))
  cnt <- gpc_counts(km_hierarchy(), d, threads = 1)
  expect_equal(cnt$levels$pairs, colSums(bp[, c("V3", "V4", "V5", "tie")]), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(sum(cnt$levels$pairs), n * (n - 1) / 2, tolerance = 1e-12)
  expect_output(print(cnt), "Uninformative pairs")

  hd <- korvat:::hierarchy_for_data(km_hierarchy(), d)
  tot <- korvat:::outcome_totals(hd, 4L, 1L)
  net <- bp$win - bp$loss
  expect_equal(tot$w, vapply(seq_len(n), function(s) sum(net[bp$a == s]) - sum(net[bp$b == s]),
                             0), tolerance = 1e-12)
  expect_equal(tot$ties, vapply(seq_len(n), function(s) sum(bp$tie[bp$a == s | bp$b == s]), 0),
               tolerance = 1e-12)
  expect_equal(tot$T, sum(bp$tie), tolerance = 1e-12)

  # with a group, each subject is scored on its own group's curve
  bg <- brute_pairs(d, d$grp)
  bg <- bg[d$grp[bg$a] != d$grp[bg$b], ]
  cg <- gpc_counts(km_hierarchy(), d, group = "grp", threads = 1)
  cs <- cg$cross_sums
  wins <- vapply(seq_len(n), function(s) sum(bg$win[bg$a == s]) + sum(bg$loss[bg$b == s]), 0)
  losses <- vapply(seq_len(n), function(s) sum(bg$loss[bg$a == s]) + sum(bg$win[bg$b == s]), 0)
  expect_equal(unname(cs[, "wins"]), wins, tolerance = 1e-12)
  expect_equal(unname(cs[, "losses"]), losses, tolerance = 1e-12)
  expect_equal(unname(rowSums(cs)), as.numeric(n - table(d$grp)[as.character(d$grp)]), tolerance = 1e-12)
  second_won <- ifelse(d$grp[bg$a] == 2, bg$win, bg$loss)
  expect_equal(sum(cg$by_group[[2]]), sum(second_won), tolerance = 1e-12)
})

test_that("win statistics with KM scoring equal the U-statistic computed in R", {
  d <- km_fixture(n = 24, seed = 7)
  bg <- brute_pairs(d, d$grp)
  bg <- bg[d$grp[bg$a] != d$grp[bg$b], ]
  n <- nrow(d)
  # each pair seen from its group-2 member
  a2 <- d$grp[bg$a] == 2
  who2 <- ifelse(a2, bg$a, bg$b); who1 <- ifelse(a2, bg$b, bg$a)
  net2 <- ifelse(a2, bg$win - bg$loss, bg$loss - bg$win)
  n1 <- sum(d$grp == 1); n2 <- sum(d$grp == 2)
  h2 <- tapply(net2, who2, sum) / n1
  h1 <- tapply(net2, who1, sum) / n2
  nb <- sum(net2) / (n1 * n2)
  se <- sqrt(var(h2) / n2 + var(h1) / n1)
  # the projections with the curves held fixed (test-km-inference.R adds their influence)
  ws <- win_statistics(km_hierarchy(), d, group = "grp", threads = 1, km_se = "fixed")
  e <- ws$estimates
  expect_equal(e$estimate[1], nb, tolerance = 1e-12)
  expect_equal(e$std.error[1], se, tolerance = 1e-10)
  pw <- sum(ifelse(a2, bg$win, bg$loss)) / (n1 * n2)
  pl <- sum(ifelse(a2, bg$loss, bg$win)) / (n1 * n2)
  expect_equal(e$estimate[2], pw / pl, tolerance = 1e-12)
  expect_equal(e$estimate[3], (pw + (1 - pw - pl) / 2) / (pl + (1 - pw - pl) / 2),
               tolerance = 1e-12)
  expect_output(print(ws), "Net benefit")
})

test_that("KM scans give identical bits for 1 and 2 threads", {
  co <- make_cohort(300, seed = 11)
  h <- lapply(co$h, function(r) if (r$type == 2L) c(r, km = TRUE) else r)
  grp <- rep(1:2, length.out = co$n)
  for (blocks in c(1L, 7L)) {
    curve <- grp - 1L
    expect_identical(kv("cpp_km_counts", h, co$data, integer(co$n), blocks, 1L),
                     kv("cpp_km_counts", h, co$data, integer(co$n), blocks, 2L))
    expect_identical(kv("cpp_km_cross", h, co$data, grp, curve, blocks, 1L),
                     kv("cpp_km_cross", h, co$data, grp, curve, blocks, 2L))
    expect_identical(kv("cpp_km_totals", h, co$data, integer(co$n), blocks, 1L),
                     kv("cpp_km_totals", h, co$data, integer(co$n), blocks, 2L))
  }
  cnt <- kv("cpp_km_counts", h, co$data, integer(co$n), 7L, 2L)
  expect_equal(sum(cnt$counts), cnt$n_pairs, tolerance = 1e-12)
  expect_lte(cnt$cens_tie, cnt$uninf)
  expect_lte(cnt$cens_tie, cnt$counts[length(cnt$counts)] + 1e-9)
})

test_that("KM routines reject bad curve and group arguments with clear errors", {
  m <- cbind(c(1, 2, 3), c(1, 0, 1))
  h <- list(km_rule())
  expect_error(kv("cpp_km_counts", h, m, c(0L, 0L), 1L, 1L), "curve must have at least 3")
  expect_error(kv("cpp_km_counts", h, m, c(0L, -1L, 0L), 1L, 1L), "curve numbers between 0 and 63")
  expect_error(kv("cpp_km_counts", h, m, c(0L, NA, 0L), 1L, 1L), "element 2 is NA")
  expect_error(kv("cpp_km_cross", h, m, 1:2, integer(3), 1L, 1L), "group must have at least 3")
  expect_error(kv("cpp_km_score", h, m, integer(3), 1L, 4L), "j must hold subject numbers")
  # degenerate cohorts
  expect_equal(kv("cpp_km_counts", h, m[0, , drop = FALSE], integer(), 4L, 1L)$counts, c(0, 0))
  expect_equal(kv("cpp_km_totals", h, m[1, , drop = FALSE], 0L, 4L, 1L),
               list(w = 0, ties = 0, T = 0))
})

test_that("a rule's curve comes from the subjects it compares: eligibility and horizon", {
  d <- km_fixture(n = 30, seed = 5)
  n <- nrow(d)
  d$elig <- rep(c(1, 1, 0), length.out = n)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1, eligible = "elig", horizon = 9,
                             scoring = "km"))
  hd <- korvat:::hierarchy_for_data(h, d)
  ap <- kv("cpp_all_pairs", n)
  got <- kv("cpp_km_score", hd$rules, hd$data, integer(n), ap$i, ap$j)
  time <- pmin(d$time, 9)
  status <- ifelse(d$time > 9, 0, d$status)
  ok <- d$elig == 1
  curves <- list(km_step(time[ok], status[ok]))
  want <- t(vapply(seq_along(ap$i), function(k) {
    a <- ap$i[k]; b <- ap$j[k]
    if (!ok[a] || !ok[b]) c(0, 0) else brute_rule(time, status, curves, rep(1L, n), a, b, 1, 1, 1L)
  }, numeric(2)))
  expect_equal(got$win, want[, 1], tolerance = 1e-12)
  expect_equal(got$loss, want[, 2], tolerance = 1e-12)
  # beyond the horizon nothing is known: two subjects followed past it stay tied
  late <- d$time[ap$i] > 9 & d$time[ap$j] > 9 & ok[ap$i] & ok[ap$j]
  expect_true(any(late))
  expect_equal(got$tie[late], rep(1, sum(late)))
})

test_that("btd() with KM scoring maximises the likelihood of the fractional outcomes", {
  d <- km_fixture(n = 40, seed = 9)
  d$x <- round(rnorm(nrow(d)), 2)
  n <- nrow(d)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1, scoring = "km"),
                     gpc_numeric("qol", threshold = 0.3))
  hd <- korvat:::hierarchy_for_data(h, d)
  ap <- kv("cpp_all_pairs", n)
  sc <- kv("cpp_km_score", hd$rules, hd$data, integer(n), ap$i, ap$j)
  X <- cbind(grp = d$grp - 1, x = d$x)
  # each pair's three weights on its three outcome probabilities
  nll <- function(th) {
    f <- drop(X %*% th[1:2]); f <- (f[ap$i] - f[ap$j]) / 2
    delta <- exp(th[3])
    s <- exp(f) + exp(-f) + delta
    -sum(sc$win * (f - log(s)) + sc$loss * (-f - log(s)) + sc$tie * (th[3] - log(s)))
  }
  opt <- optim(c(0, 0, 0), nll, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  fit <- btd(~ grp + x, d, h, control = btd_control(tol = 1e-12), quiet = TRUE)
  expect_equal(unname(c(fit$beta, fit$log_delta)), opt$par, tolerance = 1e-5)
  expect_equal(fit$loglik, -opt$value, tolerance = 1e-8)
  expect_equal(unname(vcov(fit, type = "model")), unname(solve(num_hessian(nll, opt$par))),
               tolerance = 1e-4)
  expect_true(all(is.finite(vcov(fit))) && all(diag(vcov(fit)) > 0))
  # threads do not change the bits
  expect_identical(vcov(btd(~ grp + x, d, h, threads = 1, blocks = 5, quiet = TRUE)),
                   vcov(btd(~ grp + x, d, h, threads = 2, blocks = 5, quiet = TRUE)))

  expect_error(btd(~ grp + x, d, h, path = "compact"), class = "korvat_error_km")
  expect_error(btd(~ grp + x, d, h, path = "compact"), "stores whole outcomes only")
  expect_error(btd(~ grp + x, d, h, engine = "reference"), "totals engine on all pairs")
  expect_error(btd(~ grp + x, d, h, pairs = cbind(1:3, 4:6)), "totals engine on all pairs")
})

test_that("btd() with KM scoring within strata scores each stratum from its own pooled curve", {
  d <- km_fixture(n = 60, seed = 11)
  d$x <- round(rnorm(nrow(d)), 2)
  d$site <- rep(c("north", "north", "south", "south"), length.out = nrow(d))
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1, scoring = "km"))
  hd <- korvat:::hierarchy_for_data(h, d)
  X <- cbind(grp = d$grp - 1, x = d$x)
  parts <- lapply(c("north", "south"), function(k) {
    rows <- which(d$site == k)
    ap <- kv("cpp_all_pairs", length(rows))
    sc <- kv("cpp_km_score", hd$rules, hd$data[rows, , drop = FALSE], integer(length(rows)),
             ap$i, ap$j)
    c(list(i = rows[ap$i], j = rows[ap$j]), sc)
  })
  nll <- function(th) {
    eta <- drop(X %*% th[1:2])
    -sum(vapply(parts, function(pt) {
      f <- (eta[pt$i] - eta[pt$j]) / 2
      s <- exp(f) + exp(-f) + exp(th[3])
      sum(pt$win * (f - log(s)) + pt$loss * (-f - log(s)) + pt$tie * (th[3] - log(s)))
    }, 0))
  }
  opt <- optim(c(0, 0, 0), nll, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  fit <- btd(~ grp + x, d, h, strata = "site", control = btd_control(tol = 1e-12), quiet = TRUE)
  expect_equal(unname(c(fit$beta, fit$log_delta)), opt$par, tolerance = 1e-5)
  expect_equal(fit$loglik, -opt$value, tolerance = 1e-8)
  # the sandwich, curves' influence included, does not depend on the row order
  # or the threads
  o <- sample(nrow(d))
  expect_equal(vcov(btd(~ grp + x, d[o, ], h, strata = "site", quiet = TRUE)), vcov(fit),
               tolerance = 1e-10)
  expect_identical(vcov(btd(~ grp + x, d, h, strata = "site", threads = 2, quiet = TRUE)),
                   vcov(btd(~ grp + x, d, h, strata = "site", threads = 1, quiet = TRUE)))
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  # the tables hold one curve per stratum for every subject: checked first
  withr::local_options(korvat.memory_limit = 1e6)
  e <- tryCatch(korvat:::check_km_strata_memory(hd, 1e4, rep(1:100, 100)), error = identity)
  expect_s3_class(e, "korvat_error_memory")
  expect_equal(e$arg, "strata")
})

test_that("the prints say how censored pairs were scored", {
  d <- data.frame(t = c(5, 8, 3, 9, 4, 7), ev = c(1, 0, 1, 1, 0, 1), arm = rep(c("a", "b"), 3))
  expect_output(print(gpc_counts(gpc_tte("t", "ev"), d)), "Gehan's rule")
  km <- gpc_tte("t", "ev", scoring = "km")
  expect_output(print(gpc_counts(km, d)), "Kaplan-Meier curves \\(pooled over the cohort")
  expect_output(print(gpc_counts(km, d, group = "arm")), "each group's own curve.*level table uses the curve pooled")
  # every pair across the groups is won here: the infinite z warns, as it should
  ws <- suppressWarnings(win_statistics(km, d, group = "arm"), classes = "korvat_warning_infinite_z")
  expect_output(print(ws), "Kaplan-Meier curves \\(each group's own curve")
  expect_false(grepl("scored", paste(capture.output(print(gpc_counts(gpc_numeric("t"), d))), collapse = "")))
})

test_that("the undecided weight splits into neutral and open as a loop over the curves' atoms says", {
  set.seed(4)
  n <- 16
  d <- data.frame(arm = rep(c("a", "b"), each = n / 2), time = round(rexp(n, 0.1), 1),
                  cens = round(runif(n, 2, 15), 1), q = round(rnorm(n), 1),
                  t2 = round(rexp(n, 0.2), 1))
  d$status <- as.numeric(d$time <= d$cens); d$time <- pmin(d$time, d$cens)
  d$s2 <- as.numeric(d$t2 <= d$cens); d$t2 <- pmin(d$t2, d$cens)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 2, scoring = "km"),
                     gpc_numeric("q", threshold = 0.5), gpc_tte("t2", "s2", scoring = "km"))
  rules <- list(list(kind = "tte", time = "time", event = "status", thr = 2, km = TRUE),
                list(kind = "num", column = "q", thr = 0.5),
                list(kind = "tte", time = "t2", event = "s2", thr = 0, km = TRUE))
  ref <- which(d$arm == "a"); trt <- which(d$arm == "b")
  cr <- bf_curves(rules, d, ref); ct <- bf_curves(rules, d, trt)
  # of the weight a level leaves, what lies beyond a curve's end: a's tail
  # against b's known times within the threshold of a's end or later, b's
  # tail the same, and both tails
  split <- matrix(0, 3, 2)
  for (i in trt) for (j in ref) {
    rem <- 1
    for (k in 1:3) {
      r <- rules[[k]]
      if (r$kind == "num") {
        p <- c(d$q[i] - d$q[j] > 0.5, d$q[j] - d$q[i] > 0.5) + 0
        open <- 0
      } else {
        A <- bf_atoms(d[[r$time]][i], d[[r$event]][i], ct[[k]])
        B <- bf_atoms(d[[r$time]][j], d[[r$event]][j], cr[[k]])
        p <- bf_km_probs(A, B, r$thr)
        open <- A$tail * sum(B$p[A$L < B$x + r$thr]) + B$tail * sum(A$p[B$L < A$x + r$thr]) +
          A$tail * B$tail
      }
      left <- rem * (1 - sum(p))
      split[k, ] <- split[k, ] + c(left - rem * open, rem * open)
      rem <- left
    }
  }
  ws <- win_statistics(h, d, group = "arm", threads = 1)
  bl <- ws$by_level
  expect_equal(cbind(bl$neutral.pairs, bl$uninformative.pairs), split, tolerance = 1e-10)
  expect_gt(sum(split[, 2]), 1)
  expect_equal(bl$neutral + bl$uninformative, bl$ties, tolerance = 1e-12)
  # a repeated endpoint splits the weight it scores; the same bits on 2 threads
  hr <- gpc_hierarchy(gpc_tte("time", "status", threshold = 2, scoring = "km"),
                      gpc_tte("t2", "s2", scoring = "km"), gpc_tte("time", "status", scoring = "km"))
  wr <- win_statistics(hr, d, group = "arm", threads = 1)
  expect_equal(wr$by_level$neutral + wr$by_level$uninformative, wr$by_level$ties, tolerance = 1e-12)
  expect_true(all(wr$by_level$neutral >= -1e-15 & wr$by_level$uninformative >= -1e-15))
  expect_identical(win_statistics(hr, d, group = "arm", threads = 2)$by_level, wr$by_level)
  # past the limit the columns are empty and the print says why
  withr::local_options(korvat.split_max_pairs = 10)
  out <- capture.output(print(win_statistics(h, d, group = "arm")))
  expect_true(any(grepl("NA%", out)))
  expect_true(any(grepl("not split: more than 10 cross pairs", out)))
})
