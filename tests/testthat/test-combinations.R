# The table of combinations (korvat:::combination_table(), shown in ?korvat):
# every cell either equals the brute-force computation over the pairs of a
# small cohort (helper-brute-force.R) and does not change when the rows are
# shuffled, or stops with the classed error written below for it
# (expected_refusal()), which the package's table must name too. A cell the
# counting evaluator covers agrees between evaluation = "counting" and
# "pairs" (counting_way()), and a cell on a future plan gives the bits of the
# same cell in this process.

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
  # families of one subject of each group: clusters, or matched sets
  d$family <- rep(seq_len(n / 3), each = 3)
  # a status with competing events: some deaths of another cause
  d$status <- d$event * (1 + rbinom(n, 1, 0.4))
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
  competing <- cell$option == "km_competing"
  death <- list(kind = "tte", time = "time", event = if (competing) "status" else "event",
                thr = thr, incl = incl, km = cell$scoring == "km",
                efron = cell$option == "km_efron", competing = competing)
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
  death <- if (cell$option == "km_competing")
    gpc_tte("time", status = "status", threshold = thr, scoring = "km")
  else gpc_tte("time", "event", threshold = thr, inclusive = incl,
               scoring = if (cell$option == "km_efron") "km_efron" else cell$scoring)
  do.call(gpc_hierarchy, c(
    list(death),
    middle, list(gpc_numeric("score", threshold = 1, inclusive = incl))))
}
# The cells that must stop, and with which class, from what each function
# can compute: written here, not read from the package's table.
expected_refusal <- function(cell) {
  # "at least" has no Kaplan-Meier probabilities: the rule refuses
  if (cell$option == "inclusive" && cell$scoring == "km") return("korvat_error_km")
  # the censoring corrections weight pairs scored by Gehan's rule
  if (startsWith(cell$option, "correction") && cell$scoring == "km") return("korvat_error_km")
  if (cell$groups == "three") {
    # two-group analyses: the group argument refuses, and for a simulation
    # the check of what the generating function returned
    if (cell$fun %in% c("gpc_counts", "gpc_sensitivity")) return("korvat_error_group")
    if (cell$fun == "gpc_power") return("korvat_error_generate")
  }
  # Kaplan-Meier curves within a matched set of two subjects are no estimate
  if (startsWith(cell$option, "match ") && cell$scoring == "km") return("korvat_error_km")
  if (cell$fun %in% c("btd", "calibration", "btd_contrast")) {
    explicit <- cell$pairs == "explicit"
    strata <- cell$strata == "some"
    # the workers (of a cluster or of a future plan) scan block ranges of
    # all pairs of one cohort
    if (cell$where != "process" && (explicit || strata)) return("korvat_error_cluster")
    # fractional outcomes are fitted from per-subject totals of all pairs
    if (cell$scoring == "km" && explicit) return("korvat_error_km")
    if (strata && explicit) return("korvat_error_strata")
  }
  NA_character_
}

# Brute-force results shared by the cells that need the same computation.
bf_memo <- new.env()
memo <- function(key, expr) {
  if (is.null(bf_memo[[key]])) assign(key, expr, envir = bf_memo)
  bf_memo[[key]]
}
memo_key <- function(cell, ..., d) paste(c(cell$rules, cell$scoring, cell$strata, cell$pairs,
                                            cell$groups, cell$option, nrow(d), d$id[1], ...),
                                          collapse = "/")

# The cohort cut at a horizon as gpc_tte() and gpc_recurrent() cut it:
# times beyond it censored there, follow-up ended there, later events dropped.
cut_at <- function(d, hz) {
  late <- d$time > hz
  d$time[late] <- hz; d$event[late] <- 0
  late <- d$hosp_time > hz
  d$hosp_time[late] <- hz; d$hosp_event[late] <- 0
  d$fu <- pmin(d$fu, hz)
  d$hosp <- lapply(d$hosp, function(h) h[h <= hz])
  d
}
horizon <- 8

