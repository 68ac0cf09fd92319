# The table of combinations (korvat:::combination_table(), shown in ?korvat):
# every cell either equals the brute-force computation over the pairs of a
# small cohort (helper-brute-force.R) and does not change when the rows are
# shuffled, or stops with the classed error the table names.

skip_if_not_installed("survival")

combo <- local({
  set.seed(19)
  n <- 24
  d <- data.frame(id = sprintf("s%02d", 1:n), grp = rep(c("A", "B", "C"), 8),
                  stratum = rep(c("s1", "s2"), each = 12),
                  # distinct times on a 0.1 grid: no difference equals the 0.25 threshold
                  time = sample(seq(0.5, 12, by = 0.1), n), event = rbinom(n, 1, 0.6),
                  score = sample(0:4, n, TRUE), x = round(rnorm(n), 1),
                  stringsAsFactors = FALSE)
  rownames(d) <- d$id
  list(three = d, two = d[d$grp != "C", ])
})

combo_rules <- function(scoring) {
  list(list(kind = "tte", time = "time", event = "event", thr = 0.25, km = scoring == "km"),
       list(kind = "num", column = "score", thr = 1))
}
combo_hierarchy <- function(scoring) {
  gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25, scoring = scoring),
                gpc_numeric("score", threshold = 1))
}
# Explicit pairs, as ids: every third pair of the cohort.
combo_pairs <- function(d) t(utils::combn(sort(d$id), 2L))[c(TRUE, FALSE, FALSE), ]
n_draws <- 19

# Runs one cell on `d` (one thread: the cohort is tiny); the result reduced to what the brute force computes,
# keyed by subject id where it is per subject.
run_cell <- function(cell, d, cl) {
  h <- combo_hierarchy(cell$scoring)
  strata <- if (cell$strata == "some") "stratum"
  cluster <- if (cell$where == "cluster") cl
  pairs <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2)
  set.seed(7)
  switch(cell$fun,
    gpc_counts = {
      g <- gpc_counts(h, d, group = "grp", strata = strata, cluster = cluster, threads = 1)
      list(levels = g$levels$pairs, by_group = unname(as.matrix(g$by_group[, -1])),
           cross_sums = g$cross_sums[sort(d$id), ])
    },
    win_statistics = {
      w <- win_statistics(h, d, group = "grp", strata = strata, inference = cell$inference,
                          n_perm = n_draws, n_boot = n_draws, progress = FALSE, cluster = cluster,
                          threads = 1)
      e <- w$estimates
      out <- list(estimate = e$estimate)
      if (cell$scoring == "gehan" && cell$inference != "bootstrap") out$se <- e$std.error
      if (cell$inference == "permutation") out$p <- e$p.value[e$statistic == "net benefit"]
      if (cell$inference == "bootstrap") out$ci <- c(e$lower, e$upper)
      out
    },
    btd = ,
    calibration = {
      fit <- btd(~ grp + x, d, h, pairs = pairs, strata = strata, cluster = cluster, quiet = TRUE,
                 threads = 1)
      if (cell$fun == "btd") {
        list(coef = unname(coef(fit)), loglik = fit$loglik,
             se = if (cell$scoring == "gehan") unname(sqrt(diag(vcov(fit)))))
      } else {
        cal <- calibration(fit)
        b <- cal$bins
        out <- list(by_level = unname(as.matrix(cal$by_level[, -1])),
                    totals = calibration_totals(b))
        # Bins over f from -dmax see each pair from its first row, so they
        # follow the rows' order; bins of |f| see it from the favoured subject
        # and are compared in full.
        if (min(b$f_low) >= 0)
          out$bins <- unname(as.matrix(b[, c("pairs", "observed_win", "observed_tie",
                                             "observed_loss", "expected_win", "expected_tie",
                                             "expected_loss")]))
        out
      }
    })
}

