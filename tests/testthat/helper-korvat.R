# Direct access to the registered routines, and small independent R versions
# of what they compute, for comparison.

kv <- function(routine, ...) {
  f <- folded_routines[[routine]]
  if (is.null(f)) return(.Call(paste0("_korvat_", routine), ..., PACKAGE = "korvat"))
  args <- list(...)
  takes <- if (is.null(f$args)) 1L else length(f$args)
  if (length(args) != takes)
    stop(sprintf("%s takes %d arguments, not %d", routine, takes, length(args)))
  .Call(paste0("_korvat_", f$to), fold_args(f, args), PACKAGE = "korvat")
}

# The named list a folded routine's inputs give its successor; the Gehan twin
# scored every rule by Gehan's rule whatever its Kaplan-Meier flag, which the
# successor does for rules without the flag.
# A routine that took one named list (`args` NULL) gives its successor that
# list.
fold_args <- function(f, args) {
  a <- if (is.null(f$args)) as.list(args[[1]]) else stats::setNames(args, f$args)
  a <- c(a, if (is.function(f$extra)) f$extra(a) else f$extra)
  if (isTRUE(f$gehan)) a$rules <- lapply(a$rules, function(r) r[names(r) != "km"])
  a
}

# The twins and range forms of a sum became one routine of a named argument
# list (a whole run is the full range, Kaplan-Meier scoring a non-empty curve,
# a range's per-block records `records = TRUE`); calls written against them
# reach that routine with the same inputs. tools/bit-identity.R replays the
# earlier build's calls through the same table.
folded_routines <- local({
  fold <- function(to, args, extra = list(), gehan = FALSE)
    list(to = to, args = args, extra = extra, gehan = gehan)
  range <- c("blocks", "block_from", "block_to", "threads")
  list(
    cpp_outcome_totals = fold("cpp_totals", c("rules", "data", "blocks", "threads"), gehan = TRUE),
    cpp_compact_totals = fold("cpp_totals", c("codes", "n", "blocks", "threads")),
    cpp_km_totals = fold("cpp_totals", c("rules", "data", "curve", "blocks", "threads")),
    cpp_range_totals = fold("cpp_totals", c("rules", "data", "curve", range), list(records = TRUE)),
    cpp_km_counts = fold("cpp_counts", c("rules", "data", "curve", "blocks", "threads")),
    cpp_range_counts = fold("cpp_counts", c("rules", "data", "curve", range), list(records = TRUE)),
    cpp_km_cross = fold("cpp_cross", c("rules", "data", "group", "curve", "blocks", "threads")),
    cpp_range_cross = fold("cpp_cross", c("rules", "data", "group", "curve", range),
                           list(records = TRUE)),
    cpp_cross_levels = fold("cpp_levels", c("rules", "data", "bounds", "weight", "curve", "blocks",
                                            "threads")),
    cpp_range_cross_levels = fold("cpp_levels", c("rules", "data", "bounds", "weight", "curve",
                                                  range)),
    cpp_km_cross_influence = fold("cpp_influence", c("rules", "data", "group", "curve", "blocks",
                                                     "threads")),
    cpp_km_score_influence = fold("cpp_influence", c("rules", "data", "X", "use_delta", "blocks",
                                                     "threads")),
    cpp_totals_blocks = fold("cpp_totals_model",
                             c("X", "m", "stratum_end", "beta", "log_delta", "use_delta",
                               "need_info", range), list(step = "likelihood", records = TRUE)),
    cpp_totals_merge = fold("cpp_totals_model",
                            c("parts", "X", "m", "stratum_end", "w", "T", "beta", "log_delta",
                              "use_delta", "need_info"), list(step = "likelihood")),
    cpp_totals_evaluate = fold("cpp_totals_model",
                               c("X", "m", "stratum_end", "w", "T", "beta", "log_delta",
                                 "use_delta", "need_info", "evaluation", "blocks", "threads"),
                               list(step = "likelihood")),
    cpp_totals_scores = fold("cpp_totals_model",
                             c("X", "m", "stratum_end", "group", "rules", "data", "codes", "beta",
                               "log_delta", "use_delta", range),
                             list(step = "score_sums", records = TRUE)),
    cpp_totals_score_merge = fold("cpp_totals_model",
                                  c("X", "m", "stratum_end", "group", "use_delta", "parts"),
                                  list(step = "score_sums")),
    cpp_calib_oriented = fold("cpp_calibration", c("rules", "data", "eta", "delta", "nbins", "dmax",
                                                   "stratum_end", "i", "j", "blocks", "threads")),
    cpp_cross_split = fold("cpp_split", c("rules", "data", "n_ref", "unknown", "applies", "tte",
                                          "threads"), list(blocks = 64L), gehan = TRUE),
    # the Kaplan-Meier twin's curves: the reference group's rows, then the others
    cpp_km_cross_split = fold("cpp_split", c("rules", "data", "n_ref", "unknown", "applies", "tte",
                                             "blocks", "threads"),
                              function(a) {
                                n <- NROW(a$data)
                                r <- a$n_ref
                                ok <- is.numeric(r) && length(r) == 1L && !is.na(r) && r >= 0 &&
                                  r <= n
                                list(curve = if (ok) rep(0:1, c(r, n - r)) else -1L)
                              }),
    # the counting evaluator's sums: one routine, the sum named
    cpp_count_covers = fold("cpp_count", "rules", list(sum = "covers")),
    cpp_count_cross_levels = fold("cpp_count", c("rules", "data", "side", "stratum", "weight"),
                                  list(sum = "cross_levels")),
    cpp_count_all_pairs = fold("cpp_count", c("rules", "data", "stratum"), list(sum = "all_pairs")),
    cpp_km_count_cross_influence = fold("cpp_count", c("rules", "data", "side"),
                                        list(sum = "km_cross_influence")),
    cpp_count_against = fold("cpp_count", c("rules", "data", "rows", "members"),
                             list(sum = "against")),
    cpp_count_channels = fold("cpp_count", c("rules", "data", "rows", "W"), list(sum = "channels")),
    # the housekeeping of threads and waves: one routine, the task named
    cpp_release_threads = fold("cpp_housekeeping", character(), list(task = "release_threads")),
    cpp_idle_processors = fold("cpp_housekeeping", character(), list(task = "idle_processors")),
    cpp_check_interrupt = fold("cpp_housekeeping", character(), list(task = "check_interrupt")),
    cpp_wave_log = fold("cpp_housekeeping", "reset", list(task = "wave_log")),
    cpp_set_wave_seconds = fold("cpp_housekeeping", "seconds", list(task = "wave_seconds")),
    cpp_outcome_kernel = fold("cpp_housekeeping", "which", list(task = "outcome_kernel")),
    cpp_totals_kernel = fold("cpp_housekeeping", character(), list(task = "totals_kernel")),
    cpp_row_blocks = fold("cpp_housekeeping", c("n", "blocks"), list(task = "row_blocks")),
    # what the curves give one by one: one routine, `what` named
    cpp_km_score = fold("cpp_curves", c("rules", "data", "curve", "i", "j"),
                        list(what = "pair_scores")),
    cpp_cif_curves = fold("cpp_curves", c("rules", "data", "curve", "level"), list(what = "cif")),
    # the totals engine's design, fit and covariance: one routine, the step named
    cpp_totals_design = fold("cpp_totals_model", c("X", "strata", "collapse"),
                             list(step = "design")),
    cpp_totals_fit = fold("cpp_totals_model",
                          c("X", "m", "stratum_end", "w", "T", "use_delta", "beta_start",
                            "log_delta_start", "max_iter", "tol", "lambda_start", "verbose",
                            "blocks", "threads", "evaluator", "evaluation"), list(step = "fit")),
    cpp_totals_vcov = fold("cpp_totals_model", c("U", "C", "info", "m_pairs", "n"),
                           list(step = "vcov")),
    # routines of one named list that became steps of another: the same list,
    # the step named
    cpp_totals_likelihood = fold("cpp_totals_model", NULL, list(step = "likelihood")),
    cpp_totals_score_sums = fold("cpp_totals_model", NULL, list(step = "score_sums")))
})