# The contrast of the last group level against the first at x = 0, from
# the coefficients and covariance of a btd() fit (intercept-free design of
# ~ grp + x, log(delta) last): net benefit, win ratio and win odds, with
# standard errors (on the log scale for the ratio and odds) by numerical
# gradients.
bf_contrast <- function(theta, V, groups) {
  q <- length(theta) - 1L
  at <- function(th) {
    f <- if (groups == "two") th[1] / 2 else th[2] / 2
    dl <- exp(th[q + 1])
    E <- exp(f); F <- exp(-f)
    c(nb = (E - F) / (E + F + dl), lwr = 2 * f, lwo = log((E + dl / 2) / (F + dl / 2)))
  }
  est <- at(theta)
  se <- vapply(1:3, function(k) {
    g <- num_grad(function(th) at(th)[k], theta)
    sqrt(drop(t(g) %*% V %*% g))
  }, numeric(1))
  list(estimate = c(est[[1]], exp(est[[2]]), exp(est[[3]])), se = se)
}

# Explicit pairs, as ids: every third pair of the cohort.
combo_pairs <- function(d) t(utils::combn(sort(d$id), 2L))[c(TRUE, FALSE, FALSE), ]
n_draws <- 19
# The option of a cell as arguments: "weights pairs" is list(weights = "pairs").
option_args <- function(cell) {
  if (!grepl(" ", cell$option)) return(list())
  kv <- strsplit(cell$option, " ", fixed = TRUE)[[1]]
  if (kv[1] == "evaluation") return(list(control = btd_control(evaluation = kv[2])))
  # "correction ipcw censoring": the weights from a Cox model of the censoring times on x
  if (length(kv) == 3L && kv[3] == "censoring") return(list(correction = kv[2], censoring = ~ x))
  stats::setNames(list(kv[2]), kv[1])
}

# Which way each part of a result says it took ("counting", "pairs", ...),
# named by part: the levels of win statistics (and their split of the
# undecided pairs), a fit's totals and covariance pass, a calibration's sums.
# NULL where the result says nothing (pair scores, power, sensitivity).
fit_evaluation <- function(fit)
  c(totals = fit$totals_evaluation, covariance = fit$covariance_evaluation)
parts_evaluation <- function(ev) {
  if (is.null(ev)) return(NULL)
  if (is.null(names(ev))) names(ev) <- rep("levels", length(ev))
  ev
}

