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
#' standard error of a power near 80% below 0.008. The mean estimate comes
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
#' the log scale for the ratio and the odds). A trial with no pair lost (or
#' none won) has an infinite (or zero) win ratio, whose logarithm has no
#' delta-method variance; leaving such trials out would drop the most
#' significant ones and bias the power down. They are tested instead on the
#' continuity-corrected log win ratio: half a pair added to the wins and to
#' the losses, with the same projection variances, so that such a trial
#' rejects when its wins are many enough to tell the groups apart and not
#' when a handful of pairs happen to fall one way. Trials with a finite
#' win ratio keep the plain Wald test. A trial in which one group wins every
#' pair (net benefit 1 or -1, win odds infinite) has no variance but a clear
#' result and rejects, for every statistic (with a few subjects per group
#' such a trial is not rare under no difference: 2 in 20 at 3 per group, so
#' there prefer `inference = "permutation"`). Only a trial with no pair
#' decided at all gives no test. `mean_estimate` averages the finite estimates; the
#' print says how many trials had an infinite or zero win ratio or win odds.
#'
#' With `strata` (a column of the generated data), each trial is analysed as
#' [win_statistics()] analyses it with `strata` and `weights`: pairs within a
#' stratum only, the stratum statistics combined with the stratum weights. A
#' trial in which a stratum lacks two subjects of each group gives no test.
#'
#' @section What `generate` must return:
#' A data frame with exactly `n` subjects in each of the two groups of the
#' column `group` (the same two levels in every trial: those of the first
#' trial), and every column the hierarchy (and `strata`) reads. Each trial is
#' checked: a trial that breaks one of these, and an error raised inside
#' `generate`, stop the call with an error of class `korvat_error_generate`
#' that names the trial and the group size (the original error is kept as
#' `parent`). With `inference =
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
#' @param n Group sizes (subjects per group) to simulate: whole numbers of at
#'   least 2.
#' @param strata Optional name of a column of the generated data: pairs are
#'   compared within strata, as in [win_statistics()].
#' @param weights Stratum weights with `strata`, as in [win_statistics()].
#' @param correction Censoring correction of each simulated trial's
#'   analysis, as in [win_statistics()]: `"none"`, `"ipcw"` or
#'   `"uninformative"` (with `inference = "normal"`).
#' @param censoring With `correction = "ipcw"`, the censoring model of each
#'   trial's analysis, as in [win_statistics()]: `NULL` for Kaplan-Meier
#'   weights, or a one-sided formula of covariates of the generated data for a
#'   Cox model of the censoring times per group.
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
#' @param seed Seed of the simulations (a whole number of at most
#'   `.Machine$integer.max` in size); `NULL` takes one from the
#'   session's random numbers, so [set.seed()] before the call also makes the
#'   result reproducible.
#' @param progress Show a progress bar.
#' @param cluster Where the simulated trials run (see [korvat_backend()]):
#'   `NULL` (this process), a cluster from the `parallel` package or
#'   `"future"` (the workers of the current [future::plan()]); the trials are
#'   spread over the workers in short waves (each needs korvat
#'   installed). `generate` is sent to them with the objects and functions
#'   of the global environment it names, directly or through the functions
#'   it calls, and the attached packages it takes functions from; objects it
#'   reaches otherwise (through [get()], say) must be passed through `...`
#'   or sent with [parallel::clusterExport()]. After an interrupt, a time
#'   limit or an error the call reads a cluster's last answers before it
#'   returns, so the cluster can be used again at once; see
#'   [korvat_cluster] (a future plan collects its futures itself; see
#'   [korvat_backend()]).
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
#'   `mean_estimate`, `mean_estimate_se`, `n_sim`; `extreme`, the number of
#'   trials per size whose win ratio or win odds is infinite or zero; and the
#'   settings. `plot()`
#'   draws the power curve with 95% Monte Carlo intervals.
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
                      threads = NULL, cluster = NULL, strata = NULL,
                      weights = c("size", "inverse variance", "pairs", "equal"),
                      method = c("simulation", "formula"), p_win = NULL, p_loss = NULL,
                      p_tie = NULL, ratio = 1, pilot = NULL,
                      correction = c("none", "ipcw", "uninformative"), censoring = NULL, ...) {
  if (match_arg(method) == "formula")
    return(power_by_formula(n, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot))
  hierarchy <- as_hierarchy(hierarchy)
  if (!is.function(generate))
    abort("`generate` must be a function of the group size returning a data frame of one trial",
          class = "korvat_error_argument")
  if (missing(n)) abort("`n` is required: the group sizes to simulate", class = "korvat_error_argument")
  check_sizes(n, "n")
  check_string(group, "group")
  if (!is.null(strata)) check_string(strata, "strata")
  weights <- match_arg(weights)
  check_number(n_sim, "n_sim", lower = 1, upper = 1e7, integer = TRUE)
  statistic <- resolve_statistic(statistic)
  inference <- match_arg(inference)
  correction <- match_arg(correction)
  refuse_combination("gpc_power", inference = inference, correction = correction,
                     scoring = if (any(vapply(hierarchy, function(r) isTRUE(r$scoring %in% c("km", "km_efron")),
                                              logical(1)))) "km" else "gehan")
  check_correction_rule(hierarchy[[1]], correction)
  if (!is.null(censoring) && correction != "ipcw")
    abort("`censoring` is the censoring model of correction = \"ipcw\": add it, or drop `censoring`",
          class = "korvat_error_argument")
  check_number(alpha, "alpha", lower = 0, upper = 1)
  if (alpha <= 0 || alpha >= 1) abort("`alpha` must lie strictly between 0 and 1")
  if (inference == "permutation") {
    if (statistic != "net benefit")
      abort("`inference = \"permutation\"` tests the net benefit; use statistic = \"net benefit\" or inference = \"normal\"",
            class = "korvat_error_argument")
    check_number(n_perm, "n_perm", lower = 1, upper = 1e6, integer = TRUE)
  }
  ex <- execution_options(threads, NULL, cluster, progress)
  streams <- simulation_streams(seed, n_sim)
  settings <- list(hierarchy = hierarchy, generate = generate, group = group, ref = ref,
                   strata = strata, weights = weights, correction = correction,
                   censoring = censoring, statistic = statistic, inference = inference,
                   n_perm = n_perm, threads = ex$threads, blocks = ex$blocks, args = list(...),
                   options = trial_options())
  sizes <- sort(unique(as.integer(n)))
  # the first trial fixes the two levels every trial must have, and checks
  # `ref` against them before any simulation runs
  settings$levels <- trial_levels(settings, sizes[1], streams[[1]])
  # the trials run on this process's threads wherever they run
  ex <- stage_execution(ex, simulation_state(settings), 2L, worker_threads = ex$threads)
  # a wave of trials is short: its answers are read before the call returns,
  # also after an interrupt or an error
  on.exit(close_execution(ex, wait = 3), add = TRUE)
  extreme <- integer(length(sizes))
  rows <- lapply(seq_along(sizes), function(i) {
    size <- sizes[i]
    sims <- backend_simulations(ex$session, settings, size, streams, ex$progress)
    est <- sims[, "estimate"]
    ok <- is.finite(sims[, "p"])
    extreme[i] <<- if (statistic == "net benefit") 0L
                   else sum(ok & (is.infinite(est) | est == 0))
    pw <- mean(sims[ok, "p"] < alpha)
    fin <- ok & is.finite(est)
    data.frame(n = size, power = pw, mc_se = sqrt(pw * (1 - pw) / sum(ok)),
               mean_estimate = mean(est[fin]), mean_estimate_se = stats::sd(est[fin]) / sqrt(sum(fin)),
               n_sim = sum(ok))
  })
  power <- do.call(rbind, rows)
  if (any(power$n_sim < n_sim))
    warn(sprintf("`generate`: %d simulated trials gave no test (a group with fewer than two subjects, or a statistic without variance) and were left out",
                 n_sim * nrow(power) - sum(power$n_sim)), class = "korvat_warning_simulation")
  structure(list(power = power, statistic = statistic, inference = inference, alpha = alpha,
                 n_sim = n_sim, n_perm = if (inference == "permutation") n_perm,
                 seed = attr(streams, "seed"), extreme = stats::setNames(extreme, sizes),
                 strata = strata, weights = if (!is.null(strata)) weights), class = "gpc_power")
}

