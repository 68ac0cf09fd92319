# How a call runs: its threads, its row blocks, whether it shows progress and
# where its pairs are compared (its backend: this process, the workers of a
# `parallel` cluster, or those of the current `future` plan). Every exported
# function that scans pairs builds these options once, with
# execution_options(), after its own argument checks and before its first
# scan, and closes them on exit; nothing below reads `threads`, `blocks` or
# `cluster` again.
#
# The backend is an object with one method per scan (R/scans.R,
# R/cross-scan.R): `backend_counts()`, `backend_cross()`, `backend_totals()`,
# `backend_levels()`, `backend_cross_influence()`, plus the fit's passes
# (`backend_fitter()`), the split of the undecided pairs (`backend_split()`)
# and the simulated trials (`backend_simulations()`). The
# in-process methods call the native routines; those of a cluster or a future
# plan (R/cluster.R) share out the plan's row blocks and merge the answers in
# block order, through their transport (R/cluster-transport.R for a
# cluster, R/backend-future.R for futures).

# Defaults of every call, constants, as the results do not depend on them
# except through `blocks` (which fixes the order of the sums and so is the
# same on every machine and whatever its load): see default_blocks
# (R/checks.R) and default_threads().
default_progress <- FALSE

#' Where the pairs of a call are compared
#'
#' `korvat_backend()` describes where a call's scans of the pairs run; every
#' function with a `cluster` argument takes one, or the value it is made
#' from: `NULL` (this R process, on its threads), a cluster from the
#' `parallel` package (its workers, see [korvat_cluster]) or `"future"`
#' (the workers of the current [future::plan()], see below). The results are
#' the same whatever the backend: for a given `blocks` the same bits as in
#' this process, except on a `parallel` cluster with Kaplan-Meier scoring,
#' whose workers' fractional sums are added worker by worker (agreeing to
#' rounding), and a `parallel` cluster's default `blocks`, which follows its
#' workers' threads.
#'
#' @section Future plans:
#' With `"future"`, each scan cuts its row blocks into one contiguous range
#' per worker of the plan ([future::nbrOfWorkers()]) and evaluates each
#' range in a future (any plan: `sequential`, `multisession`, a PSOCK or MPI
#' cluster through `cluster`, a batch scheduler through
#' `future.batchtools`); the answers are merged in block order, so results
#' are the in-process bits for the same `blocks` (default 32, as in this
#' process). Where a range's per-subject sums could be fractional
#' (Kaplan-Meier scoring, fractional weights), each future returns each of
#' its blocks' sums, which are added here in block order as this process
#' adds them. Each future carries the data it scans (futures keep no state
#' between them), so a scan sends the hierarchy's data matrix once per
#' worker; a btd() fit also sends its distinct covariate rows with each
#' evaluation of the likelihood. Each future runs on `threads` threads, by
#' default its worker's own default (see [korvat_threads()]). The workers
#' need korvat, of the same version (checked in each future:
#' `korvat_error_cluster_version`). The two-group scan of Kaplan-Meier
#' scoring or fractional weights adds its totals over its subjects in an
#' order of its own, so it runs whole in one future (no faster than in this
#' process, but the same bits).
#' [gpc_power()] and [gpc_sample_size()] send their trials in waves of
#' about 0.2 seconds per worker, with `generate` and the objects it names
#' (found as for a cluster).
#'
#' @section Interrupts and failures:
#' In this process a call stops within about a second of Ctrl-C or of a
#' time limit ([setTimeLimit()]), between waves of row blocks (see
#' [korvat_threads()]). On a `parallel` cluster it stops within a quarter of
#' a second, the workers finish the task they hold, and their answers are
#' read before the next call (see [korvat_cluster], Interrupts). With
#' `"future"` the wait for the futures is checked every 0.05 seconds for an
#' interrupt or a time limit, so the call stops at once; under a
#' `sequential` plan the future runs in this process, which stops it as
#' above. The futures already running elsewhere are not cancelled: they
#' finish on their workers and the plan itself collects their results. A
#' `multisession` or `cluster` worker takes its next future only once the
#' one it holds is done, so the next call waits for the interrupted call's
#' futures to end: a worker's share of a scan (its range of blocks), or
#' one wave of [gpc_power()]'s trials. A future whose worker fails or dies
#' stops the call with `korvat_error_cluster_worker`, naming the future and
#' its row blocks or trials, as soon as the plan reports it (for
#' `multisession` and `cluster` plans, at the next poll of that worker's
#' future: a killed worker was reported 0.06 to 0.07 seconds after its
#' death); what becomes of the plan's other workers is the plan's own
#' business.
#'
#' @param x `NULL` or `"process"` (this process), `"future"` (the current
#'   future plan), a cluster from the `parallel` package, or a backend.
#' @return An object of class `korvat_backend`.
#' @examples
#' korvat_backend()
#' if (requireNamespace("future", quietly = TRUE)) {
#'   korvat_backend("future")
#'   h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#'   # any plan: sequential here, future::multisession or a scheduler elsewhere
#'   old <- future::plan(future::sequential)
#'   gpc_counts(h, korvat_trial[1:100, ], group = "arm", cluster = "future")
#'   future::plan(old)
#' }
#' @export
korvat_backend <- function(x = NULL) {
  if (inherits(x, "korvat_backend")) return(x)
  if (is.null(x) || identical(x, "process"))
    return(structure(list(kind = "process"), class = "korvat_backend"))
  if (identical(x, "future")) {
    if (!requireNamespace("future", quietly = TRUE))
      abort(class = "korvat_error_cluster",
            "`cluster = \"future\"` needs the future package; install it, or drop `cluster`")
    return(structure(list(kind = "future"), class = "korvat_backend"))
  }
  if (!inherits(x, "cluster") || length(x) < 1L)
    abort(class = "korvat_error_cluster",
          "`cluster` must be a cluster of at least one worker from the parallel package, ",
          "such as parallel::makePSOCKcluster(2), or \"future\" for the workers of the ",
          "current future plan")
  structure(list(kind = "cluster", cluster = x), class = "korvat_backend")
}

