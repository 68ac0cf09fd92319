#' Power and sample size by simulation
#'
#' `gpc_power()` estimates, for one or more group sizes, the power of the
#' test of no difference on the net benefit, the win ratio or the win odds,
#' by simulating trials from a data-generating function and analysing each as
#' [win_statistics()] would. `gpc_sample_size()` searches for the smallest
#' size whose simulated power reaches a target.
#'
#' @section Simulation error:
#' Each size's power is the share of `n_sim` simulated trials whose two-sided
#' p value is below `alpha`; its Monte Carlo standard error, reported as
#' `mc_se`, is \eqn{\sqrt{p (1 - p) / n_{sim}}}{sqrt(p (1 - p) / n_sim)}, at
#' most 0.016 with the default 1000 simulations (0.05 with 100). Choose
#' `n_sim` for the precision the report needs: 2500 simulations keep the
#' standard error of a power near 80\% below 0.008. The mean estimate comes
#' with its own standard error (`mean_estimate_se`). Every simulation draws
#' from its own random-number stream (L'Ecuyer-CMRG, derived from `seed`), so
#' the results are the same with or without a cluster and whatever the number
#' of workers; and the same `seed` gives every size the same streams (common
#' random numbers), which makes the power curve smoother than independent
#' draws would and the search of `gpc_sample_size()` more stable. The
#' session's random-number state is restored afterwards.
#'
#' @section Tests:
#' With `inference = "normal"` the test is the Wald test of the chosen
#' statistic with the U-statistic standard error of [win_statistics()] (on
#' the log scale for the ratio and the odds). With `inference =
#' "permutation"` it is the permutation test of the net benefit with `n_perm`
#' relabellings per trial (only for `statistic = "net benefit"`); its
#' smallest attainable p value is \eqn{1 / (n_{perm} + 1)}{1 / (n_perm + 1)},
#' so `n_perm` must be well above \eqn{1 / \alpha}{1 / alpha}.
#'
#' @inheritParams gpc_counts
#' @param generate A function of one argument `n` that returns a data frame
#'   of one simulated trial with `n` subjects per group and the column
#'   `group`. It is called once per simulated trial, with the random-number
#'   stream of that trial.
#' @param n Group sizes (subjects per group) to simulate.
#' @param group Name of the group column in the generated data, of two
#'   levels.
#' @param ref The reference level of the group; by default its first level
#'   (of `factor()`: generate a factor to fix the order).
#' @param n_sim Number of simulated trials per size.
#' @param statistic `"net benefit"`, `"win ratio"` or `"win odds"` (or with
#'   underscores).
#' @param inference `"normal"` or `"permutation"`; see the section Tests.
#' @param alpha Two-sided significance level.
#' @param n_perm Relabellings per trial with `inference = "permutation"`.
#' @param seed Seed of the simulations (an integer); `NULL` takes one from the
#'   session's random numbers, so [set.seed()] before the call also makes the
#'   result reproducible.
#' @param progress Show a progress bar.
#' @param cluster Optional cluster from the `parallel` package: the simulated
#'   trials are spread over its workers (each needs korvat installed; the
#'   generating function is sent to them with its environment).
#' @param method `"simulation"` (the default) or `"formula"`: closed forms
#'   from the pair probabilities, with no hierarchy, data generator or
#'   simulation; see [power_formula] for the variance they use.
#' @param p_win,p_loss,p_tie,ratio,pilot With `method = "formula"`: the
#'   probabilities that a pair (compared against reference subject) is won,
#'   lost or tied (two of them suffice), the allocation ratio (compared per
#'   reference subject; the sizes `n` are then those of the reference group),
#'   or a pilot [win_statistics()] result to take them from; see
#'   [power_formula].
#' @param ... Further arguments of `generate` (`gpc_power()`,
#'   `gpc_sample_size()`); unused by `print()`; graphical parameters passed to
#'   [graphics::plot()] (`plot()`).
#' @return `gpc_power()`: an object of class `gpc_power`, a list with
#'   `power`, a data frame with one row per size: `n`, `power`, `mc_se`,
#'   `mean_estimate`, `mean_estimate_se`, `n_sim`; and the settings. `plot()`
#'   draws the power curve with 95\% Monte Carlo intervals.
#' @examples
#' h <- gpc_hierarchy(gpc_numeric("y"))
#' gen <- function(n) data.frame(arm = rep(c("control", "active"), each = n),
#'                               y = rnorm(2 * n, mean = rep(c(0, 0.5), each = n)))
#' # "active" against the reference "control"
#' pw <- gpc_power(h, gen, n = c(20, 40, 60), ref = "control", n_sim = 100, seed = 1)
#' pw
#' plot(pw)
#' @export
gpc_power <- function(hierarchy, generate, n, group = "arm", ref = NULL, n_sim = 1000,
                      statistic = "net benefit", inference = c("normal", "permutation"),
                      alpha = 0.05, n_perm = 500, seed = NULL, progress = interactive(),
                      threads = NULL, cluster = NULL, method = c("simulation", "formula"),
                      p_win = NULL, p_loss = NULL, p_tie = NULL, ratio = 1, pilot = NULL, ...) {
  if (match_arg(method) == "formula")
    return(power_by_formula(n, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot))
  hierarchy <- as_hierarchy(hierarchy)
  if (!is.function(generate))
    abort("`generate` must be a function of the group size returning a data frame of one trial",
          class = "korvat_error_argument")
  check_sizes(n)
  check_string(group, "group")
  check_number(n_sim, "n_sim", lower = 1, upper = 1e7, integer = TRUE)
  statistic <- resolve_statistic(statistic)
  inference <- match_arg(inference)
  check_number(alpha, "alpha", lower = 0, upper = 1)
  if (alpha <= 0 || alpha >= 1) abort("`alpha` must lie strictly between 0 and 1")
  if (inference == "permutation") {
    if (statistic != "net benefit")
      abort("`inference = \"permutation\"` tests the net benefit; use statistic = \"net benefit\" or inference = \"normal\"",
            class = "korvat_error_argument")
    check_number(n_perm, "n_perm", lower = 1, upper = 1e6, integer = TRUE)
  }
  check_flag(progress, "progress")
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    abort("`cluster` must be a cluster from parallel::makeCluster()", class = "korvat_error_argument")
  threads <- resolve_threads(threads)
  streams <- simulation_streams(seed, n_sim)
  settings <- list(hierarchy = hierarchy, generate = generate, group = group, ref = ref,
                   statistic = statistic, inference = inference, n_perm = n_perm,
                   threads = threads, args = list(...))
  rows <- lapply(sort(unique(as.integer(n))), function(size) {
    sims <- run_simulations(settings, size, streams, progress, cluster)
    est <- sims[, "estimate"]
    ok <- is.finite(sims[, "p"])
    pw <- mean(sims[ok, "p"] < alpha)
    data.frame(n = size, power = pw, mc_se = sqrt(pw * (1 - pw) / sum(ok)),
               mean_estimate = mean(est[ok]), mean_estimate_se = stats::sd(est[ok]) / sqrt(sum(ok)),
               n_sim = sum(ok))
  })
  power <- do.call(rbind, rows)
  if (any(power$n_sim < n_sim))
    warn(sprintf("`generate`: %d simulated trials gave no test (a group with fewer than two subjects, or a statistic without variance) and were left out",
                 n_sim * nrow(power) - sum(power$n_sim)), class = "korvat_warning_simulation")
  structure(list(power = power, statistic = statistic, inference = inference, alpha = alpha,
                 n_sim = n_sim, n_perm = if (inference == "permutation") n_perm,
                 seed = attr(streams, "seed")), class = "gpc_power")
}