#' @rdname gpc_power
#' @param power Target power.
#' @param n_range Smallest and largest group size of the search.
#' @param step Precision of the search: it stops when the bracket is at most
#'   `step` subjects wide.
#' @details `gpc_sample_size()` bisects between the two ends of `n_range`
#'   (after checking that the largest size reaches the target) until the
#'   bracket is at most `step` subjects wide, simulating `n_sim` trials at
#'   every size it tries, all from the same random-number streams. The size
#'   it returns is the smallest tried whose simulated power reaches the
#'   target, every smaller size tried falling short. As the power is
#'   estimated, that size is itself uncertain: two further bisections find
#'   the sizes whose power is within Monte Carlo error of the target, from
#'   the smallest whose upper 95% Monte Carlo limit (power + 1.96 `mc_se`)
#'   reaches the target to the smallest whose lower limit does. Below the
#'   first the target is out of reach, from the second on it is reached
#'   beyond Monte Carlo error; between them the simulations cannot tell. The
#'   range narrows with `n_sim`: quote it with the size, or confirm the size
#'   with a larger `n_sim`.
#' @return `gpc_sample_size()`: an object of class `gpc_power` with also
#'   `n_required` (the size found, or NA when even the largest size falls
#'   short), `n_interval` (the sizes within Monte Carlo error of the target,
#'   `lower` and `upper`; `upper` is NA when no size of `n_range` reaches the
#'   target beyond Monte Carlo error) and `target`; `power` holds every size
#'   tried.
#' @examples
#' ss <- gpc_sample_size(h, gen, power = 0.8, n_range = c(20, 120), ref = "control",
#'                       n_sim = 100, seed = 1)
#' ss$n_required
#' ss$n_interval
#' @export
gpc_sample_size <- function(hierarchy, generate, power = 0.8, n_range, step = 1, group = "arm",
                            ref = NULL,
                            n_sim = 1000, statistic = "net benefit",
                            inference = c("normal", "permutation"), alpha = 0.05,
                            n_perm = 500, seed = NULL, progress = interactive(), threads = NULL,
                            cluster = NULL, strata = NULL,
                            weights = c("size", "inverse variance", "pairs", "equal"),
                            method = c("simulation", "formula"), p_win = NULL,
                            p_loss = NULL, p_tie = NULL, ratio = 1, pilot = NULL, ...) {
  if (match_arg(method) == "formula")
    return(sample_size_by_formula(power, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot,
                                  if (missing(n_range)) NULL else n_range))
  check_number(power, "power", lower = 0, upper = 1)
  if (missing(n_range))
    abort("`n_range` is required: the smallest and largest group size of the search",
          class = "korvat_error_argument")
  check_sizes(n_range, "n_range")
  if (length(n_range) != 2L || n_range[1] >= n_range[2])
    abort("`n_range` must be two group sizes, the smaller first", class = "korvat_error_argument")
  check_number(step, "step", lower = 1, integer = TRUE)
  weights <- match_arg(weights)
  if (is.null(seed)) seed <- draw_seed()
  run <- function(size) {
    gpc_power(hierarchy, generate, size, group = group, ref = ref, n_sim = n_sim,
              statistic = statistic,
              inference = inference, alpha = alpha, n_perm = n_perm, seed = seed,
              progress = progress, threads = threads, cluster = cluster, strata = strata,
              weights = weights, ...)
  }
  lo <- as.integer(n_range[1]); hi <- as.integer(n_range[2])
  first <- run(c(lo, hi))
  tried <- first$power
  extreme <- first$extreme
  at <- function(size) {
    if (!size %in% tried$n) {
      r <- run(size)
      tried <<- rbind(tried, r$power)
      extreme <<- c(extreme, r$extreme)
    }
    tried[match(size, tried$n), ]
  }
  # The smallest size meeting `meets` (a test of a row of `tried`): the
  # smallest tried size that meets it, bisected down from there to the
  # largest tried size below it that does not, until they are `step` apart.
  smallest <- function(meets) {
    t <- tried[order(tried$n), ]
    ok <- meets(t)
    if (!any(ok)) return(NA_integer_)
    up <- min(t$n[ok])
    below <- t$n[!ok & t$n < up]
    if (!length(below)) return(up)
    down <- max(below)
    while (up - down > step) {
      mid <- (down + up) %/% 2L
      if (meets(at(mid))) up <- mid else down <- mid
    }
    up
  }
  z <- stats::qnorm(0.975)
  reached <- function(r) r$power >= power
  within <- function(r) r$power + z * r$mc_se >= power
  beyond <- function(r) r$power - z * r$mc_se >= power
  if (tried$power[2] < power)
    warn(sprintf("`n_range`: the simulated power at the largest size (%d) is %s, below the target %s; widen n_range",
                 hi, fmt_num(tried$power[2], 3), format(power)), class = "korvat_warning_simulation")
  # each search may try sizes that move another's bracket: until none does
  repeat {
    count <- nrow(tried)
    found <- if (tried$power[match(hi, tried$n)] >= power) smallest(reached) else NA_integer_
    interval <- c(lower = smallest(within), upper = smallest(beyond))
    if (nrow(tried) == count) break
  }
  o <- order(tried$n)
  first$power <- tried[o, ]
  rownames(first$power) <- NULL
  first$extreme <- extreme[o]
  first$n_required <- found
  first$n_interval <- interval
  first$target <- power
  first
}