#' @export
print.korvat_backend <- function(x, ...) {
  cat(switch(x$kind,
             process = "korvat backend: this R process\n",
             future = sprintf("korvat backend: the current future plan (%s)\n",
                              class(future::plan())[1]),
             cluster = sprintf("korvat backend: a parallel cluster of %d workers\n",
                               length(x$cluster))))
  invisible(x)
}

# The execution options of one call: `threads` (this process's team),
# `blocks`, `progress`, `backend` (korvat_backend()) and `session`, the
# backend's open session once `stage` has been given (here, or later with
# stage_execution()), whose methods run the scans. `stage` is the state the
# workers need (the rules and data matrix of a scan, the settings of
# simulated trials) and `n` the number of subjects whose row blocks the scans
# cut. `threads` and `blocks` NULL take the defaults; on a parallel cluster
# each worker's own threads and default_cluster_blocks() of them. `given`
# keeps the arguments as given, for the workers.
execution_options <- function(threads = NULL, blocks = NULL, cluster = NULL,
                              progress = default_progress, stage = NULL, n = NULL) {
  backend <- korvat_backend(cluster)
  check_flag(progress, "progress")
  here <- resolve_threads(threads)
  if (!is.null(blocks)) blocks <- resolve_blocks(blocks)
  ex <- structure(list(threads = here, blocks = blocks %||% default_blocks,
                       progress = progress, backend = backend, session = NULL,
                       given = list(threads = threads, blocks = blocks)),
                  class = "korvat_execution")
  if (!is.null(stage)) ex <- stage_execution(ex, stage, n)
  ex
}

# Opens the backend's session with the state the workers read (in this
# process there is nothing to send). `worker_threads` are the threads of
# each worker, NULL for its own default; on a parallel cluster the default
# blocks follow them (default_cluster_blocks()).
stage_execution <- function(ex, state, n, worker_threads = ex$given$threads) {
  ex$session <- switch(ex$backend$kind,
    process = process_session(ex$threads, ex$blocks),
    future = open_future(state, n, worker_threads, ex$blocks),
    cluster = open_cluster(ex$backend$cluster, state, n, worker_threads, ex$given$blocks))
  ex$blocks <- ex$session$blocks
  ex
}

