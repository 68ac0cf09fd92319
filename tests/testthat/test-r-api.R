# The R interface: translation to the native routines, formula handling,
# methods, win statistics, errors.

trial <- data.frame(
  arm = factor(rep(c("ctl", "trt"), 6)),
  age = c(50, 61, 58, 44, 70, 66, 53, 49, 62, 57, 60, 45),
  t = c(5, 8, 3, 9, 4, 7, 6, 2, 10, 5, 7, 8),
  ev = c(1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0),
  score = c(1.2, NA, 0.4, 2.5, 3.1, 0.9, 1.8, 2.2, NA, 0.3, 1.1, 2.9),
  ok = c(1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1)
)
h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 1),
                   gpc_numeric("score", direction = "lower", missing = "present wins",
                               eligible = "ok"),
                   gpc_tte("t", "ev", censored_tie = "censored wins"))

test_that("column names become 0-based positions, each column stored once", {
  hd <- korvat:::hierarchy_for_data(h, trial)
  expect_equal(colnames(hd$data), c("t", "ev", "score", "ok"))
  expect_equal(hd$data[, "score"], trial$score)
  r <- hd$rules
  expect_equal(unlist(r[[1]][c("type", "col", "col2", "elig", "sign", "thr", "ctie")]),
               c(type = 2, col = 0, col2 = 1, elig = -1, sign = 1, thr = 1, ctie = 1))
  expect_equal(unlist(r[[2]][c("type", "col", "elig", "na_rule", "sign")]),
               c(type = 1, col = 2, elig = 3, na_rule = 2, sign = -1))
  expect_equal(r[[3]][c("col", "col2", "ctie")], list(col = 0L, col2 = 1L, ctie = 1L))
  # the rules decide pairs as the R comparator does on the same columns
  ap <- .Call("_korvat_cpp_all_pairs", 12L, PACKAGE = "korvat")
  W <- .Call("_korvat_cpp_score_segment", hd$rules, hd$data, ap$i, ap$j, integer(),
             PACKAGE = "korvat")$W
  ref <- vapply(seq_along(ap$i), function(k) r_decide(hd$rules, hd$data, ap$i[k], ap$j[k])[["W"]],
                numeric(1))
  expect_equal(W, as.integer(ref))
})

test_that("a censoring at another subject's event time wins by default, as in survival", {
  # subject 1 dies at 5, subject 2 is censored at 5, subject 3 dies at 3
  d <- data.frame(t = c(5, 5, 3), ev = c(1, 0, 1))
  by_default <- gpc_counts(gpc_tte("t", "ev"), d)
  old <- gpc_counts(gpc_tte("t", "ev", censored_tie = "uninformative"), d)
  expect_equal(by_default$levels$pairs, c(3, 0))
  expect_equal(c(by_default$uninformative, by_default$censored_ties), c(0, 0))
  expect_equal(old$levels$pairs, c(2, 1))
  expect_equal(c(old$uninformative, old$censored_ties), c(1, 1))
  expect_output(print(gpc_tte("t", "ev")), "censored tie: censored wins")
  # the censored subject is the winner of the tied-time pair
  ws <- win_statistics(gpc_tte("t", "ev"), rbind(d, d), group = rep(c("a", "b"), each = 3))
  expect_equal(unname(ws$counts$cross_sums[2, ]), c(2, 0, 1))
})

test_that("rule constructors and hierarchy data checks name the rule and the column", {
  expect_error(gpc_numeric("x", threshold = -1), "`threshold` must be a finite number of at least 0")
  expect_error(gpc_numeric(3), "`column` must be a single column name")
  expect_error(gpc_numeric("x", missing = "drop"), "`missing` must be one of",
               class = "korvat_error_argument")
  expect_error(gpc_tte("t", c("a", "b")), "`event` must be a single column name")
  expect_error(gpc_hierarchy(), "needs at least one rule")
  expect_error(gpc_hierarchy(gpc_numeric("x"), list()), "argument 2 is not")
  bad <- function(rule, data = trial) korvat:::hierarchy_for_data(gpc_hierarchy(rule), data)
  expect_error(bad(gpc_numeric("nope")), "rule 1 \\(nope\\): value column \"nope\" is not in `data`")
  expect_error(bad(gpc_numeric("arm")), "value column \"arm\" must be numeric or logical, not factor")
  expect_error(bad(gpc_tte("t", "age")), "event column \"age\" must hold 0/1 or TRUE/FALSE")
  expect_error(bad(gpc_numeric("age", eligible = "zz")), "eligibility column \"zz\" is not in `data`")
  expect_error(gpc_counts(list(1), trial), "`hierarchy` must be a hierarchy")
  expect_output(print(h), "Hierarchy of 3 comparison rules")
  lg <- transform(trial, ev = ev == 1)
  expect_equal(korvat:::hierarchy_for_data(h, lg)$data, korvat:::hierarchy_for_data(h, trial)$data)
})

