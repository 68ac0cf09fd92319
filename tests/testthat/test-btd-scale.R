# A covariate's units must not change a fit: scaling it by 10^k scales its
# coefficient and standard error by 10^-k and leaves everything else alone,
# on every path btd() takes.

d <- make_cohort(70, seed = 5)
df <- data.frame(d$data, d$X)
df$age <- 40 + 10 * df$age
hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol", threshold = 0.2))
some_pairs <- local({
  set.seed(3)
  p <- t(combn(70, 2))
  p[sample(nrow(p), 900), ]
})

# Everything a fit reports, with the scaled covariate's coefficient and
# standard errors multiplied back.
scale_free <- function(fit, k) {
  s <- summary(fit)$coefficients
  s[, c("Estimate", "Std. Error")] <- s[, c("Estimate", "Std. Error")] *
    ifelse(rownames(s) == "age", 10^k, 1)
  list(s = s, tie = summary(fit)$tie, loglik = fit$loglik, converged = fit$converged,
       model_se = sqrt(diag(vcov(fit, type = "model"))) * c(1, 10^k, 1, 1))
}

test_that("scaling a covariate by 10^k rescales its coefficient only, on every path", {
  paths <- list(
    totals_stream = list(),
    totals_compact = list(path = "compact"),
    reference_compact = list(engine = "reference", path = "compact"),
    reference_stream = list(engine = "reference", path = "stream"),
    explicit_pairs = list(pairs = some_pairs),
    strata = list(strata = rep(1:2, 35)),
    # the curves' influence joins the scores before the covariance is mapped back
    kaplan_meier = list(hierarchy = gpc_hierarchy(gpc_tte("os", "os_ev", scoring = "km"),
                                                  gpc_numeric("qol", threshold = 0.2)))
  )
  for (nm in names(paths)) {
    args <- utils::modifyList(list(hierarchy = hh), paths[[nm]])
    base <- scale_free(do.call(btd, c(list(~ arm + age + sex, df), args)), 0)
    for (k in c(-8, 8, if (nm == "totals_stream") c(-12, 12))) {
      dk <- transform(df, age = age * 10^k)
      fit <- do.call(btd, c(list(~ arm + age + sex, dk), args))
      expect_equal(scale_free(fit, k), base, tolerance = 1e-8, info = paste(nm, k))
    }
  }
})

test_that("the optimiser works on the standardised problem: a nano-scaled covariate converges to the truth", {
  # on the raw scale the gradient of a 1e-8 covariate is tiny, so an
  # unstandardised convergence test stops long before the maximum
  dk <- transform(df, age = age * 1e-8)
  fit <- btd(~ age, dk, hh)
  ref <- btd(~ age, df, hh)
  expect_true(fit$converged)
  expect_equal(unname(coef(fit)["age"]), unname(coef(ref)["age"]) * 1e8, tolerance = 1e-8)
  # the maximum that optim() finds on the unit scale
  hd <- korvat:::hierarchy_for_data(hh, df)
  pr <- t(combn(70, 2))
  W <- kv("cpp_score_segment", hd$rules, hd$data, pr[, 1], pr[, 2], integer())$W
  X <- cbind(age = df$age / 10)
  o <- optim(c(0, 0), function(th) -r_loglik(th, X, pr[, 1], pr[, 2], W, TRUE), method = "BFGS",
             control = list(reltol = 1e-14))
  expect_equal(unname(coef(fit)), c(o$par[1] / 10 * 1e8, o$par[2]), tolerance = 1e-5)
})
