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
  # Follow-up ends at death or censoring, unknown for one subject; up to
  # three hospitalisations on the same 0.1 grid, so that some fall exactly at
  # another subject's follow-up end, and the first of them as a time to event
  # censored at the follow-up end.
  d$fu <- d$time
  d$fu[5] <- NA
  d$hosp <- lapply(seq_len(n), function(i) {
    k <- sample(0:3, 1)
    sort(round(stats::runif(k, 0, d$time[i]), 1))
  })
  first <- vapply(d$hosp, function(h) if (length(h)) h[1] else NA_real_, 0)
  d$hosp_event <- as.numeric(!is.na(first))
  d$hosp_time <- ifelse(is.na(first), d$time, first)
  rownames(d) <- d$id
  list(three = d, two = d[d$grp != "C", ])
})

# The hierarchies of the table: a time to death then a score ("tte"), with
# the recurrent hospitalisations over the pair's shared follow-up between
# them ("recurrent"), or the time to the first one over that window
# ("shared"). The death rule is scored as the cell says. With `inclusive`,
# every rule that takes it decides a difference equal to its threshold, and
# the time rules use 0.3, which differences on the 0.1 grid reach only up to
# rounding.
combo_rules <- function(cell) {
  incl <- cell$option == "inclusive"
  thr <- if (incl) 0.3 else 0.25
  death <- list(kind = "tte", time = "time", event = "event", thr = thr, incl = incl,
                km = cell$scoring == "km")
  score <- list(kind = "num", column = "score", thr = 1, incl = incl)
  middle <- switch(cell$rules, tte = list(),
    recurrent = list(list(kind = "rec", events = "hosp", fu = "fu", thr = 0)),
    shared = list(list(kind = "shared", time = "hosp_time", event = "hosp_event", fu = "fu",
                       thr = if (incl) thr else 0, incl = incl)))
  c(list(death), middle, list(score))
}
combo_hierarchy <- function(cell) {
  incl <- cell$option == "inclusive"
  thr <- if (incl) 0.3 else 0.25
  middle <- switch(cell$rules, tte = list(),
    recurrent = list(gpc_recurrent("hosp", "fu")),
    shared = list(gpc_tte("hosp_time", "hosp_event", threshold = if (incl) thr else 0,
                          window = "shared", followup = "fu", inclusive = incl)))
  do.call(gpc_hierarchy, c(
    list(gpc_tte("time", "event", threshold = thr, scoring = cell$scoring, inclusive = incl)),
    middle, list(gpc_numeric("score", threshold = 1, inclusive = incl))))
}
# Explicit pairs, as ids: every third pair of the cohort.
combo_pairs <- function(d) t(utils::combn(sort(d$id), 2L))[c(TRUE, FALSE, FALSE), ]
n_draws <- 19
# The option of a cell as arguments: "weights pairs" is list(weights = "pairs").
option_args <- function(cell) {
  if (!grepl(" ", cell$option)) return(list())
  kv <- strsplit(cell$option, " ", fixed = TRUE)[[1]]
  if (kv[1] == "evaluation") return(list(control = btd_control(evaluation = kv[2])))
  stats::setNames(list(kv[2]), kv[1])
}

# Runs one cell on `d` (one thread: the cohort is tiny); the result reduced to what the brute force computes,
# keyed by subject id where it is per subject.
run_cell <- function(cell, d, cl) {
  h <- combo_hierarchy(cell)
  strata <- if (cell$strata == "some") "stratum"
  cluster <- if (cell$where == "cluster") cl
  pairs <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2)
  opt <- option_args(cell)
  set.seed(7)
  switch(cell$fun,
    gpc_counts = {
      g <- gpc_counts(h, d, group = "grp", strata = strata, cluster = cluster, threads = 1)
      out <- list(levels = g$levels$pairs, by_group = unname(as.matrix(g$by_group[, -1])),
                  cross_sums = g$cross_sums[sort(d$id), ])
      if (cell$scoring == "gehan")
        out[c("uninformative", "censored_ties")] <- g[c("uninformative", "censored_ties")]
      out
    },
    win_statistics = {
      w <- do.call(win_statistics, c(list(h, d, group = "grp", strata = strata,
                                          inference = cell$inference, n_perm = n_draws,
                                          n_boot = n_draws, progress = FALSE, cluster = cluster,
                                          threads = 1), opt))
      e <- w$estimates
      out <- list(estimate = e$estimate)
      if (cell$inference != "bootstrap") out$se <- e$std.error
      if (cell$inference == "permutation") out$p <- e$p.value[e$statistic == "net benefit"]
      if (cell$inference == "bootstrap") out$ci <- c(e$lower, e$upper)
      if (!is.null(opt$adjust)) {
        # the max-z values are Monte Carlo estimates: compared to their error
        mc <- if (opt$adjust == "max-z") "mc_" else ""
        out[[paste0(mc, "p_adjusted")]] <- e$p.adjusted
        out[[paste0(mc, "simultaneous")]] <- c(e$lower.simultaneous, e$upper.simultaneous)
      }
      out
    },
    btd = ,
    calibration = {
      fit <- do.call(btd, c(list(~ grp + x, d, h, pairs = pairs, strata = strata,
                                 cluster = cluster, quiet = TRUE, threads = 1), opt))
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
  r <- combo_rules(cell)
  opt <- option_args(cell)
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
      list(levels = b$levels, by_group = b$by_group, cross_sums = b$cross_sums[sort(d$id), ],
           uninformative = b$uninformative, censored_ties = b$censored_ties)
    },
    win_statistics = {
      # with Kaplan-Meier scoring the curves count as estimated unless km_se = "fixed"
      ws <- bf_winstats(r, d, "grp", strata, if (is.null(opt$weights)) "size" else opt$weights,
                        km_curves = cell$inference != "bootstrap" && is.null(opt$km_se))
      out <- list(estimate = unlist(lapply(ws, `[`, c("nb", "wr", "wo")), use.names = FALSE))
      if (cell$inference != "bootstrap")
        out$se <- unlist(lapply(ws, `[`, c("se_nb", "se_wr", "se_wo")), use.names = FALSE)
      if (!is.null(opt$adjust)) {
        adj <- bf_adjust(ws, opt$adjust)
        mc <- if (opt$adjust == "max-z") "mc_" else ""
        out[[paste0(mc, "p_adjusted")]] <- adj$p
        out[[paste0(mc, "simultaneous")]] <- adj$simultaneous
      }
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
      if (cell$fun == "btd") {
        b <- bf_btd(X, p)
        list(coef = b$coef, loglik = b$loglik, se = if (cell$scoring == "gehan") b$se)
      } else {
        # The bins hinge on the fitted linear predictors: a pair at a bin edge
        # moves with the last digits of the estimates, which the btd cells
        # check against optim; so the pairs are binned at the fit's estimates.
        pr <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2)
        est <- coef(do.call(btd, c(list(~ grp + x, d, combo_hierarchy(cell), pairs = pr,
                                        strata = strata, quiet = TRUE, threads = 1), opt)))
        cal <- bf_calibration(p, drop(X %*% est[seq_len(ncol(X))]), est[[ncol(X) + 1]])
        list(by_level = cal$by_level, totals = unname(cal$totals), bins = cal$bins)
      }
    })
}

