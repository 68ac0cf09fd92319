# Designs and rule encodings checked against plain loops over the pairs that
# know nothing of how korvat encodes them.

# Net benefit of trt over ref from a pair outcome function f(a, b) in
# {1, 0, -1} (1: a, of trt, does better).
loop_nb <- function(d, trt, ref, f) {
  y <- outer(trt, ref, Vectorize(function(a, b) f(d[a, ], d[b, ])))
  c(wins = mean(y == 1), losses = mean(y == -1))
}
nb_of <- function(ws) ws$estimates$estimate[ws$estimates$statistic == "net benefit"]

test_that("an ordinal rule equals the numeric rule on the ranks and a loop over the pairs", {
  set.seed(3)
  lv <- c("IV", "III", "II", "I")
  d <- data.frame(nyha = sample(lv, 40, TRUE), arm = rep(0:1, 20))
  d$nyha[c(3, 8)] <- NA
  d$rank <- match(d$nyha, lv)
  cases <- list(list(threshold = 0, direction = "higher"), list(threshold = 1, direction = "higher"),
                list(threshold = 1, direction = "lower", inclusive = TRUE))
  for (cs in cases) {
    ord <- do.call(gpc_ordinal, c(list("nyha", levels = lv, missing = "present wins"), cs))
    num <- do.call(gpc_numeric, c(list("rank", missing = "present wins"), cs))
    a <- win_statistics(gpc_hierarchy(ord), d, group = "arm")
    b <- win_statistics(gpc_hierarchy(num), d, group = "arm")
    expect_identical(a$estimates, b$estimates)
    s <- if (cs$direction == "higher") 1 else -1
    incl <- isTRUE(cs$inclusive)
    f <- function(x, y) {
      if (is.na(x$rank) || is.na(y$rank)) return(if (is.na(x$rank) && is.na(y$rank)) 0
                                                 else if (is.na(y$rank)) 1 else -1)
      dd <- s * (x$rank - y$rank)
      if (cs$threshold == 0) return(sign(dd))
      if (dd > cs$threshold || (incl && dd >= cs$threshold)) 1
      else if (-dd > cs$threshold || (incl && -dd >= cs$threshold)) -1 else 0
    }
    p <- loop_nb(d, which(d$arm == 1), which(d$arm == 0), f)
    expect_equal(nb_of(a), unname(p["wins"] - p["losses"]))
  }
  # an ordered factor gives its own levels; a factor in gpc_numeric() points here
  d$nyha_f <- factor(d$nyha, levels = lv, ordered = TRUE)
  expect_identical(win_statistics(gpc_ordinal("nyha_f"), d, group = "arm")$estimates,
                   win_statistics(gpc_numeric("rank"), d, group = "arm")$estimates)
  expect_error(win_statistics(gpc_numeric("nyha_f"), d, group = "arm"), "gpc_ordinal",
               class = "korvat_error_data")
  expect_error(win_statistics(gpc_ordinal("nyha", levels = c("I", "II")), d, group = "arm"),
               "not in `levels`", class = "korvat_error_data")
  expect_error(gpc_ordinal("nyha", levels = c("I", "I", "II")), "twice",
               class = "korvat_error_argument")
})

test_that("a relative threshold compares ratios, decided at the threshold as written", {
  # 110 against 100 is exactly 10 % more: not more than 10 %, but at least 10 %
  d <- data.frame(x = c(100, 110, 0.3, 0.33, 1, 1.1, 2.5, 1000, 0.5, 0.56),
                  arm = c(0, 1, 0, 1, 0, 1, 0, 1, 0, 1))
  for (incl in c(FALSE, TRUE)) for (dir in c("higher", "lower")) {
    h <- gpc_numeric("x", threshold = 0.1, threshold_type = "relative", inclusive = incl,
                     direction = dir)
    s <- if (dir == "higher") 1 else -1
    f <- function(a, b) {
      hi <- max(a$x, b$x); lo <- min(a$x, b$x)
      # decided on the exact decimal ratio: integers scaled by 100 compare exactly
      r <- round(100 * hi) * 10 - round(100 * lo) * 11
      if (r > 0 || (incl && r == 0)) s * sign(a$x - b$x) else 0
    }
    p <- loop_nb(d, which(d$arm == 1), which(d$arm == 0), f)
    expect_equal(nb_of(win_statistics(h, d, group = "arm")), unname(p["wins"] - p["losses"]))
  }
  expect_error(win_statistics(gpc_numeric("x", threshold = 0.1, threshold_type = "relative"),
                              transform(d, x = x - 1), group = "arm"),
               "not positive", class = "korvat_error_data")
})