#' @rdname gpc_power
#' @param power Target power.
#' @param n_range Smallest and largest group size of the search.
#' @param step Precision of the search: it stops when the bracket is at most
#'   `step` subjects wide.
#' @details `gpc_sample_size()` bisects between the two ends of `n_range`
#'   (after checking that the largest size reaches the target) until the
#'   bracket is at most `step` subjects wide, simulating `n_sim` trials at every size it
#'   tries, all from the same random-number streams. The size it returns is
#'   the smallest tried whose simulated power reaches the target; as the
#'   power is estimated, quote it with its Monte Carlo error and confirm it
#'   with a larger `n_sim` at the chosen size.
#' @return `gpc_sample_size()`: an object of class `gpc_power` with also
#'   `n_required` (the size found, or NA when even the largest size falls
#'   short) and `target`; `power` holds every size tried.
#' @examples
#' ss <- gpc_sample_size(h, gen, power = 0.8, n_range = c(20, 120), ref = "control",
#'                       n_sim = 100, seed = 1)
#' ss$n_required
#' @export
gpc_sample_size <- function(hierarchy, generate, power = 0.8, n_range, step = 1, group = "arm",
                            ref = NULL,
                            n_sim = 1000, statistic = "net benefit",
                            inference = c("normal", "permutation"), alpha = 0.05,
                            n_perm = 500, seed = NULL, progress = interactive(), threads = NULL,
                            cluster = NULL, method = c("simulation", "formula"), p_win = NULL,
                            p_loss = NULL, p_tie = NULL, ratio = 1, pilot = NULL, ...) {
  if (match_arg(method) == "formula")
    return(sample_size_by_formula(power, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot,
                                  if (missing(n_range)) NULL else n_range))
  check_number(power, "power", lower = 0, upper = 1)
  check_sizes(n_range)
  if (length(n_range) != 2L || n_range[1] >= n_range[2])
    abort("`n_range` must be two group sizes, the smaller first", class = "korvat_error_argument")
  check_number(step, "step", lower = 1, integer = TRUE)
  if (is.null(seed)) seed <- draw_seed()
  run <- function(size) {
    gpc_power(hierarchy, generate, size, group = group, ref = ref, n_sim = n_sim,
              statistic = statistic,
              inference = inference, alpha = alpha, n_perm = n_perm, seed = seed,
              progress = progress, threads = threads, cluster = cluster, ...)
  }
  lo <- as.integer(n_range[1]); hi <- as.integer(n_range[2])
  first <- run(c(lo, hi))
  tried <- first$power
  found <- NA_integer_
  if (tried$power[2] >= power) {
    if (tried$power[1] >= power) {
      found <- lo
    } else {
      while (hi - lo > step) {
        mid <- (lo + hi) %/% 2L
        r <- run(mid)$power
        tried <- rbind(tried, r)
        if (r$power >= power) hi <- mid else lo <- mid
      }
      found <- hi
    }
  } else {
    warn(sprintf("`n_range`: the simulated power at the largest size (%d) is %s, below the target %s; widen n_range",
                 hi, fmt_num(tried$power[2], 3), format(power)), class = "korvat_warning_simulation")
  }
  first$power <- tried[order(tried$n), ]
  rownames(first$power) <- NULL
  first$n_required <- found
  first$target <- power
  first
}