# Drops what the session left on the workers; never fails.
close_execution <- function(ex, wait = 1) {
  if (!is.null(ex$session)) close_session(ex$session, wait)
  invisible()
}

# Whether the scans run in this process (counting, which runs here, is then
# open to them).
runs_here <- function(ex) is.null(ex$session) || inherits(ex$session, "korvat_process")

# The session the scans of `hd` run on: the one attach_execution() gave it,
# or this process.
hd_backend <- function(hd) hd$backend %||% process_backend

process_session <- function(threads = NULL, blocks = NULL)
  structure(list(threads = threads, blocks = blocks, workers = 1L),
            class = c("korvat_process", "korvat_session"))

process_backend <- process_session()

# Lets the scans of R/scans.R run on the session of `ex` for `hd` and any
# hd_subset() of it: on workers that hold the data (a cluster, the futures'
# state), the subset's rows are tracked as row numbers of that data, so only
# row numbers and rules travel with each scan.
attach_execution <- function(hd, ex) attach_session(hd, ex$session)

attach_session <- function(hd, session) {
  if (is.null(session) || inherits(session, "korvat_process")) return(hd)
  hd$backend <- session
  hd$rows <- seq_len(nrow(hd$data))
  hd
}

# ---- the methods of each backend ------------------------------------------
# In this process: the native routine of each scan, with its memory checked
# first. The methods of a cluster or a future plan are in R/cluster.R.

backend_counts <- function(b, hd, blocks, threads) UseMethod("backend_counts")
backend_cross <- function(b, hd, code, blocks, threads) UseMethod("backend_cross")
backend_totals <- function(b, hd, blocks, threads) UseMethod("backend_totals")
backend_levels <- function(b, hd, bounds, weight, curve, blocks, threads)
  UseMethod("backend_levels")
backend_cross_influence <- function(b, hd, code, blocks, threads)
  UseMethod("backend_cross_influence")
# The split of the undecided cross pairs (R/winstats-undecided.R).
backend_split <- function(b, hd, n_ref, unknown, applies, tte, threads)
  UseMethod("backend_split")
# The fit function of a btd() engine and path (R/btd-paths.R).
backend_fitter <- function(b, engine, path) UseMethod("backend_fitter")
# The simulated trials of one size of gpc_power() (R/power.R,
# R/cluster-simulations.R).
backend_simulations <- function(b, settings, size, streams, progress)
  UseMethod("backend_simulations")
close_session <- function(b, wait = 1) UseMethod("close_session")
# Why counting (which runs in this process) is not open to the scans: NULL here.
backend_gap <- function(b) UseMethod("backend_gap")

backend_counts.korvat_process <- function(b, hd, blocks, threads)
  native_counts(hd$rules, hd$data, curve = scan_curve(hd, pooled_curve(hd)), blocks = blocks,
                threads = threads)

backend_cross.korvat_process <- function(b, hd, code, blocks, threads) {
  check_cross_memory(nrow(hd$data), blocks, threads, km = uses_km(hd))
  native_cross(hd$rules, hd$data, code, curve = scan_curve(hd, group_curves(code)),
               blocks = blocks, threads = threads)
}

backend_totals.korvat_process <- function(b, hd, blocks, threads) {
  check_totals_memory(nrow(hd$data), blocks, threads, km = uses_km(hd))
  native_totals(hd$rules, hd$data, curve = scan_curve(hd, pooled_curve(hd)), blocks = blocks,
                threads = threads)
}

backend_levels.korvat_process <- function(b, hd, bounds, weight, curve, blocks, threads) {
  check_cross_levels_memory(nrow(hd$data), first_group_rows(bounds), length(hd$rules), blocks,
                            threads)
  native_levels(hd$rules, hd$data, bounds, weight, curve, blocks = blocks, threads = threads)
}