test_that("horizon_rule = \"restrict\" compares min(T, h); \"censor\" censors at h", {
  h <- 10
  #            a: event before h, event at h, past h (censored), past h (event), censored < h
  d <- data.frame(time = c(4, 10, 12, 15, 6, 3, 10, 20, 8, 11),
                  ev = c(1, 1, 0, 1, 0, 1, 0, 1, 1, 0), arm = rep(0:1, each = 5))
  # the pair outcome on (min(T, h), event or followed to h) by hand
  restrict <- function(a, b) {
    ta <- min(a$time, h); tb <- min(b$time, h)
    ka <- a$ev == 1 || a$time >= h; kb <- b$ev == 1 || b$time >= h
    if (ka && kb) return(sign(ta - tb))
    if (!ka && kb) return(if (ta >= tb) 1 else 0)
    if (ka && !kb) return(if (tb >= ta) -1 else 0)
    0
  }
  censor <- function(a, b) {
    ta <- min(a$time, h); tb <- min(b$time, h)
    ea <- a$ev == 1 && a$time <= h; eb <- b$ev == 1 && b$time <= h
    if (ea && eb) return(sign(ta - tb))
    if (!ea && eb) return(if (ta >= tb) 1 else 0)
    if (ea && !eb) return(if (tb >= ta) -1 else 0)
    0
  }
  for (rule in c("restrict", "censor")) {
    ws <- win_statistics(gpc_tte("time", "ev", horizon = h, horizon_rule = rule), d, group = "arm")
    p <- loop_nb(d, 6:10, 1:5, if (rule == "restrict") restrict else censor)
    expect_equal(nb_of(ws), unname(p["wins"] - p["losses"]), info = rule)
  }
  # both past h: tied under "restrict", uninformative under "censor"
  two <- data.frame(time = c(12, 15), ev = c(0, 1), arm = 0:1)
  cr <- gpc_counts(gpc_tte("time", "ev", horizon = h, horizon_rule = "restrict"), two)
  cc <- gpc_counts(gpc_tte("time", "ev", horizon = h), two)
  expect_equal(c(cr$uninformative, cc$uninformative), c(0, 1))
  expect_error(gpc_tte("time", "ev", horizon = h, horizon_rule = "restrict", window = "shared"),
               class = "korvat_error_argument")
})

test_that("a competing event is never the event of interest", {
  set.seed(11)
  n <- 60
  d <- data.frame(time = round(rexp(n, 0.1), 1), status = sample(0:2, n, TRUE, c(0.3, 0.4, 0.3)),
                  arm = rep(0:1, n / 2))
  f <- function(a, b) {
    # time of the event of interest, Inf for a competing event; censored: unknown beyond
    ta <- if (a$status == 2) Inf else a$time; tb <- if (b$status == 2) Inf else b$time
    ka <- a$status != 0; kb <- b$status != 0
    if (ka && kb) return(if (ta == tb) 0 else sign(ta - tb))
    if (!ka && kb) return(if (ta >= tb) 1 else 0)
    if (ka && !kb) return(if (tb >= ta) -1 else 0)
    0
  }
  ws <- win_statistics(gpc_tte("time", status = "status"), d, group = "arm")
  p <- loop_nb(d, which(d$arm == 1), which(d$arm == 0), f)
  expect_equal(nb_of(ws), unname(p["wins"] - p["losses"]))
  # without censoring: "time of the event of interest, or never" as a numeric value
  full <- transform(d, status = ifelse(status == 0, 2, status))
  full$t_or_never <- ifelse(full$status == 2, Inf, full$time)
  expect_identical(nb_of(win_statistics(gpc_tte("time", status = "status"), full, group = "arm")),
                   nb_of(win_statistics(gpc_numeric("t_or_never"), full, group = "arm")))
  # (Kaplan-Meier scoring with cumulative incidence curves: test-km-competing.R)
  expect_error(gpc_tte("time", status = "status", scoring = "km_efron"), class = "korvat_error_km")
  expect_error(gpc_tte("time", "ev", status = "status"), class = "korvat_error_argument")
  expect_error(win_statistics(gpc_tte("time", status = "arm"), transform(d, arm2 = arm, arm = arm * 3),
                              group = "arm2"), "competing", class = "korvat_error_data")
})

