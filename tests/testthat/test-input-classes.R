# Inputs korvat must not misread: numeric classes it does not know, missing
# covariates in predict(), factors with as many levels as rows.

# An integer64 column as bit64 stores it: 64-bit integers in the bits of doubles.
fake_integer64 <- function(x) {
  bits <- writeBin(as.vector(rbind(as.integer(x), 0L)), raw())  # little-endian low, high words
  structure(readBin(bits, "double", length(x)), class = "integer64")
}

test_that("an integer64 column is read as its integers or refused, never as tiny doubles", {
  skip_if_not(.Platform$endian == "little")
  d <- data.frame(id = 1:3)
  d$x <- fake_integer64(c(5, 3, 100))
  h <- gpc_hierarchy(gpc_numeric("x", threshold = 2))
  if (requireNamespace("bit64", quietly = TRUE)) {
    # 5 vs 3 ties at threshold 2; 100 beats both
    expect_equal(gpc_counts(h, d)$levels$pairs, c(2, 1))
    # integers a double cannot hold exactly are refused, not rounded
    d$x <- bit64::as.integer64("9007199254740993") + bit64::as.integer64(0:2)
    expect_error(gpc_counts(h, d), "2\\^53 or more", class = "korvat_error_data")
    # covariates too
    df <- data.frame(y = c(3, 1, 4, 1, 5, 9, 2, 6), z = bit64::as.integer64(c(1, 5, 2, 8, 3, 9, 4, 7)))
    fit <- btd(~ z, df, gpc_numeric("y"), ties = FALSE, quiet = TRUE)
    df$z <- as.numeric(df$z)
    expect_equal(coef(fit), coef(btd(~ z, df, gpc_numeric("y"), ties = FALSE, quiet = TRUE)))
  } else {
    expect_error(gpc_counts(h, d), "integer64 column, which needs the bit64 package",
                 class = "korvat_error_data")
  }
})

test_that("other numeric classes: thin wrappers pass, a class with its own numbers is refused", {
  d <- data.frame(id = 1:3)
  d$x <- structure(c(5, 3, 100), class = "korvat_test_thin")
  h <- gpc_hierarchy(gpc_numeric("x", threshold = 2))
  expect_equal(gpc_counts(h, d)$levels$pairs, c(2, 1))
  registerS3method("as.double", "korvat_test_scaled", function(x, ...) unclass(x) * 10)
  d$x <- structure(c(5, 3, 100), class = "korvat_test_scaled")
  expect_error(gpc_counts(h, d), "has class korvat_test_scaled", class = "korvat_error_data")
})

test_that("predict() gives NA for a row with a missing covariate", {
  d <- make_cohort(40, seed = 4)
  df <- data.frame(d$data, d$X)
  df$grp <- factor(rep(c("u", "v"), 20))
  fit <- btd(~ age + grp, data = df, hierarchy = gpc_numeric("qol"), quiet = TRUE)
  nd <- df[1:4, ]
  full <- predict(fit, nd, type = "link")
  nd$age[2] <- NA
  nd$grp[3] <- NA
  eta <- predict(fit, nd, type = "link")
  expect_equal(eta[c(1, 4)], full[c(1, 4)])
  expect_true(all(is.na(eta[2:3])))
  p <- predict(fit, nd, df[5, ])
  expect_true(all(is.na(p[2:3, ])) && !anyNA(p[c(1, 4), ]))
  nd$age <- NA
  expect_true(all(is.na(predict(fit, nd, type = "link")[1:4])))
  expect_error(predict(fit, nd["grp"], type = "link"), class = "korvat_error_formula")
})

test_that("a factor covariate with as many levels as rows stops before the design is built", {
  n <- 3000
  df <- data.frame(x = rnorm(n), id = factor(seq_len(n)))
  old <- options(korvat.memory_limit = 2^26)
  on.exit(options(old))
  e <- tryCatch(btd(~ id, data = df, hierarchy = gpc_numeric("x"), quiet = TRUE),
                error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_identical(e$arg, "formula")
  expect_match(conditionMessage(e), "design matrix of 3000 rows and about 3,000 columns")
})