#' @rdname gpc_power
#' @param x A `gpc_power` object.
#' @param digits Digits to print.
#' @export
print.gpc_power <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat_wrapped(sprintf("Simulated power of the %s test of the %s (two-sided alpha = %s), %d trials per size",
              if (x$inference == "normal") "Wald" else sprintf("permutation (%d relabellings)", x$n_perm),
              x$statistic, format(x$alpha), x$n_sim))
  cat("\n")
  p <- x$power
  tab <- data.frame(`n per group` = p$n, Power = fmt_num(p$power, digits),
                    `MC error` = fmt_num(p$mc_se, digits),
                    `Mean estimate` = fmt_num(p$mean_estimate, digits), check.names = FALSE)
  print(tab, row.names = FALSE)
  if (!is.null(x$target)) {
    cat(sprintf("\nSmallest size with simulated power >= %s: %s\n", format(x$target),
                if (is.na(x$n_required)) "not reached within n_range" else
                  sprintf("%d per group", x$n_required)))
    iv <- x$n_interval
    if (!is.null(iv))
      cat_wrapped(sprintf("Sizes within Monte Carlo error of the target (95%%): %s",
                  if (is.na(iv[["lower"]])) "none within n_range"
                  else sprintf("%d to %s per group", iv[["lower"]],
                               if (is.na(iv[["upper"]])) "beyond n_range"
                               else format(iv[["upper"]]))))
  }
  if (any(x$extreme > 0))
    cat("\n")
    cat_wrapped(sprintf("%d trial%s with no pair lost or none won (%s infinite or zero): tested on the continuity-corrected logarithm.",
                sum(x$extreme), if (sum(x$extreme) == 1) "" else "s", x$statistic))
  if (!is.null(x$strata))
    cat("\n")
    cat_wrapped(sprintf("Pairs within strata of \"%s\", combined with %s weights.", x$strata, x$weights))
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