# Runs one cell on `d` (one thread: the cohort is tiny); the result reduced to what the brute force computes,
# keyed by subject id where it is per subject, with the way each part of it
# was evaluated as its attribute "evaluation". `cl` is the cluster of the
# cluster cells; the future cells run on the current future plan.
run_cell <- function(cell, d, cl, evaluation = "auto") {
  h <- combo_hierarchy(cell)
  strata <- if (cell$strata == "some") "stratum"
  cluster <- switch(cell$where, cluster = cl, future = "future")
  pairs <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2)
  # the default of every evaluation (and of the trials and grid points)
  # (the cohorts are tiny: "auto" counts at any size here, so that the
  # covered cells compare counting with the pair scan)
  withr::local_options(korvat.evaluation = evaluation, korvat.counting_min_subjects = 0)
  opt <- option_args(cell)
  ran <- NULL
  set.seed(7)
  out <- switch(cell$fun,
    pair_scores = {
      ps <- pair_scores(h, d, pairs = pairs, group = "grp")
      key <- paste(d$id[ps$i], d$id[ps$j])
      o <- order(key)
      list(key = key[o], gehan = unname(as.matrix(ps[o, c("win", "loss", "tie")])),
           open = ps$uninformative[o],
           km = unname(as.matrix(ps[o, c("win_km", "loss_km", "tie_km")])))
    },
    gpc_sensitivity = {
      se <- withCallingHandlers(
        do.call(gpc_sensitivity, c(list(h, d, group = "grp", horizon = horizon,
                                        strata = strata, threads = 1), opt)),
        # the censoring models of a few subjects per group and stratum
        korvat_warning_censoring_model = function(w) invokeRestart("muffleWarning"))
      list(estimate = se$grid$estimate, se = se$grid$std.error)
    },
    gpc_power = {
      # every trial is the cohort itself: the power is whether its test rejects
      same <- function(n) d
      pw <- withCallingHandlers(
        do.call(gpc_power, c(list(h, same, n = sum(d$grp == "A"), group = "grp", n_sim = 2,
                                  seed = 1, strata = strata, cluster = cluster,
                                  progress = FALSE, threads = 1), opt)),
        korvat_warning_censoring_model = function(w) invokeRestart("muffleWarning"))
      list(estimate = pw$power$mean_estimate, reject = pw$power$power)
    },
    btd_contrast = {
      fit <- do.call(btd, c(list(~ grp + x, d, h, pairs = pairs, strata = strata,
                                 cluster = cluster, quiet = TRUE, threads = 1), opt))
      ran <- fit_evaluation(fit)
      last <- utils::tail(sort(unique(d$grp)), 1)
      ct <- btd_contrast(fit, data.frame(grp = last, x = 0), data.frame(grp = "A", x = 0))
      list(estimate = ct$estimate, se = if (cell$scoring == "gehan") ct$std.error)
    },
    influence = {
      w <- do.call(win_statistics, c(list(h, d, group = "grp", strata = strata,
                                          cluster = cluster, threads = 1, progress = FALSE), opt))
      ran <- parts_evaluation(w$evaluation)
      inf <- influence(w)
      key <- paste(inf$comparison, d$id[inf$row], inf$part)
      o <- order(key)
      list(key = key[o], terms = unname(as.matrix(inf[o, c("net_benefit", "log_win_ratio",
                                                           "log_win_odds")])))
    },
    gpc_counts = {
      g <- gpc_counts(h, d, group = "grp", strata = strata, cluster = cluster, threads = 1)
      ran <- parts_evaluation(g$evaluation)
      out <- list(levels = g$levels$pairs, by_group = unname(as.matrix(g$by_group[, -1])),
                  cross_sums = g$cross_sums[sort(d$id), ])
      if (cell$scoring == "gehan")
        out[c("uninformative", "censored_ties")] <- g[c("uninformative", "censored_ties")]
      out
    },
    win_statistics = {
      # on this small cohort a stratum of a corrected analysis can have every
      # informative pair won by one side: a standard error of 0, rightly warned of
      w <- withCallingHandlers(
        do.call(win_statistics, c(list(h, d, group = "grp", strata = strata,
                                       inference = cell$inference, n_perm = n_draws,
                                       n_boot = n_draws, progress = FALSE, cluster = cluster,
                                       threads = 1), opt)),
        korvat_warning_infinite_z = function(w)
          if (!is.null(opt$correction)) invokeRestart("muffleWarning"),
        # the censoring models of a few subjects per group and stratum
        korvat_warning_censoring_model = function(w) invokeRestart("muffleWarning"))
      ran <- parts_evaluation(w$evaluation)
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
      # eight clusters of a tiny cohort leave the tie parameter's robust
      # variance below 0, as the fit warns: the variances are compared instead
      fit <- withCallingHandlers(
        do.call(btd, c(list(~ grp + x, d, h, pairs = pairs, strata = strata,
                            cluster = cluster, quiet = TRUE, threads = 1), opt)),
        korvat_warning_sandwich = function(w) if (!is.null(opt$cluster_id))
          invokeRestart("muffleWarning"))
      ran <- fit_evaluation(fit)
      if (cell$fun == "btd" && !is.null(opt$cluster_id)) {
        list(coef = unname(coef(fit)), loglik = fit$loglik,
             var = if (cell$scoring == "gehan") unname(diag(vcov(fit))))
      } else if (cell$fun == "btd") {
        list(coef = unname(coef(fit)), loglik = fit$loglik,
             se = if (cell$scoring == "gehan") unname(sqrt(diag(vcov(fit)))))
      } else {
        cal <- calibration(fit)
        ran <- c(ran, calibration = cal$evaluation)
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
  structure(out, evaluation = ran)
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
  weights <- if (is.null(opt$weights)) "size" else opt$weights
  km_rules <- lapply(r, function(x) { if (x$kind == "tte") x$km <- TRUE; x })
  # the corrected statistics of every comparison, for the cells that ask for one
  corrected <- function(d, hz = NULL) bf_corrected(r, d, "grp", strata, weights, opt$correction,
                                                   hz, opt$censoring)
  switch(cell$fun,
    pair_scores = {
      g <- d$grp
      pr <- if (cell$pairs == "explicit") matrix(match(combo_pairs(d), d$id), ncol = 2) else {
        # every pair across groups, the subject of the later group first
        which(outer(g, g, ">"), arr.ind = TRUE)
      }
      # Kaplan-Meier curves of each group, for every time to event on its own time
      curves <- lapply(split(seq_len(nrow(d)), g), function(rows) bf_curves(km_rules, d, rows))
      out <- lapply(seq_len(nrow(pr)), function(k) {
        a <- pr[k, 1]; b <- pr[k, 2]
        gh <- bf_pair(r, d, a, b, vector("list", length(r)), vector("list", length(r)))
        km <- bf_pair(km_rules, d, a, b, curves[[g[a]]], curves[[g[b]]])
        list(gehan = c(sum(gh$win), sum(gh$loss), gh$tie), open = gh$open,
             km = c(sum(km$win), sum(km$loss), km$tie))
      })
      key <- paste(d$id[pr[, 1]], d$id[pr[, 2]])
      o <- order(key)
      list(key = key[o], gehan = do.call(rbind, lapply(out, `[[`, "gehan"))[o, , drop = FALSE],
           open = vapply(out, `[[`, NA, "open")[o],
           km = do.call(rbind, lapply(out, `[[`, "km"))[o, , drop = FALSE])
    },
    gpc_sensitivity = {
      ws <- memo(memo_key(cell, "horizon", d = d),
                 if (is.null(opt$correction))
                   bf_winstats(r, cut_at(d, horizon), "grp", strata, weights, km_curves = TRUE)
                 else corrected(cut_at(d, horizon), horizon))[[1]]
      list(estimate = unname(ws[c("nb", "wr", "wo")]), se = unname(ws[c("se_nb", "se_wr", "se_wo")]))
    },
    gpc_power = {
      ws <- memo(memo_key(cell, "winstats", d = d),
                 if (is.null(opt$correction)) bf_winstats(r, d, "grp", strata, weights, km_curves = TRUE)
                 else corrected(d))[[1]]
      list(estimate = ws[["nb"]], reject = as.numeric(2 * pnorm(-abs(ws[["nb"]] / ws[["se_nb"]])) < 0.05))
    },
    btd_contrast = {
      X <- stats::model.matrix(~ grp + x, d)[, -1, drop = FALSE]
      b <- memo(memo_key(cell, "btd", d = d), bf_btd(X, pairs_within()))
      ct <- bf_contrast(b$coef, b$vcov, cell$groups)
      list(estimate = ct$estimate, se = if (cell$scoring == "gehan") ct$se)
    },
    influence = {
      ws <- memo(memo_key(cell, "winstats", d = d),
                 bf_winstats(r, d, "grp", strata, weights, km_curves = TRUE))
      lv <- sort(unique(d$grp))
      parts <- lapply(seq_along(ws), function(k) {
        rows <- which(d$grp %in% lv[c(1, k + 1)])
        ends <- attr(ws[[k]], "end_rows")
        cmp <- sprintf("%s vs %s", lv[k + 1], lv[1])
        list(key = c(paste(cmp, d$id[rows], "projection"),
                     if (length(ends)) paste(cmp, d$id[ends], "curve end")),
             terms = attr(ws[[k]], "terms")[c(rows, nrow(d) + ends), , drop = FALSE])
      })
      key <- unlist(lapply(parts, `[[`, "key"))
      o <- order(key)
      list(key = key[o], terms = unname(do.call(rbind, lapply(parts, `[[`, "terms"))[o, , drop = FALSE]))
    },
    gpc_counts = {
      b <- bf_counts(r, d, "grp", strata)
      list(levels = b$levels, by_group = b$by_group, cross_sums = b$cross_sums[sort(d$id), ],
           uninformative = b$uninformative, censored_ties = b$censored_ties)
    },
    win_statistics = {
      if (!is.null(opt$match)) {
        ws <- bf_matched(r, d, "grp", opt$match)
        return(list(estimate = unlist(lapply(ws, `[`, c("nb", "wr", "wo")), use.names = FALSE),
                    se = unlist(lapply(ws, `[`, c("se_nb", "se_wr", "se_wo")), use.names = FALSE)))
      }
      # with Kaplan-Meier scoring the curves count as estimated unless km_se = "fixed"
      ws <- if (!is.null(opt$correction)) corrected(d) else
        bf_winstats(r, d, "grp", strata, if (is.null(opt$weights)) "size" else opt$weights,
                    km_curves = cell$inference != "bootstrap" && is.null(opt$km_se))
      # cluster-robust: each subject's influence terms added within its cluster
      # (the curves' ends, rows n + 1 .. 2 n, a part of their own)
      if (!is.null(opt$cluster_id))
        ws <- lapply(ws, function(w) {
          tm <- attr(w, "terms")
          own <- seq_len(nrow(d))
          se <- sqrt(colSums(rowsum(tm[own, , drop = FALSE], d[[opt$cluster_id]])^2) +
                       colSums(tm[-own, , drop = FALSE]^2))
          w[c("se_nb", "se_wr", "se_wo")] <- se[c("nb", "wr", "wo")]
          w
        })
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
        b <- bf_btd(X, p, if (!is.null(opt$cluster_id)) d[[opt$cluster_id]])
        if (!is.null(opt$cluster_id))
          return(list(coef = b$coef, loglik = b$loglik,
                      var = if (cell$scoring == "gehan") diag(b$vcov)))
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

# How the counting evaluator (see ?evaluation) takes a cell, written from
# what it covers: "counting" where evaluation = "counting" counts the cell;
# "auto" where it counts only a part, so that "counting" refuses and "auto"
# counts that part (a fit's totals with Kaplan-Meier scores, whose covariance
# pass takes the pairs); "refused" where it covers none of it (recurrent
# counts, shared follow-up windows, cumulative incidence curves, and
# Kaplan-Meier scores on workers, counted in this process only; the trials
# of gpc_power() run whole on the workers, which count them); NA where the
# cell has nothing counting could take (pair scores list every pair; a fit
# on the workers visits the pairs, as btd_control() says, and so does a fit
# on explicit pairs of covered rules).
counting_way <- function(cell) {
  fit <- cell$fun %in% c("btd", "btd_contrast", "calibration")
  remote <- cell$where != "process"
  if (cell$fun == "pair_scores" || (fit && remote)) return(NA_character_)
  if (cell$rules != "tte" || cell$option == "km_competing") return("refused")
  km <- cell$scoring == "km"
  if (fit) {
    if (cell$pairs == "explicit") return(NA_character_)
    return(if (km) "auto" else "counting")
  }
  if (km && remote && cell$fun != "gpc_power") return("refused")
  "counting"
}
# What each part of a counted result must say it took: the pair scan for the
# parts that take fractions of a pair one by one (with Kaplan-Meier scores:
# the split of the undecided pairs, a fit's covariance pass, a calibration's
# sums), counting for the rest (a fit's covariance pass counts per covariate
# row or takes range sums, whichever costs less).
counted_parts <- function(cell, ran) {
  if (is.null(ran)) return(list(got = NULL, want = NULL))
  km <- cell$scoring == "km"
  ran[ran == "range sums"] <- "counting"
  want <- ifelse(km & names(ran) %in% c("split", "covariance", "calibration"), "pairs",
                 "counting")
  list(got = ran, want = stats::setNames(want, names(ran)))
}
# How close counting and the pair scan agree: whole counts and fixed-point
# sums to the bit; the fractions of Kaplan-Meier scores and of inverse
# probability weights, and a fit's covariance pass and a calibration's
# expected sums (products of the fitted probabilities), summed in another
# grouping, to 1e-12.
evaluation_tolerance <- function(cell)
  if (cell$scoring == "km" || startsWith(cell$option, "correction ipcw") ||
      cell$fun %in% c("btd", "btd_contrast", "calibration")) 1e-12 else 0
plain <- function(x) {
  attr(x, "evaluation") <- NULL
  x
}
expect_agree <- function(a, b, cell, info) {
  tol <- evaluation_tolerance(cell)
  if (tol == 0) expect_identical(plain(a), plain(b), info = info)
  else expect_equal(plain(a), plain(b), tolerance = tol, info = info)
}

# The same cell in this process: the twin a cell on workers must equal.
in_process <- function(cell) {
  cell$where <- "process"
  cell
}

# Each cell equals the brute force, does not change with the order of the
# rows but where it must, or stops with the error the table names. The cluster
# cells run on the suite's cluster, and are left out where none can start; the
# future cells on a sequential plan. Every cell the counting evaluator covers
# is run with evaluation = "counting" and "pairs", which agree with each
# other and with the default, and say which way they took; a cell it does not
# cover must refuse "counting". A cell on workers gives the bits of its twin
# in this process with the pair scan, and with counting where the workers
# count; its row order is that of its twin, which is checked here.
check_cells <- function(cells) {
  cl <- if (any(cells$where == "cluster" & is.na(cells$refusal)))
    tryCatch(suite_cluster(), skip = function(e) NULL)
  has_future <- requireNamespace("future", quietly = TRUE)
  if (any(cells$where == "future") && has_future) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  set.seed(23)
  shuffle <- lapply(combo, function(d) d[sample(nrow(d)), ])
  reference <- list()
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    label <- paste(cell[1:9], collapse = " / ")
    if (cell$where == "cluster" && is.null(cl)) next
    if (cell$where == "future" && !has_future) next
    d <- combo[[cell$groups]]
    refusal <- expected_refusal(cell)
    # the table the help shows names the same refusal
    expect_identical(cell$refusal, refusal, info = label)
    if (!is.na(refusal)) {
      err <- tryCatch(run_cell(cell, d, cl), error = identity)
      expect_s3_class(err, refusal)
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
    way <- counting_way(cell)
    if (way %in% c("refused", "auto")) {
      err <- tryCatch(run_cell(cell, d, cl, "counting"), error = identity)
      expect_s3_class(err, "korvat_error_evaluation")
    }
    # where counting covers nothing, the default took the pair scan
    if (identical(way, "refused"))
      expect_true(all(attr(got, "evaluation") == "pairs"), info = label)
    counted <- NULL
    if (way %in% c("counting", "auto")) {
      counted <- run_cell(cell, d, cl, way)
      parts <- counted_parts(cell, attr(counted, "evaluation"))
      expect_identical(parts$got, parts$want, info = paste(label, "(counting)"))
      expect_agree(counted, got, cell, paste(label, "(counting)"))
      paired <- run_cell(cell, d, cl, "pairs")
      expect_true(all(attr(paired, "evaluation") == "pairs"), info = paste(label, "(pairs)"))
      expect_agree(paired, got, cell, paste(label, "(pairs)"))
    }
    if (cell$where == "future") {
      # the in-process bits, with the pair scan and where the workers count
      twin <- in_process(cell)
      expect_identical(run_cell(cell, d, cl, "pairs"), run_cell(twin, d, cl, "pairs"),
                       info = paste(label, "(pairs, in process)"))
      if (identical(way, "counting"))
        expect_identical(counted, run_cell(twin, d, cl, "counting"),
                         info = paste(label, "(counting, in process)"))
      next
    }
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

# The cells on a future plan of two worker processes give the in-process
# bits, with the pair scan and, where the workers count, with counting.
check_future_cells <- function(cells) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    label <- paste(cell[1:9], collapse = " / ")
    d <- combo[[cell$groups]]
    for (ev in c("pairs", if (identical(counting_way(cell), "counting")) "counting"))
      expect_identical(run_cell(cell, d, NULL, ev), run_cell(in_process(cell), d, NULL, ev),
                       info = paste(label, "(multisession,", ev, ")"))
  }
}

# Every refusal (they stop before any scan) and every seventh cell that runs
# in this process and on a cluster, and every seventh on a future plan, so
# that each function, rule, scoring and place is met in `make test`; the
# other cells take a few minutes, and run in `make test-all`, with the cells
# of a future plan also on two worker processes.
cells <- korvat:::combination_table()
on_future <- cells$where == "future"
position <- integer(nrow(cells))
position[!on_future] <- seq_len(sum(!on_future))
position[on_future] <- seq_len(sum(on_future))
sampled <- !is.na(cells$refusal) | position %% 7L == 1L

test_that("every refusal and a seventh of the table of combinations are right and row-order free", {
  check_cells(cells[sampled, ])
})

test_that("every other cell of the table of combinations is right and row-order free", {
  skip_unless_test_all("the other six sevenths of the table of combinations")
  check_cells(cells[!sampled, ])
})

test_that("the cells on a multisession future plan give the in-process bits", {
  skip_unless_test_all("the future cells on two worker processes")
  skip_if_not_installed("future")
  check_future_cells(cells[on_future & is.na(cells$refusal), ])
})
