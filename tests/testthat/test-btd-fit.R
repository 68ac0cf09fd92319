# btd.fit(), the fit of a design matrix behind btd(): the same fit to the bit
# from the design btd() builds, its own checks of the design and the
# control, and the methods that need a formula saying so.

set.seed(41)
fit_cohort <- local({
  n <- 90
  d <- data.frame(arm = factor(rep(c("ctl", "trt"), length.out = n)),
                  age = round(rnorm(n, 60, 8)),
                  site = factor(rep(c("a", "b", "c"), length.out = n)),
                  centre = factor(sample(1:4, n, replace = TRUE)),
                  t = rexp(n, 0.1), ev = rbinom(n, 1, 0.7),
                  y = round(rnorm(n), 1))
  d$age[c(4, 17)] <- NA
  d
})
fit_h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 1), gpc_numeric("y", threshold = 0.2))
fit_h_km <- gpc_hierarchy(gpc_tte("t", "ev", scoring = "km"), gpc_numeric("y"))

# Everything of a fit but what the formula gives and the call.
fit_core <- function(f)
  unclass(f)[setdiff(names(f), c("call", "formula", "terms", "xlevels", "model", "na.action",
                                 "contrasts"))]

test_that("btd.fit() on the design of a btd() fit gives that fit, bit for bit", {
  set.seed(3)
  d_all <- fit_cohort
  kept <- which(!is.na(d_all$age))
  pr <- t(utils::combn(nrow(d_all), 2))
  pr <- pr[sample(nrow(pr), 600), ]
  # the explicit pairs as rows of the design: pairs with a dropped row go
  pr_kept <- cbind(match(pr[, 1], kept), match(pr[, 2], kept))
  pr_kept <- pr_kept[stats::complete.cases(pr_kept), ]
  cases <- list(
    list(name = "totals", args = list()),
    list(name = "no ties", args = list(ties = FALSE)),
    list(name = "strata", args = list(strata = "centre")),
    list(name = "reference compact", args = list(engine = "reference", path = "compact")),
    list(name = "reference stream", args = list(engine = "reference", path = "stream")),
    list(name = "totals compact", args = list(path = "compact")),
    list(name = "explicit pairs", args = list(pairs = pr), fit = list(pairs = pr_kept)),
    list(name = "km", args = list(hierarchy = fit_h_km)),
    list(name = "cluster_id", args = list(cluster_id = "centre")),
    list(name = "jackknife", args = list(control = btd_control(jackknife = TRUE))))
  for (cs in cases) {
    a <- utils::modifyList(list(formula = ~ arm + age + site, data = d_all, hierarchy = fit_h,
                                quiet = TRUE, threads = 2), cs$args)
    fit <- do.call(btd, a)
    d <- d_all[kept, ]
    control <- a$control %||% btd_control()
    control$engine <- a$engine %||% "totals"
    control$path <- a$path %||% "auto"
    b <- list(x = model.matrix(fit), hierarchy = a$hierarchy, data = d, ties = a$ties %||% TRUE,
              control = control, threads = 2, quiet = TRUE,
              strata = if (!is.null(a$strata)) d[[a$strata]],
              cluster_id = if (!is.null(a$cluster_id)) d[[a$cluster_id]])
    refit <- do.call(btd.fit, utils::modifyList(b, cs$fit %||% list()))
    expect_identical(coef(refit), coef(fit), label = cs$name)
    for (type in c("sandwich", "model", if (!is.null(a$control)) "jackknife"))
      expect_identical(vcov(refit, type = type), vcov(fit, type = type),
                       label = paste(cs$name, type))
    expect_identical(logLik(refit), logLik(fit), label = cs$name)
    expect_identical(fit_core(refit), fit_core(fit), label = cs$name)
  }
})