check_sizes <- function(n, arg) {
  if (!is.numeric(n) || !length(n) || anyNA(n) || any(!is.finite(n)) || any(n != round(n)) ||
      any(n < 2) || any(n > .Machine$integer.max))
    abort(sprintf("`%s` must be group sizes: whole numbers of at least 2 subjects per group, not %s",
                  arg, describe_value(n)), class = "korvat_error_argument")
}

draw_seed <- function() sample.int(.Machine$integer.max, 1L)

# One L'Ecuyer-CMRG stream per simulated trial, from the seed; the session's
# generator and its state are left as they were.
simulation_streams <- function(seed, n_sim) {
  if (is.null(seed)) seed <- draw_seed()
  # set.seed() takes an integer
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max)
    abort(sprintf("`seed` must be a whole number between -%d and %d (or NULL), not %s",
                  .Machine$integer.max, .Machine$integer.max, describe_value(seed)),
          class = "korvat_error_argument")
  s <- vector("list", n_sim)
  with_rng(function() { RNGkind("L'Ecuyer-CMRG"); set.seed(seed) }, {
    s[[1]] <- get(".Random.seed", envir = globalenv())
    for (b in seq_len(n_sim - 1L)) s[[b + 1L]] <- parallel::nextRNGStream(s[[b]])
  })
  structure(s, seed = seed)
}