test_that("matched sets are the units: the one-to-one net benefit is a mean of pair outcomes", {
  skip_if_not_installed("survival")
  eyes <- survival::retinopathy
  h <- gpc_hierarchy(gpc_tte("futime", "status"))
  ws <- win_statistics(h, eyes, group = "trt", ref = 0, match = "id")
  f <- function(a, b) {
    if (a$status == 1 && b$status == 1) return(sign(a$futime - b$futime))
    if (a$status == 0 && b$status == 1) return(if (a$futime >= b$futime) 1 else 0)
    if (a$status == 1 && b$status == 0) return(if (b$futime >= a$futime) -1 else 0)
    0
  }
  y <- vapply(split(eyes, eyes$id), function(s) f(s[s$trt == 1, ], s[s$trt == 0, ]), numeric(1))
  nb <- ws$estimates[ws$estimates$statistic == "net benefit", ]
  expect_equal(nb$estimate, mean(y))
  expect_equal(nb$std.error, sd(y) / sqrt(length(y)))
  expect_equal(ws$design, list(type = "matched", units = length(y)))
  # sets of several subjects: pooled pairs, sets as units of a ratio estimator
  set.seed(5)
  d <- data.frame(x = round(rnorm(30), 1), arm = rep(c(0, 1, 1), 10), set = rep(1:10, each = 3))
  d <- d[-c(2, 3), ]  # set 1 has no treated subject left: dropped with a warning
  expect_warning(ms <- win_statistics(gpc_numeric("x"), d, group = "arm", match = "set"),
                 class = "korvat_warning_match")
  per <- t(vapply(split(d, d$set)[-1], function(s) {
    y <- outer(s$x[s$arm == 1], s$x[s$arm == 0], function(a, b) sign(a - b))
    c(W = sum(y == 1), L = sum(y == -1), P = length(y))
  }, numeric(3)))
  S <- nrow(per); nb_hat <- sum(per[, "W"] - per[, "L"]) / sum(per[, "P"])
  se <- sqrt(S / (S - 1) * sum((per[, "W"] - per[, "L"] - nb_hat * per[, "P"])^2)) / sum(per[, "P"])
  got <- ms$estimates[ms$estimates$statistic == "net benefit", ]
  expect_equal(c(got$estimate, got$std.error), c(nb_hat, se))
  expect_error(win_statistics(gpc_numeric("x"), d, group = "arm", match = "set",
                              inference = "bootstrap"), class = "korvat_error_argument")
})

test_that("cluster-robust standard errors sum the influence within clusters", {
  set.seed(8)
  n <- 40
  d <- data.frame(x = round(rnorm(n), 1), arm = rep(0:1, n / 2), id = rep(1:(n / 4), each = 4))
  d$x <- d$x + d$id / 5  # subjects of a cluster alike
  ws <- win_statistics(gpc_numeric("x"), d, group = "arm", cluster_id = "id")
  plain <- win_statistics(gpc_numeric("x"), d, group = "arm")
  expect_identical(ws$estimates$estimate, plain$estimates$estimate)
  # the influence of each subject from the matrix of pair outcomes
  trt <- which(d$arm == 1); ref <- which(d$arm == 0)
  y <- outer(d$x[trt], d$x[ref], function(a, b) sign(a - b))
  nb <- mean(y)
  infl <- numeric(n)
  n1 <- length(ref); n2 <- length(trt)
  infl[trt] <- (rowMeans(y) - nb) / sqrt(n2 * (n2 - 1))
  infl[ref] <- (colMeans(y) - nb) / sqrt(n1 * (n1 - 1))
  expect_equal(ws$estimates$std.error[1], sqrt(sum(rowsum(infl, d$id)^2)))
  # one subject per cluster: the usual variance
  one <- win_statistics(gpc_numeric("x"), d, group = "arm", cluster_id = seq_len(n))
  expect_equal(one$estimates$std.error, plain$estimates$std.error)
  expect_error(win_statistics(gpc_numeric("x"), d, group = "arm", cluster_id = "id",
                              strata = rep(1:2, n / 2)), class = "korvat_error_strata")
})

test_that("stratum weights \"subjects\" are proportional to the strata's subjects", {
  set.seed(2)
  d <- data.frame(x = rnorm(50), arm = rbinom(50, 1, 0.5), s = rep(c("a", "b"), c(20, 30)))
  d$arm[c(1, 2, 21, 22)] <- c(0, 1, 0, 1)
  ws <- win_statistics(gpc_numeric("x"), d, group = "arm", strata = "s", weights = "subjects")
  by <- vapply(split(d, d$s), function(t) nb_of(win_statistics(gpc_numeric("x"), t, group = "arm")),
               numeric(1))
  expect_equal(nb_of(ws), sum(by * c(20, 30)) / 50)
  expect_equal(ws$strata$weight, c(20, 30) / 50)
})