# The same from the brute force. The random draws of permutation and
# bootstrap follow the rows' order, so they are computed on `d` as given.
brute_cell <- function(cell, d) {
  r <- combo_rules(cell$scoring)
  strata <- if (cell$strata == "some") "stratum"
  pairs_within <- function() {
    if (cell$pairs == "explicit") {
      pr <- matrix(match(combo_pairs(d), d$id), ncol = 2)
      return(bf_pairs_within(r, d, seq_len(nrow(d)), pr))
    }
    cells <- if (is.null(strata)) list(seq_len(nrow(d))) else split(seq_len(nrow(d)), d$stratum)
    parts <- lapply(cells, function(rows) bf_pairs_within(r, d, rows))
    list(i = unlist(lapply(parts, `[[`, "i")), j = unlist(lapply(parts, `[[`, "j")),
         win = do.call(rbind, lapply(parts, `[[`, "win")),
         loss = do.call(rbind, lapply(parts, `[[`, "loss")),
         tie = unlist(lapply(parts, `[[`, "tie")))
  }
  set.seed(7)
  switch(cell$fun,
    gpc_counts = {
      b <- bf_counts(r, d, "grp", strata)
      list(levels = b$levels, by_group = b$by_group, cross_sums = b$cross_sums[sort(d$id), ])
    },
    win_statistics = {
      ws <- bf_winstats(r, d, "grp", strata)
      out <- list(estimate = unlist(lapply(ws, `[`, c("nb", "wr", "wo")), use.names = FALSE))
      if (cell$scoring == "gehan" && cell$inference != "bootstrap")
        out$se <- unlist(lapply(ws, `[`, c("se_nb", "se_wr", "se_wo")), use.names = FALSE)
      if (cell$inference == "permutation")
        out$p <- unlist(bf_permutation(r, d, "grp", strata, n_draws))
      if (cell$inference == "bootstrap") {
        ci <- bf_bootstrap(r, d, "grp", strata, n_draws)
        out$ci <- c(unlist(lapply(ci, function(m) m[1, ])), unlist(lapply(ci, function(m) m[2, ])))
      }
      out
    },
    btd = ,
    calibration = {
      X <- stats::model.matrix(~ grp + x, d)[, -1, drop = FALSE]
      p <- pairs_within()
      b <- bf_btd(X, p)
      if (cell$fun == "btd") {
        list(coef = b$coef, loglik = b$loglik, se = if (cell$scoring == "gehan") b$se)
      } else {
        # The bins hinge on the fitted linear predictors: a pair at a bin edge
        # moves with the last digits of the estimates, which the btd cells
        # check against optim; so the pairs are binned at the fit's estimates.
        pr <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2)
        est <- coef(btd(~ grp + x, d, combo_hierarchy(cell$scoring), pairs = pr, strata = strata,
                        quiet = TRUE, threads = 1))
        cal <- bf_calibration(p, drop(X %*% est[seq_len(ncol(X))]), est[[ncol(X) + 1]])
        list(by_level = cal$by_level, totals = unname(cal$totals), bins = cal$bins)
      }
    })
}

random_inference <- function(cell) cell$inference != "normal"

# What the calibration bins add up to, however a pair is oriented.
calibration_totals <- function(b) {
  tot <- function(v) sum(b$pairs * v, na.rm = TRUE)
  c(sum(b$pairs), tot(b$observed_tie), tot(b$expected_tie), tot(b$observed_win + b$observed_loss))
}

test_that("every cell of the table of combinations is right, row-order free, or refused", {
  cells <- korvat:::combination_table()
  cl <- if (any(cells$where == "cluster" & is.na(cells$refusal)))
    tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  if (!is.null(cl)) {
    withr::defer(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())
  }
  set.seed(23)
  shuffle <- lapply(combo, function(d) d[sample(nrow(d)), ])
  reference <- list()
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    label <- paste(cell[1:7], collapse = " / ")
    if (cell$where == "cluster" && is.null(cl)) next
    d <- combo[[cell$groups]]
    if (!is.na(cell$refusal)) {
      err <- tryCatch(run_cell(cell, d, cl), error = identity)
      expect_s3_class(err, cell$refusal)
      expect_s3_class(err, "korvat_error")
      if (cell$refusal == "korvat_error_combination")
        expect_match(conditionMessage(err), cell$fun, fixed = TRUE, info = label)
      next
    }
    # the brute force does not depend on where the cell runs
    key <- paste(cell[c("fun", "scoring", "strata", "pairs", "groups", "inference")], collapse = "/")
    if (is.null(reference[[key]])) reference[[key]] <- brute_cell(cell, d)
    got <- run_cell(cell, d, cl)
    expected <- reference[[key]]
    expect_equal(got, expected[names(got)], tolerance = 1e-6, ignore_attr = TRUE, info = label)
    shuffled <- run_cell(cell, shuffle[[cell$groups]], cl)
    if (random_inference(cell)) {
      # the draws follow the rows' order: the shuffled call matches the brute
      # force on the shuffled rows, and its estimates those of the original
      expect_equal(shuffled, brute_cell(cell, shuffle[[cell$groups]])[names(shuffled)],
                   tolerance = 1e-6, ignore_attr = TRUE, info = paste(label, "(shuffled)"))
      expect_equal(shuffled$estimate, got$estimate, tolerance = 1e-12, info = label)
    } else {
      expect_equal(shuffled, got, tolerance = 1e-8, ignore_attr = TRUE,
                   info = paste(label, "(shuffled)"))
    }
  }
})