# What every trial of one size shares is decided at its first trial and
# kept in settings$once (an environment, so that each trial sees what the
# first one found): the evaluation (counting or the pair scan, which depends
# only on the rules, the size and the process) and the memory limit, read
# once instead of at every scan. The data of each trial are still checked in
# full (hierarchy_for_data(), the group and strata columns).
trial_settings <- function(settings) {
  settings$once <- new.env(parent = emptyenv())
  settings
}

# The options that choose each trial's evaluation, as this process has them:
# the trials on workers take them (simulate_chunk()), so that they are
# evaluated wherever they run as they would be here.
trial_options <- function() {
  names <- c("korvat.evaluation", "korvat.counting_min_subjects")
  stats::setNames(lapply(names, getOption), names)
}

trial_evaluation <- function(settings, hd) {
  once <- settings$once
  if (is.null(once)) return(with_evaluation(hd, getOption("korvat.evaluation", "auto")))
  key <- paste0("evaluation_", nrow(hd$data))
  if (is.null(once[[key]])) {
    first <- with_evaluation(hd, getOption("korvat.evaluation", "auto"))
    once[[key]] <- list(evaluation = first$evaluation, note = first$evaluation_note)
  }
  hd$evaluation <- once[[key]]$evaluation
  hd$evaluation_note <- once[[key]]$note
  hd
}

# One trial's data from `generate`, on the trial's own random-number stream;
# an error inside `generate` comes back naming the trial and the size.
generate_trial <- function(settings, size, stream, trial) {
  with_rng(function() {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", stream, envir = globalenv())
  }, tryCatch(do.call(settings$generate, c(list(size), settings$args)),
              error = function(e) {
                if (is_time_limit(e)) stop(e)
                generate_error(trial, size, sprintf("it stopped with: %s", conditionMessage(e)),
                               parent = e)
              }))
}

generate_error <- function(trial, size, problem, parent = NULL) {
  abort(sprintf("`generate` in trial %d (n = %d per group): %s", trial, size, problem),
        class = c("korvat_error_generate", "korvat_error_argument"),
        data = list(trial = trial, n = size, parent = parent))
}

# The two levels of the group in the first trial, which every trial must
# have; `ref` is checked against them.
trial_levels <- function(settings, size, stream) {
  data <- generate_trial(settings, size, stream, 1L)
  check_trial_shape(data, settings, size, 1L)
  g <- droplevels(as.factor(data[[settings$group]]))
  if (nlevels(g) != 2L)
    generate_error(1L, size, sprintf("the group column \"%s\" has %d levels (%s); it must have two",
                                     settings$group, nlevels(g),
                                     paste0("\"", levels(g), "\"", collapse = ", ")))
  resolve_comparisons(g, settings$ref, "reference")
  levels(g)
}