# The rows of the first group of every stratum, from the `bounds` of a
# two-group plan (per stratum: the end of its first group, its end).
first_group_rows <- function(bounds) {
  ends <- bounds[c(FALSE, TRUE)]
  sum(bounds[c(TRUE, FALSE)] - c(0L, utils::head(ends, -1L)))
}

backend_cross_influence.korvat_process <- function(b, hd, code, blocks, threads)
  native_influence(hd$rules, hd$data, group_curves(code), group = code, blocks = blocks,
                   threads = threads)

backend_split.korvat_process <- function(b, hd, n_ref, unknown, applies, tte, threads)
  split_native(hd$rules, hd$data, n_ref, unknown, applies, tte, uses_km(hd), threads)

backend_simulations.korvat_process <- function(b, settings, size, streams, progress) {
  bar <- progress_bar(progress, length(streams))
  out <- matrix(NA_real_, length(streams), 2L, dimnames = list(NULL, c("estimate", "p")))
  settings <- trial_settings(settings)
  for (k in seq_along(streams)) {
    out[k, ] <- simulate_trial(settings, size, streams[[k]], k)
    bar$tick(k)
  }
  bar$close()
  out
}

close_session.korvat_process <- function(b, wait = 1) invisible()

backend_gap.korvat_process <- function(b) NULL

# ---- threads ----------------------------------------------------------------

#' The number of worker threads korvat uses
#'
#' `korvat_threads()` gives the default number of threads of a call: the
#' OpenMP runtime's default team size (it follows, for example, the
#' `OMP_NUM_THREADS` environment variable), capped by the session's setting.
#' `korvat_threads(k)` sets that cap for the session, as
#' `data.table::setDTthreads()` does (it is the option `korvat.threads`,
#' which can also be set directly); `korvat_threads(NULL)` removes it.
#'
#' @section Threads korvat uses:
#' When `threads` is not given, a call takes `korvat_threads()` (the test
#' suite sets 2; `OMP_NUM_THREADS` is read only when R starts), but no more
#' than the processors that other running work leaves idle when the call
#' starts (the runnable tasks of `/proc/loadavg` on Linux): on a machine
#' already busy, a second thread would wait for a processor at every join
#' and make the call slower than one thread. A given `threads` is used as
#' given, within these limits that hold for every scan: never more threads
#' than processors or row blocks; one thread for a scan of fewer than about
#' 260,000 pairs per thread, where starting a team costs more than it saves;
#' one thread in a process forked from one that loaded korvat (as
#' [parallel::mclapply()] does), whose copy of the OpenMP runtime cannot
#' safely start a team. After each call the runtime's idle threads are let
#' go instead of spinning while R works. None of this changes a result: the
#' figures are the same bits on any number of threads, since the row blocks
#' that fix the order of the sums do not follow the team (by default 32 on
#' every machine, busy or idle).
#'
#' @section Interrupting a long call:
#' The scans over all pairs run their row blocks in waves of a fraction of a
#' second and look for a user interrupt (Ctrl-C, Esc) and for a time limit
#' of [setTimeLimit()] between waves, on R's own thread. A call then stops
#' within about a second with no thread left running (on a machine busy
#' with other work, or with few row blocks for many subjects, a wave can take
#' longer: one row block per thread). On a `cluster` (see [korvat_cluster])
#' the workers finish the blocks they were given; the next call on that
#' cluster first collects their late answers.
#' @param threads A whole number of threads from 1 to 1024, or `NULL`; when
#'   missing, the setting is only read.
#' @return Without `threads`, an integer of at least 1; with it, the
#'   previous setting (`NULL` when there was none), invisibly.
#' @examples
#' korvat_threads()
#' old <- korvat_threads(1)
#' korvat_threads()
#' korvat_threads(old)
#' @export
korvat_threads <- function(threads) {
  if (missing(threads)) return(thread_setting())
  old <- getOption("korvat.threads")
  if (!is.null(threads)) threads <- resolve_threads(threads)
  options(korvat.threads = threads)
  invisible(old)
}