# Cells whose shuffled call is checked against the brute force on the
# shuffled rows: random draws follow the rows' order, and calibration bins
# hinge on the last digits of the estimates, which the rows' order moves (on
# the fixture's 0.1 grid many pairs' |f| lie exactly on a bin edge).
order_bound <- function(cell) cell$inference != "normal" || cell$fun == "calibration"

# What the calibration bins add up to, however a pair is oriented.
calibration_totals <- function(b) {
  tot <- function(v) sum(b$pairs * v, na.rm = TRUE)
  c(sum(b$pairs), tot(b$observed_tie), tot(b$expected_tie), tot(b$observed_win + b$observed_loss))
}

# Each cell equals the brute force, does not change with the order of the
# rows but where it must, or stops with the error the table names. The cluster
# cells run on the suite's cluster, and are left out where none can start.
check_cells <- function(cells) {
  cl <- if (any(cells$where == "cluster" & is.na(cells$refusal)))
    tryCatch(suite_cluster(), skip = function(e) NULL)
  set.seed(23)
  shuffle <- lapply(combo, function(d) d[sample(nrow(d)), ])
  reference <- list()
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    label <- paste(cell[1:9], collapse = " / ")
    if (cell$where == "cluster" && is.null(cl)) next
    d <- combo[[cell$groups]]
    if (!is.na(cell$refusal)) {
      err <- tryCatch(run_cell(cell, d, cl), error = identity)
      expect_s3_class(err, cell$refusal)
      expect_s3_class(err, "korvat_error")
      next
    }
    # the brute force does not depend on where the cell runs
    key <- paste(cell[setdiff(names(cell), c("where", "refusal"))], collapse = "/")
    if (is.null(reference[[key]])) reference[[key]] <- brute_cell(cell, d)
    got <- run_cell(cell, d, cl)
    expected <- reference[[key]]
    exact <- !startsWith(names(got), "mc_")
    expect_equal(got[exact], expected[names(got)[exact]], tolerance = 1e-6, ignore_attr = TRUE,
                 info = label)
    # Monte Carlo values: 1e5 draws give p values within 0.002 and critical
    # values within 0.01
    if (any(!exact))
      expect_equal(got[!exact], expected[names(got)[!exact]], tolerance = 0.01,
                   ignore_attr = TRUE, info = label)
    shuffled <- run_cell(cell, shuffle[[cell$groups]], cl)
    if (order_bound(cell)) {
      # the shuffled call matches the brute force on the shuffled rows, and
      # what does not hinge on the order (the estimates; the calibration by
      # level and its totals) the original call
      expect_equal(shuffled, brute_cell(cell, shuffle[[cell$groups]])[names(shuffled)],
                   tolerance = 1e-6, ignore_attr = TRUE, info = paste(label, "(shuffled)"))
      free <- intersect(names(got), c("estimate", "by_level", "totals"))
      expect_equal(shuffled[free], got[free], info = label,
                   tolerance = if (cell$fun == "calibration") 1e-8 else 1e-12)
    } else {
      expect_equal(shuffled, got, tolerance = 1e-8, ignore_attr = TRUE,
                   info = paste(label, "(shuffled)"))
    }
  }

}

# Every refusal (they stop before any scan) and every seventh cell that runs,
# so that each function, rule, scoring and place is met in `make test`; the
# other cells take a minute and more, and run in `make test-all`.
cells <- korvat:::combination_table()
sampled <- !is.na(cells$refusal) | seq_len(nrow(cells)) %% 7L == 1L

test_that("every refusal and a seventh of the table of combinations are right and row-order free", {
  check_cells(cells[sampled, ])
})

test_that("every other cell of the table of combinations is right and row-order free", {
  skip_unless_test_all("the other six sevenths of the table of combinations")
  check_cells(cells[!sampled, ])
})