test_that("recurrent events: naive, first-event-assisted and last-event-assisted comparisons", {
  set.seed(21)
  n <- 50
  fu <- round(runif(n, 20, 100))
  ev <- lapply(fu, function(f) sort(round(runif(rpois(1, 1.5), 0, f))))
  d <- data.frame(fu = fu, arm = rep(0:1, n / 2))
  d$ev <- ev
  fu[7] <- NA; d$fu[7] <- NA
  # a pair by hand: fewer events over the shared follow-up wins; equal counts
  # k >= 1 go to the later first (or k-th) event
  f <- function(type) function(a, b) {
    w <- min(a$fu, b$fu)
    if (is.na(w)) return(0)
    ta <- a$ev[[1]][a$ev[[1]] <= w]; tb <- b$ev[[1]][b$ev[[1]] <= w]
    if (length(ta) != length(tb)) return(sign(length(tb) - length(ta)))
    k <- length(ta)
    if (type == "naive" || k == 0) return(0)
    j <- if (type == "first") 1 else k
    sign(ta[j] - tb[j])
  }
  trt <- which(d$arm == 1); ref <- which(d$arm == 0)
  for (type in c("naive", "first", "last")) {
    h <- gpc_hierarchy(gpc_recurrent("ev", "fu", type = type))
    p <- loop_nb(d, trt, ref, f(type))
    ws <- win_statistics(h, d, group = "arm", threads = 1)
    expect_equal(nb_of(ws), unname(p["wins"] - p["losses"]), info = type)
    expect_identical(win_statistics(h, d, group = "arm", threads = 2)$estimates, ws$estimates)
    # the branch-free pass of all pairs agrees with the rule walk
    y <- outer(seq_len(n), seq_len(n), Vectorize(function(a, b) if (a < b) f(type)(d[a, ], d[b, ]) else NA))
    cnt <- gpc_counts(h, d)
    expect_equal(cnt$levels$pairs[1], sum(y != 0, na.rm = TRUE), info = type)
  }
  expect_error(gpc_recurrent("ev", "fu", type = "first", threshold = 1),
               class = "korvat_error_argument")
})

test_that("btd(cluster_id =) adds the subjects' score sums within clusters", {
  set.seed(4)
  n <- 60
  d <- data.frame(x = round(rnorm(n), 1), arm = rep(0:1, n / 2), age = rnorm(n),
                  id = rep(seq_len(n / 2), each = 2))
  d$x <- d$x + 0.5 * d$arm + d$id / 20
  h <- gpc_numeric("x", threshold = 0.2)
  plain <- btd(~ arm + age, d, h, quiet = TRUE)
  cl <- btd(~ arm + age, d, h, quiet = TRUE, cluster_id = "id")
  expect_identical(coef(cl), coef(plain))
  # one subject per cluster: the usual sandwich
  expect_equal(vcov(btd(~ arm + age, d, h, quiet = TRUE, cluster_id = seq_len(n))), vcov(plain),
               tolerance = 1e-12)
  # by hand: the pair scores at the estimates, summed per subject, then per cluster
  b <- coef(plain)[c("arm", "age")]; ld <- coef(plain)[["log(delta)"]]
  X <- as.matrix(d[, c("arm", "age")]); eta <- drop(X %*% b); dl <- exp(ld)
  U <- matrix(0, n, 3)
  for (a in 1:(n - 1)) for (j in (a + 1):n) {
    y <- if (abs(d$x[a] - d$x[j]) > 0.2 + 1e-12) sign(d$x[a] - d$x[j]) else 0
    f <- (eta[a] - eta[j]) / 2; den <- exp(f) + exp(-f) + dl
    pw <- exp(f) / den; pl <- exp(-f) / den; pt <- dl / den
    dx <- (X[a, ] - X[j, ]) / 2
    g <- c(((y == 1) - pw - (y == -1) + pl) * dx, (y == 0) - pt)
    U[a, ] <- U[a, ] + g; U[j, ] <- U[j, ] + g
  }
  # the sandwich is Vm (U'U - own) Vm with Vm the inverse information: the
  # clusters change U'U only
  Uc <- rowsum(U, d$id)
  Vm <- vcov(plain, type = "model")
  expect_equal(vcov(cl) - vcov(plain), Vm %*% (crossprod(Uc) - crossprod(U)) %*% Vm,
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_error(btd(~ arm + age, d, h, quiet = TRUE, cluster_id = "id", engine = "reference"),
               class = "korvat_error_argument")
})