test_that("gpc_counts returns tidy counts and the cross-group tables", {
  cnt <- gpc_counts(h, trial, group = "arm", threads = 2)
  expect_s3_class(cnt, "gpc_counts")
  expect_equal(cnt$levels$level, c("1. t", "2. score", "3. t", "tie"))
  expect_equal(sum(cnt$levels$pairs), choose(12, 2))
  expect_equal(sum(cnt$levels$proportion), 1)
  expect_equal(dim(cnt$cross_sums), c(12L, 3L))
  expect_equal(names(cnt$by_group), c("level", "won by trt", "won by ctl", "tied"))
  expect_equal(sum(cnt$by_group[, 2:4]), 36)
  expect_identical(gpc_counts(h, trial, threads = 1)$levels, cnt$levels)
  expect_output(print(cnt), "Pairs across groups \\(trt vs ctl\\)")
  expect_error(gpc_counts(h, trial, group = "nope"), "`group`: column \"nope\" is not in `data`")
  expect_error(gpc_counts(h, trial, group = rep(1, 12)), "exactly two levels, not 1")
  expect_error(gpc_counts(h, trial, group = 1:3), "one value per row of `data` \\(12\\), not 3")
  expect_error(gpc_counts(h, trial, threads = 0), "`threads` must be a whole number between 1")
  expect_error(gpc_counts(h, as.matrix(trial)), "`data` must be a data frame")
})

test_that("win statistics match a hand computation from the pair outcomes", {
  ws <- win_statistics(h, trial, group = "arm")
  hd <- korvat:::hierarchy_for_data(h, trial)
  g <- trial$arm == "trt"
  tr <- which(g); ct <- which(!g)
  # outcome of every treated-control pair, seen from the treated subject
  Wm <- outer(tr, ct, Vectorize(function(a, b) r_decide(hd$rules, hd$data, a, b)[["W"]]))
  pw <- mean(Wm == 1); pl <- mean(Wm == -1); pt <- mean(Wm == 0)
  expect_equal(unname(ws$proportions), c(pw, pl, pt))
  # Hoeffding projections: row means for treated, column means for controls
  n1 <- length(ct); n2 <- length(tr)
  S <- cov(cbind(rowMeans(Wm == 1), rowMeans(Wm == -1))) / n2 +
       cov(cbind(colMeans(Wm == 1), colMeans(Wm == -1))) / n1
  se_nb <- sqrt(S[1, 1] + S[2, 2] - 2 * S[1, 2])
  e <- ws$estimates
  expect_equal(e$estimate, c(pw - pl, pw / pl, (pw + pt / 2) / (pl + pt / 2)))
  expect_equal(e$std.error[1], se_nb)
  g_wr <- c(1 / pw, -1 / pl)
  expect_equal(e$std.error[2], sqrt(drop(g_wr %*% S %*% g_wr)))
  # the win odds is (1 + NB) / (1 - NB): delta method on its log
  expect_equal(e$std.error[3], se_nb * 2 / (1 - (pw - pl)^2))
  z <- qnorm(0.975)
  expect_equal(e$lower[1], pw - pl - z * se_nb)
  expect_equal(e$upper[2], exp(log(pw / pl) + z * e$std.error[2]))
  expect_output(print(ws), "Win statistics: trt \\(n = 6\\) versus ctl \\(n = 6\\)")
  expect_error(win_statistics(h, trial), "`group` is required")
  expect_error(win_statistics(h, trial, "arm", conf.level = 1), "strictly between 0 and 1")
})