#' @rdname gpc_power
#' @param x A `gpc_power` object.
#' @param digits Digits to print.
#' @export
print.gpc_power <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat(sprintf("Simulated power of the %s test of the %s (two-sided alpha = %s), %d trials per size\n\n",
              if (x$inference == "normal") "Wald" else sprintf("permutation (%d relabellings)", x$n_perm),
              x$statistic, format(x$alpha), x$n_sim))
  p <- x$power
  tab <- data.frame(`n per group` = p$n, Power = fmt_num(p$power, digits),
                    `MC error` = fmt_num(p$mc_se, digits),
                    `Mean estimate` = fmt_num(p$mean_estimate, digits), check.names = FALSE)
  print(tab, row.names = FALSE)
  if (!is.null(x$target))
    cat(sprintf("\nSmallest size with simulated power >= %s: %s\n", format(x$target),
                if (is.na(x$n_required)) "not reached within n_range" else
                  sprintf("%d per group", x$n_required)))
  cat(sprintf("\nMC error: Monte Carlo standard error of the power; seed %s.\n", format(x$seed)))
  invisible(x)
}

#' @rdname gpc_power
#' @export
plot.gpc_power <- function(x, ...) {
  p <- x$power
  lo <- pmax(0, p$power - 1.96 * p$mc_se); hi <- pmin(1, p$power + 1.96 * p$mc_se)
  op <- graphics::par(mar = c(5.5, 4.5, 2.5, 1), las = 1)
  on.exit(graphics::par(op))
  graphics::plot(p$n, p$power, type = "n", ylim = c(0, 1), xlim = range(p$n) + c(-1, 1) *
                   0.03 * max(1, diff(range(p$n))),
                 xlab = "Subjects per group", ylab = "Power",
                 main = sprintf("Power of the %s test (alpha = %s)", x$statistic, format(x$alpha)),
                 ...)
  graphics::abline(h = seq(0, 1, 0.2), col = "grey92")
  if (!is.null(x$target)) graphics::abline(h = x$target, lty = 2, col = "grey40")
  # the sizes a search tried are points of an estimated curve, not a curve
  if (is.null(x$target)) graphics::lines(p$n, p$power, col = "grey30")
  graphics::segments(p$n, lo, p$n, hi, col = "grey30")
  graphics::points(p$n, p$power, pch = 19)
  if (!is.null(x$target) && !is.na(x$n_required)) {
    graphics::abline(v = x$n_required, lty = 3, col = "grey40")
    graphics::text(x$n_required, 0.02, sprintf(" n = %d per group", x$n_required), adj = c(0, 0),
                   cex = 0.8)
  }
  graphics::mtext(sprintf("Bars: 95%% Monte Carlo intervals, %d trials per size", x$n_sim),
                  side = 1, line = 4.3, adj = 1, cex = 0.75, col = "grey30")
  invisible(x)
}