# What a trial must hold: a data frame with the group column and every
# column the hierarchy and the strata read.
check_trial_shape <- function(data, settings, size, trial) {
  if (!is.data.frame(data))
    generate_error(trial, size, sprintf("it returned %s; it must return a data frame of one trial",
                                        describe_value(data)))
  rule_columns <- unlist(lapply(settings$hierarchy, function(r)
    c(r$column, r$event, r$eligible, r$followup)))
  needed <- unique(c(settings$group, settings$strata, rule_columns))
  absent <- setdiff(needed, names(data))
  if (length(absent))
    generate_error(trial, size, sprintf("the data it returned lack the column%s %s (group%s and the hierarchy's columns)",
                                        if (length(absent) == 1L) "" else "s",
                                        paste0("\"", absent, "\"", collapse = ", "),
                                        if (is.null(settings$strata)) "" else ", strata"))
}

# The group of a trial: the two levels of the first trial, `size` subjects
# in each.
trial_groups <- function(data, settings, size, trial) {
  g <- data[[settings$group]]
  if (!is.atomic(g) || !is.null(dim(g)) || anyNA(g))
    generate_error(trial, size, sprintf("the group column \"%s\" must be a vector without missing values",
                                        settings$group))
  found <- sort(unique(as.character(g)))
  if (!identical(found, sort(settings$levels)))
    generate_error(trial, size, sprintf("the group column \"%s\" holds %s where the first trial had %s",
                                        settings$group, paste0("\"", found, "\"", collapse = ", "),
                                        paste0("\"", settings$levels, "\"", collapse = ", ")))
  g <- factor(as.character(g), levels = settings$levels)
  counts <- tabulate(g, 2L)
  if (any(counts != size))
    generate_error(trial, size, sprintf("it returned %d and %d subjects in groups \"%s\" and \"%s\"; it must return n = %d in each",
                                        counts[1], counts[2], settings$levels[1],
                                        settings$levels[2], size))
  g
}

# One simulated trial on its own random-number stream: the estimate and the
# two-sided p value of the chosen test.
simulate_trial <- function(settings, size, stream, trial = NA_integer_) {
  data <- generate_trial(settings, size, stream, trial)
  check_trial_shape(data, settings, size, trial)
  g <- trial_groups(data, settings, size, trial)
  hd <- tryCatch(hierarchy_for_data(settings$hierarchy, data), korvat_error = function(e)
    abort(sprintf("`generate` in trial %d (n = %d per group): %s", trial, size,
                  conditionMessage(e)),
          class = c("korvat_error_generate",
                    setdiff(class(e), c("korvat_error", "error", "condition"))),
          data = list(trial = trial, n = size, parent = e)))
  hd <- trial_evaluation(settings, hd)
  if (!is.null(settings$censoring))
    hd$censoring_z <- tryCatch(censoring_design(settings$censoring, data, settings$correction),
                               korvat_error = function(e)
      abort(sprintf("`generate` in trial %d (n = %d per group): %s", trial, size,
                    conditionMessage(e)),
            class = c("korvat_error_generate",
                      setdiff(class(e), c("korvat_error", "error", "condition"))),
            data = list(trial = trial, n = size, parent = e)))
  pair <- resolve_comparisons(g, settings$ref, "reference")[[1]]
  cells <- trial_cells(data, settings, g, pair, size, trial)
  # a stratum without two subjects of each group has no variance: no test
  if (is.null(cells)) return(c(NA_real_, NA_real_))
  threads <- settings$threads
  blocks <- settings$blocks
  m <- tryCatch(with_memory_once(settings$once,
                                 whole_hierarchy_cells(hd, cells, settings$weights %||% "size",
                                                       blocks, threads,
                                                       settings$correction %||% "none")),
                korvat_error = function(e)
                  abort(sprintf("`generate` in trial %d (n = %d per group): %s", trial, size,
                                conditionMessage(e)),
                        class = c("korvat_error_generate",
                                  setdiff(class(e), c("korvat_error", "error", "condition"))),
                        data = list(trial = trial, n = size, parent = e)))
  s <- win_stats_from_moments(m[["pw"]], m[["pl"]], m[["vw"]], m[["vl"]], m[["cwl"]])
  est <- switch(settings$statistic, "net benefit" = s$nb, "win ratio" = s$wr, "win odds" = s$wo)
  if (settings$inference == "permutation") {
    p <- permutation_test(hd, cells, attr(m, "weights"), settings$n_perm, FALSE, blocks,
                          threads)$p.value
    return(c(est, p))
  }
  c(est, trial_p_value(m, s, settings$statistic, attr(m, "pairs")))
}