test_that("btd expands factors, drops the intercept and agrees with the native routines", {
  d <- make_cohort(80, seed = 4)
  df <- data.frame(d$data, grp = factor(sample(c("a", "b", "c"), 80, replace = TRUE)),
                   age = d$X[, "age"])
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_numeric("qol", threshold = 0.2))
  fit <- btd(~ grp + age, data = df, hierarchy = hh, threads = 1, engine = "reference")
  expect_equal(names(coef(fit)), c("grpb", "grpc", "age", "log(delta)"))
  expect_equal(fit$path, "compact")
  hd <- korvat:::hierarchy_for_data(hh, df)
  X <- model.matrix(~ grp + age, df)[, -1]
  low <- .Call("_korvat_cpp_stream_fit", X, hd$rules, hd$data, TRUE, rep(0, 3), 0, 100L, 1e-8,
               1e-3, FALSE, 32L, 1L, PACKAGE = "korvat")
  expect_equal(unname(coef(fit)), c(low$beta, low$log_delta))
  v <- .Call("_korvat_cpp_stream_vcov", X, hd$rules, hd$data, low$beta, low$log_delta, TRUE, 32L,
             1L, 256L, PACKAGE = "korvat")
  expect_equal(unname(vcov(fit)), v$V_sandwich)
  expect_equal(unname(vcov(fit, type = "model")), v$V_model)
  # the three paths give the same fit
  fs <- btd(~ grp + age, data = df, hierarchy = hh, path = "stream", threads = 2,
            engine = "reference")
  expect_equal(coef(fs), coef(fit))
  ap <- .Call("_korvat_cpp_all_pairs", 80L, PACKAGE = "korvat")
  fp <- btd(~ grp + age, data = df, hierarchy = hh, pairs = cbind(ap$i, ap$j))
  expect_equal(fp$path, "pairs")
  expect_equal(coef(fp), coef(fit), tolerance = 1e-8)
  expect_equal(vcov(fp), vcov(fit), tolerance = 1e-8)
  # no tie parameter
  f0 <- btd(~ age, data = df, hierarchy = hh, ties = FALSE)
  expect_equal(names(coef(f0)), "age")
  expect_true(is.na(f0$log_delta))
})

test_that("missing covariates follow na.action and the hierarchy rows follow them", {
  d <- make_cohort(60, seed = 8)
  df <- data.frame(d$data, age = d$X[, "age"], arm = d$X[, "arm"])
  df$age[c(3, 17, 40)] <- NA
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  fit <- btd(~ arm + age, data = df, hierarchy = hh)
  expect_equal(nobs(fit), 57L)
  expect_equal(fit$n_pairs, choose(57, 2))
  ref <- btd(~ arm + age, data = df[-c(3, 17, 40), ], hierarchy = hh)
  expect_equal(coef(fit), coef(ref))
  expect_equal(as.integer(fit$na.action), c(3L, 17L, 40L))
  expect_error(btd(~ arm + age, data = df, hierarchy = hh, na.action = na.fail), "missing values")
  # explicit pairs with a dropped row are dropped
  # (three pairs cannot pin down two coefficients and a tie parameter)
  expect_warning(fp <- btd(~ arm + age, data = df, hierarchy = hh,
                           pairs = rbind(c(1, 3), c(1, 2), c(2, 4), c(5, 6))),
                 class = "korvat_warning_separation")
  expect_equal(fp$n_pairs, 3)
})

test_that("btd methods return the shapes R users expect", {
  d <- make_cohort(50, seed = 5)
  df <- data.frame(d$data, d$X)
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  fit <- btd(~ arm + age, data = df, hierarchy = hh)
  expect_s3_class(fit, "btd")
  expect_output(expect_identical(print(fit), fit), "Coefficients")
  s <- summary(fit)
  expect_equal(dim(s$coefficients), c(2L, 4L))
  expect_equal(s$coefficients[, "Std. Error"], sqrt(diag(vcov(fit)))[1:2])
  expect_output(expect_identical(print(s), s), "Tie parameter: log\\(delta\\)")
  sm <- summary(fit, type = "model")
  expect_equal(sm$coefficients[, 2], sqrt(diag(vcov(fit, type = "model")))[1:2])
  ci <- confint(fit)
  expect_equal(dim(ci), c(3L, 2L))
  expect_equal(colnames(ci), c("2.5 %", "97.5 %"))
  expect_equal(confint(fit, "age", level = 0.9)[1, 1],
               coef(fit)[["age"]] - qnorm(0.95) * sqrt(vcov(fit)["age", "age"]))
  expect_error(confint(fit, "nope"), "`parm` must name")
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(attr(ll, "df"), 3L)
  expect_equal(nobs(fit), 50L)
  # predictions: probabilities sum to one, reversing a pair swaps win and loss
  p <- predict(fit, df[1:4, ], df[5, ])
  expect_equal(dim(p), c(4L, 3L))
  expect_equal(unname(rowSums(p)), rep(1, 4))
  q <- predict(fit, df[5, ], df[1:4, ])
  expect_equal(q$win, p$loss)
  eta <- predict(fit, df[1:2, ], type = "link")
  f <- (eta[1] - eta[2]) / 2; dl <- exp(fit$log_delta)
  expect_equal(predict(fit, df[1, ], df[2, ])$tie, unname(dl / (exp(f) + exp(-f) + dl)))
  expect_equal(predict(fit, type = "link"), drop(fit$x %*% fit$beta))
  expect_error(predict(fit, df[1:3, ]), "`newdata2` is required")
  expect_error(predict(fit, df[1:3, ], df[1:2, ]), "one row per row of `newdata`")
})