resolve_statistic <- function(statistic) {
  ok <- c("net benefit", "win ratio", "win odds")
  if (!is.character(statistic) || length(statistic) != 1L || !gsub("_", " ", statistic) %in% ok)
    abort(sprintf("`statistic` must be one of %s", paste0("\"", ok, "\"", collapse = ", ")),
          class = "korvat_error_argument")
  gsub("_", " ", statistic)
}

check_sizes <- function(n) {
  if (!is.numeric(n) || !length(n) || anyNA(n) || any(n != round(n)) || any(n < 2))
    abort("group sizes must be whole numbers of at least 2 subjects per group",
          class = "korvat_error_argument")
}

draw_seed <- function() sample.int(.Machine$integer.max, 1L)

# One L'Ecuyer-CMRG stream per simulated trial, from the seed; the session's
# generator and its state are left as they were.
simulation_streams <- function(seed, n_sim) {
  if (is.null(seed)) seed <- draw_seed()
  check_number(seed, "seed", integer = TRUE)
  s <- vector("list", n_sim)
  with_rng(function() { RNGkind("L'Ecuyer-CMRG"); set.seed(seed) }, {
    s[[1]] <- get(".Random.seed", envir = globalenv())
    for (b in seq_len(n_sim - 1L)) s[[b + 1L]] <- parallel::nextRNGStream(s[[b]])
  })
  structure(s, seed = seed)
}

# The simulated trials of one size: a matrix of estimates and p values.
run_simulations <- function(settings, size, streams, progress, cluster) {
  if (!is.null(cluster)) {
    chunks <- parallel::splitIndices(length(streams), length(cluster))
    res <- parallel::clusterApply(cluster, chunks, function(idx, settings, size, streams) {
      t(vapply(idx, function(b) simulate_trial(settings, size, streams[[b]]),
               c(estimate = 0, p = 0)))
    }, settings = settings, size = size, streams = streams)
    return(do.call(rbind, res))
  }
  bar <- progress_bar(progress, length(streams))
  out <- matrix(NA_real_, length(streams), 2L, dimnames = list(NULL, c("estimate", "p")))
  for (b in seq_along(streams)) {
    out[b, ] <- simulate_trial(settings, size, streams[[b]])
    bar$tick(b)
  }
  bar$close()
  out
}

# One simulated trial on its own random-number stream: the estimate and the
# two-sided p value of the chosen test.
simulate_trial <- function(settings, size, stream) {
  data <- with_rng(function() {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", stream, envir = globalenv())
  }, do.call(settings$generate, c(list(size), settings$args)))
  if (!is.data.frame(data) || !settings$group %in% names(data))
    abort(sprintf("`generate` must return a data frame with the group column \"%s\"",
                  settings$group), class = "korvat_error_argument")
  g <- resolve_groups(settings$group, data, two = TRUE)
  hd <- hierarchy_for_data(settings$hierarchy, data)
  pair <- resolve_comparisons(g, settings$ref, "reference")[[1]]
  ref <- which(g == pair[1]); trt <- which(g == pair[2])
  if (min(length(ref), length(trt)) < 2L) return(c(NA_real_, NA_real_))
  threads <- settings$threads
  blocks <- resolve_blocks(NULL, threads)
  m <- whole_hierarchy_moments(hd, ref, trt, blocks, threads)
  s <- win_stats_from_moments(m[["pw"]], m[["pl"]], m[["vw"]], m[["vl"]], m[["cwl"]])
  est <- switch(settings$statistic, "net benefit" = s$nb, "win ratio" = s$wr, "win odds" = s$wo)
  if (settings$inference == "permutation") {
    cells <- list(all = list(ref = ref, trt = trt))
    p <- permutation_test(hd, cells, 1, settings$n_perm, FALSE, blocks, threads)$p.value
    return(c(est, p))
  }
  z <- switch(settings$statistic, "net benefit" = s$nb / s$se_nb,
              "win ratio" = log(s$wr) / s$se_log_wr, "win odds" = log(s$wo) / s$se_log_wo)
  # a trial that one group wins outright has no variance but a clear result;
  # 0 / 0 (no difference and no variance) gives no test
  c(est, if (is.na(z)) NA_real_ else 2 * stats::pnorm(-abs(z)))
}

# Proportions of wins and losses over the whole hierarchy and their
# projection covariance, from one cross-group scan.
whole_hierarchy_moments <- function(hd, ref, trt, blocks, threads) {
  p <- cell_level_projections(hd, ref, trt, blocks, threads, levels = length(hd$rules))
  projection_moments(p)[1, ]
}