rule <- function(type = 1L, col = 0L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1,
                 thr = 0, ctie = NULL, incl = NULL) {
  r <- list(type = as.integer(type), col = as.integer(col), col2 = as.integer(col2),
            elig = as.integer(elig), na_rule = as.integer(na_rule), sign = sign, thr = thr)
  if (!is.null(ctie)) r$ctie <- as.integer(ctie)
  if (!is.null(incl)) r$incl <- as.integer(incl)
  r
}

# Threshold tests of a rule with a positive threshold: a difference within
# 2 eps (|x_a| + |x_b|) of the threshold equals it; "inclusive" rules decide
# on equality. With threshold 0, negative or NaN, the plain strict test.
r_tolerance <- function(xa, xb, scale) min(abs(xa) + abs(xb), .Machine$double.xmax) * scale
r_exceeds <- function(r, d, tol) {
  if (!isTRUE(r$thr > 0)) return(isTRUE(d > r$thr))
  if (isTRUE(r$incl != 0)) return(isTRUE(d > 0 && d >= r$thr - tol))
  isTRUE(d > r$thr + tol)
}
# A censored subject, at tc, against an event at te: known to do better.
r_censored_decides <- function(r, tc, te, tol, ctie) {
  if (isTRUE(r$thr > 0)) return(tc - te > 0 && tc - te >= r$thr - tol)
  isTRUE(tc - te > r$thr) || (ctie != 0 && isTRUE(r$thr == 0) && tc == te)
}