test_that("calibration tables agree with the native scan and the plot draws", {
  d <- make_cohort(40, seed = 6)
  df <- data.frame(d$data, d$X)
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  fit <- btd(~ arm + age, data = df, hierarchy = hh)
  cal <- calibration(fit, nbins = 4)
  expect_s3_class(cal, "btd_calibration")
  expect_equal(nrow(cal$bins), 4L)
  expect_equal(sum(cal$bins$pairs), choose(40, 2))
  expect_equal(cal$by_level$decided, gpc_counts(hh, df)$levels$pairs[1:2])
  ok <- cal$bins$pairs > 0
  expect_equal(cal$bins$expected_win[ok] + cal$bins$expected_tie[ok] + cal$bins$expected_loss[ok],
               rep(1, sum(ok)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cal), cal)
  expect_output(print(cal), "Concordance by level")
  expect_error(calibration(fit, nbins = 0), "`nbins` must be a whole number of at least 1")
  expect_error(calibration(list()), "must be a model fitted by btd")
})

test_that("btd warns in plain words, announces long work and checks its arguments", {
  d <- make_cohort(40, seed = 7)
  df <- data.frame(d$data, d$X, const = 1)
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  expect_warning(btd(~ arm + age, data = df, hierarchy = hh, control = btd_control(max_iter = 1)),
                 "did not converge after 1 iterations")
  expect_message(btd(~ arm + const, data = df, hierarchy = hh), "not defined because of aliasing",
                 class = "korvat_message_aliased")
  big <- make_cohort(1500, seed = 1)
  bdf <- data.frame(big$data, big$X)
  expect_message(btd(~ arm, data = bdf, hierarchy = gpc_numeric("qol"), engine = "reference"),
                 "btd: fitting 1,124,250 pairs of 1,500 subjects, a compact store")
  expect_message(btd(~ arm, data = bdf, hierarchy = gpc_numeric("qol")),
                 "btd: fitting 1,124,250 pairs of 1,500 subjects, totals \\(nothing stored\\)")
  expect_silent(btd(~ arm, data = bdf, hierarchy = gpc_numeric("qol"), quiet = TRUE))
  expect_output(btd(~ arm, data = df, hierarchy = hh, control = btd_control(verbose = TRUE)),
                "  iter 1: loglik = ")
  expect_error(btd(data = df, hierarchy = hh), "`formula` must be a formula")
  expect_error(btd(~ arm, hierarchy = hh), "`data` is required")
  expect_error(btd(~ arm, data = df), "`hierarchy` is required")
  expect_error(btd(~ arm, data = df, hierarchy = hh, ties = NA), "`ties` must be TRUE or FALSE")
  expect_error(btd(~ arm, data = df, hierarchy = hh, path = "fast"), "`path` must be one of",
               class = "korvat_error_argument")
  expect_error(btd(~ arm, data = df, hierarchy = hh, path = "pairs"), "needs `pairs`")
  expect_error(btd(~ arm, data = df, hierarchy = hh, pairs = cbind(1, 41)),
               "`pairs` must hold row numbers between 1 and 40")
  expect_error(btd(~ arm, data = df, hierarchy = hh, control = list()), "must come from btd_control")
  expect_error(btd(~ 1, data = df, hierarchy = hh, ties = FALSE), "nothing to estimate")
  expect_error(btd(~ arm, data = df[1, ], hierarchy = hh), "at least 2 complete rows")
  expect_error(btd_control(max_iter = -1), "`max_iter` must be a whole number")
  expect_error(btd_control(tol = NA), "`tol` must be a finite number")
  expect_error(btd_control(tile = 0), "`tile` must be a whole number between 1")
  expect_gte(korvat_threads(), 1L)
})