test_that("a design built by hand is fitted as the pair pseudo-likelihood says", {
  # one numeric rule: a wins when its y is larger, ties when equal; the
  # log-likelihood summed over the pairs in a plain loop and maximised by optim
  set.seed(12)
  n <- 30
  x <- cbind(rep(0:1, 15), round(rnorm(n), 1))
  d <- data.frame(y = round(x %*% c(0.8, 0.5) + rnorm(n)))
  h <- gpc_hierarchy(gpc_numeric("y"))
  loglik <- function(par) {
    beta <- par[1:2]; delta <- exp(par[3]); eta <- drop(x %*% beta)
    ll <- 0
    for (a in 1:(n - 1)) for (b in (a + 1):n) {
      f <- (eta[a] - eta[b]) / 2
      den <- exp(f) + exp(-f) + delta
      o <- sign(d$y[a] - d$y[b])
      ll <- ll + log(if (o > 0) exp(f) / den else if (o < 0) exp(-f) / den else delta / den)
    }
    ll
  }
  fit <- btd.fit(x, h, d, threads = 2)
  expect_named(coef(fit), c("x1", "x2", "log(delta)"))
  expect_equal(as.numeric(logLik(fit)), loglik(unname(coef(fit))), tolerance = 1e-12)
  best <- stats::optim(c(0, 0, 0), loglik, control = list(fnscale = -1, reltol = 1e-14),
                       method = "BFGS")
  expect_equal(unname(coef(fit)), best$par, tolerance = 1e-5)
  # an intercept column is dropped, as btd() drops it; weights of one change nothing
  with_intercept <- cbind(`(Intercept)` = 1, x1 = x[, 1], x2 = x[, 2])
  expect_identical(coef(btd.fit(with_intercept, h, d, threads = 2)), coef(fit))
  expect_identical(coef(btd.fit(x, h, d, weights = rep(1, n), threads = 2)), coef(fit))
})

test_that("a bad design, control or row vector stops naming the argument", {
  d <- fit_cohort[1:20, ]
  x <- cbind(trt = as.numeric(d$arm == "trt"), y0 = seq_len(20) / 4)
  bad_x <- list(
    list(x = as.data.frame(x), msg = "`x` must be a numeric matrix"),
    list(x = matrix(letters[1:40], 20), msg = "`x` must be a numeric matrix"),
    list(x = x[1, , drop = FALSE], msg = "`x` must have at least 2 rows"),
    list(x = replace(x, 3, NA), msg = "`x` must hold finite.*column .trt."),
    list(x = replace(x, 25, Inf), msg = "`x` must hold finite.*column .y0."),
    list(x = `colnames<-`(x, c("a", "a")), msg = "`x` has columns named more than once"),
    list(x = `colnames<-`(x, c("a", "")), msg = "`x` has columns without a name"))
  for (b in bad_x)
    expect_error(btd.fit(b$x, fit_h, d), b$msg, class = "korvat_error_argument")

  modified <- function(...) utils::modifyList(btd_control(), list(...))
  bad_control <- list(
    list(control = list(max_iter = 10), msg = "`control` must come from btd_control"),
    list(control = modified(max_iter = -1), msg = "`control`: `max_iter` must be"),
    list(control = modified(engine = "fast"), msg = "`control`: `engine` must be one of"),
    list(control = modified(tol = "small"), msg = "`control`: `tol` must be"),
    list(control = structure(c(btd_control(), iters = 5), class = "btd_control"),
         msg = "`control` holds a setting .*iters"))
  for (b in bad_control) {
    expect_error(btd.fit(x, fit_h, d, control = b$control), b$msg, class = "korvat_error_argument")
    expect_error(btd(~ arm, d, fit_h, control = b$control), b$msg, class = "korvat_error_argument")
  }

  expect_error(btd.fit(x, fit_h, d[-1, ]), "`data` must have one row per row of `x` \\(20\\)",
               class = "korvat_error_argument")
  expect_error(btd.fit(x, fit_h), "`data` is required", class = "korvat_error_argument")
  expect_error(btd.fit(x, data = d), "`hierarchy` is required", class = "korvat_error_argument")
  expect_error(btd.fit(x, fit_h, d, strata = d$site[-1]), "`strata` must be a vector with one value",
               class = "korvat_error_strata")
  expect_error(btd.fit(x, fit_h, d, cluster_id = list(1)), "`cluster_id` must be a vector",
               class = "korvat_error_argument")
  expect_error(btd.fit(x, fit_h, d, weights = rep(2, 20)), "`weights`: the BTD fit does not weight",
               class = "korvat_error_argument")
  expect_error(btd.fit(x, fit_h, d, weights = 1), "`weights` must be NULL or one number per row",
               class = "korvat_error_argument")
  # pairs are rows of `x`, not of a larger data frame
  expect_error(btd.fit(x, fit_h, d, pairs = cbind(1, 21)), "between 1 and 20")
  expect_error(btd.fit(x, fit_h, d, pairs = matrix(integer(), 0, 2)),
               "`pairs` holds no pair of usable rows")
})