# One rule on rows a, b (1-based) of data: list(out, flag).
r_compare <- function(r, data, a, b) {
  ctie <- if (is.null(r$ctie)) 0L else r$ctie
  if (r$elig >= 0) {
    ea <- data[a, r$elig + 1]; eb <- data[b, r$elig + 1]
    if (is.na(ea) || is.na(eb) || ea == 0 || eb == 0) return(list(out = 0L, flag = 0L))
  }
  xa <- data[a, r$col + 1]; xb <- data[b, r$col + 1]
  if (r$type == 1L) {
    if (is.na(xa) && is.na(xb)) return(list(out = 0L, flag = 0L))
    if (is.na(xa) || is.na(xb)) {
      out <- if (r$na_rule == 0L) 0L else if (r$na_rule == 1L) (if (is.na(xa)) 1L else -1L)
             else (if (is.na(xa)) -1L else 1L)
      return(list(out = out, flag = 0L))
    }
    d <- (xa - xb) * r$sign
    tol <- if (isTRUE(r$thr > 0)) r_tolerance(xa, xb, 2 * .Machine$double.eps * abs(r$sign)) else 0
    out <- if (r_exceeds(r, d, tol)) 1L else if (r_exceeds(r, -d, tol)) -1L else 0L
    return(list(out = out, flag = 0L))
  }
  if (is.na(xa) || is.na(xb)) return(list(out = 0L, flag = 0L))
  dir <- if (isTRUE(r$sign > 0)) 1L else -1L
  ev_a <- isTRUE(data[a, r$col2 + 1] > 0.5); ev_b <- isTRUE(data[b, r$col2 + 1] > 0.5)
  tol <- if (isTRUE(r$thr > 0)) r_tolerance(xa, xb, 2 * .Machine$double.eps) else 0
  if (ev_a && ev_b) {
    if (xa == xb) return(list(out = 0L, flag = 0L))
    if (r_exceeds(r, xa - xb, tol)) return(list(out = dir, flag = 0L))
    if (r_exceeds(r, xb - xa, tol)) return(list(out = -dir, flag = 0L))
    return(list(out = 0L, flag = 0L))
  }
  if (!ev_a && ev_b) {
    if (r_censored_decides(r, xa, xb, tol, ctie)) return(list(out = dir, flag = 0L))
    return(list(out = 0L, flag = 1L))
  }
  if (ev_a && !ev_b) {
    if (r_censored_decides(r, xb, xa, tol, ctie)) return(list(out = -dir, flag = 0L))
    return(list(out = 0L, flag = 1L))
  }
  list(out = 0L, flag = 1L)
}

# Whole hierarchy on one pair: W, level (1-based, 0 for a tie), uninf.
r_decide <- function(h, data, a, b) {
  flag <- 0L
  for (k in seq_along(h)) {
    res <- r_compare(h[[k]], data, a, b)
    flag <- max(flag, res$flag)
    if (res$out != 0L) return(c(W = res$out, level = k, uninf = flag))
  }
  c(W = 0L, level = 0L, uninf = flag)
}

# Bradley-Terry-Davidson log-likelihood written directly from the probabilities.
r_loglik <- function(theta, X, i, j, W, use_delta) {
  p <- ncol(X)
  beta <- theta[seq_len(p)]
  delta <- if (use_delta) exp(theta[p + 1]) else 0
  eta <- drop(X %*% beta)
  f <- (eta[i] - eta[j]) / 2
  s <- exp(f) + exp(-f) + delta
  ll <- ifelse(W == 1, f - log(s), ifelse(W == -1, -f - log(s),
               if (use_delta) log(delta) - log(s) else -log(s)))
  sum(ll)
}

num_grad <- function(fn, x, h = 1e-5) {
  vapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, h)
    (fn(x + e) - fn(x - e)) / (2 * h)
  }, numeric(1))
}

num_hessian <- function(fn, x, h = 1e-4) {
  q <- length(x)
  H <- matrix(0, q, q)
  for (k in seq_len(q)) {
    e <- replace(numeric(q), k, h)
    H[, k] <- (num_grad(fn, x + e, h) - num_grad(fn, x - e, h)) / (2 * h)
  }
  (H + t(H)) / 2
}

# A small cohort with a time-to-event rule, a second one and a numeric rule.
make_cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- round(rexp(n, 0.2), 1)
  cens <- round(runif(n, 2, 8), 1)
  prog <- round(rexp(n, 0.4), 1)
  data <- cbind(
    os = pmin(death, cens), os_ev = as.numeric(death <= cens),
    pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens),
    qol = round(rnorm(n), 1), elig = rbinom(n, 1, 0.8)
  )
  data[sample(n, max(1, n %/% 10)), "qol"] <- NA
  X <- cbind(arm = rbinom(n, 1, 0.5), age = round(rnorm(n), 2), sex = rbinom(n, 1, 0.5))
  h <- list(
    rule(type = 2L, col = 0L, col2 = 1L, thr = 0.5),
    rule(type = 2L, col = 2L, col2 = 3L, thr = 0, ctie = 1L),
    rule(type = 1L, col = 4L, elig = 5L, thr = 0.2, na_rule = 2L)
  )
  list(data = data, X = X, h = h, n = n)
}

# What print() writes, as one line with single spaces: prints wrap their text
# at 80 columns, so a phrase may run over a line break.
printed <- function(x) gsub("\\s+", " ", paste(utils::capture.output(print(x)), collapse = " "))