# The cells of a trial: one, or one per stratum; NULL when a stratum lacks
# two subjects of a group.
trial_cells <- function(data, settings, g, pair, size, trial) {
  if (is.null(settings$strata)) {
    return(list(all = list(ref = which(g == pair[1]), trt = which(g == pair[2]))))
  }
  s <- data[[settings$strata]]
  if (!is.atomic(s) || !is.null(dim(s)) || anyNA(s))
    generate_error(trial, size, sprintf("the strata column \"%s\" must be a vector without missing values",
                                        settings$strata))
  s <- droplevels(as.factor(s))
  cells <- lapply(levels(s), function(st)
    list(ref = which(s == st & g == pair[1]), trt = which(s == st & g == pair[2])))
  names(cells) <- levels(s)
  small <- vapply(cells, function(cl) min(length(cl$ref), length(cl$trt)) < 2L, logical(1))
  if (any(small)) return(NULL)
  cells
}

# The two-sided p value of a trial's Wald test. A win ratio or win odds
# without a delta-method variance because no pair was lost (or none won) is
# tested on its continuity-corrected logarithm: half a pair more among the
# wins and the losses. A trial one group wins outright has no variance but
# a clear result (p = 0); without any decided pair there is no test (NA).
trial_p_value <- function(m, s, statistic, pairs) {
  z <- switch(statistic, "net benefit" = s$nb / s$se_nb,
              "win ratio" = log(s$wr) / s$se_log_wr, "win odds" = log(s$wo) / s$se_log_wo)
  if (is.na(z) && statistic != "net benefit" && isTRUE(s$se_nb == 0) && s$nb != 0) z <- Inf
  if (is.na(z) && statistic == "win ratio" && m[["pw"]] + m[["pl"]] > 0) {
    half <- 0.5 / pairs
    cc <- win_stats_from_moments(m[["pw"]] + half, m[["pl"]] + half, m[["vw"]], m[["vl"]],
                                 m[["cwl"]])
    z <- log(cc$wr) / cc$se_log_wr
  }
  if (is.na(z)) NA_real_ else 2 * stats::pnorm(-abs(z))
}

# Proportions of wins and losses over the whole hierarchy and their
# projection covariance, from one cross-group scan.
whole_hierarchy_moments <- function(hd, ref, trt, blocks, threads) {
  p <- cell_level_projections(hd, ref, trt, blocks, threads, levels = length(hd$rules))
  projection_moments(p)[1, ]
}

# The same for the cells of one comparison (one, or one per stratum), the
# strata combined with their weights as win_statistics() combines them; the
# weights and the number of cross pairs as attributes.
whole_hierarchy_cells <- function(hd, cells, weights, blocks, threads, correction = "none") {
  parts <- lapply(cells, function(cl) {
    p <- if (correction == "none")
      cell_level_projections(hd, cl$ref, cl$trt, blocks, threads, levels = length(hd$rules))
    else corrected_projections(hd, cl$ref, cl$trt, correction, blocks, threads,
                               levels = length(hd$rules))
    list(m = projection_moments(p), n = p$n)
  })
  m <- lapply(parts, `[[`, "m")
  sizes <- lapply(parts, `[[`, "n")
  w <- if (length(m) == 1L) 1 else stratum_weights(m, sizes, weights, names(cells))
  out <- if (length(m) == 1L) m[[1]][1, ] else combine_moments(m, w)[1, ]
  pairs <- sum(vapply(sizes, function(n) as.numeric(n[1]) * n[2], numeric(1)))
  structure(out, weights = w, pairs = pairs)
}