test_that("btd()'s engine and path are those of the control unless given", {
  d <- fit_cohort[1:40, ]
  by_control <- btd(~ arm + y0, transform(d, y0 = seq_len(40)), fit_h, quiet = TRUE, threads = 2,
                    control = btd_control(engine = "reference", path = "stream"))
  by_argument <- btd(~ arm + y0, transform(d, y0 = seq_len(40)), fit_h, quiet = TRUE, threads = 2,
                     engine = "reference", path = "stream")
  expect_identical(by_control$path, "stream")
  expect_identical(fit_core(by_control), fit_core(by_argument))
  # the argument wins over the control
  given <- btd(~ arm, d, fit_h, quiet = TRUE, threads = 2, path = "compact",
               control = btd_control(engine = "reference", path = "stream"))
  expect_identical(given$path, "compact")
})

test_that("a btd.fit() fit answers what its design holds and refuses what needs a formula", {
  d <- fit_cohort[!is.na(fit_cohort$age), ]
  fit <- btd(~ arm + age, d, fit_h, quiet = TRUE, threads = 2)
  refit <- btd.fit(model.matrix(fit), fit_h, d, threads = 2)
  expect_identical(calibration(refit, threads = 2), calibration(fit, threads = 2))
  expect_identical(fitted(refit), fitted(fit))
  expect_identical(summary(refit)$coefficients, summary(fit)$coefficients)
  expect_identical(confint(refit), confint(fit))
  expect_match(format(refit), "^<btd of a design matrix: 3 coefficients, 88 subjects")
  expect_match(paste(utils::capture.output(print(refit)), collapse = "\n"), "Call:  btd.fit\\(")
  for (call in list(quote(predict(refit, d[1:2, ], d[3:4, ])), quote(model.frame(refit)),
                    quote(model.matrix(refit)), quote(anova(refit)),
                    quote(btd_contrast(refit, d[1, ], d[2, ])), quote(augment(refit))))
    expect_error(eval(call), "needs the formula of a btd\\(\\) fit.*btd.fit\\(\\)",
                 class = "korvat_error_argument")
})

test_that("`subset` and `contrasts` give the fit of the rows and the design they select", {
  d <- fit_cohort
  rows <- which(d$age > 55 | is.na(d$age))
  set.seed(9)
  pr <- t(utils::combn(nrow(d), 2))
  pr <- pr[sample(nrow(pr), 800), ]
  in_rows <- cbind(match(pr[, 1], rows), match(pr[, 2], rows))
  in_rows <- in_rows[stats::complete.cases(in_rows), ]
  cases <- list(
    list(name = "all pairs", args = list(strata = "centre"), sub = list(strata = "centre")),
    list(name = "explicit pairs", args = list(pairs = pr), sub = list(pairs = in_rows)))
  for (cs in cases) {
    by_subset <- do.call(btd, c(list(~ arm + age + site, d, fit_h, subset = d$age > 55 | is.na(d$age),
                                     quiet = TRUE, threads = 2), cs$args))
    by_rows <- do.call(btd, c(list(~ arm + age + site, d[rows, ], fit_h, quiet = TRUE,
                                   threads = 2), cs$sub))
    expect_identical(fit_core(by_subset), fit_core(by_rows), label = cs$name)
    # na.action numbers the rows of the subset, as in lm()
    expect_identical(by_subset$na.action, by_rows$na.action, label = cs$name)
  }
  # row numbers, evaluated in the data
  expect_identical(coef(btd(~ arm + site, d, fit_h, subset = 1:60, threads = 2)),
                   coef(btd(~ arm + site, d[1:60, ], fit_h, threads = 2)))
  expect_error(btd(~ arm, d, fit_h, subset = c(TRUE, FALSE)), "`subset` must be a logical vector",
               class = "korvat_error_argument")

  # contrasts: the design of model.matrix() with those contrasts
  summed <- btd(~ arm + site, d, fit_h, contrasts = list(site = "contr.sum"), threads = 2)
  x <- stats::model.matrix(~ arm + site, d, contrasts.arg = list(site = "contr.sum"))
  expect_identical(coef(summed), coef(btd.fit(x, fit_h, d, threads = 2)))
  expect_identical(summed$contrasts$site, "contr.sum")
  expect_identical(colnames(model.matrix(summed)), colnames(x)[-1])
  # the differences of the linear predictors do not depend on the coding
  expect_equal(diff(fitted(summed)), diff(fitted(btd(~ arm + site, d, fit_h, threads = 2))),
               tolerance = 1e-8)
  for (bad in list(list(age = "contr.sum"), "contr.sum", list(site = "contr.none")))
    expect_error(btd(~ arm + site, d, fit_h, contrasts = bad), "`contrasts`",
                 class = "korvat_error_argument")
})
