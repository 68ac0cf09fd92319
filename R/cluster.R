# The pair scans on remote workers: the methods of the backends of a
# `parallel` cluster and of a `future` plan (R/execution.R), and the cluster's
# sessions.
#
# A remote session (class "korvat_remote") holds the state its workers scan
# and shares out the blocks of a plan; its transport runs a task on each
# worker's range (remote_run()), runs one task whole on one worker
# (remote_whole()), adds to the state (remote_extend()) and streams short
# tasks (remote_stream()): the cluster's below, the future plan's in
# R/backend-future.R. The scan methods are written once over these.
#
# A `parallel` cluster:
# One call opens a session: every worker is asked for its korvat version, host
# and default threads; the call's data go to each worker once and are kept
# there under a key; the row blocks of the plan row_blocks(n, blocks) are cut
# into one contiguous range per worker, in worker order, proportional to the
# worker's threads. Each task sends only its small arguments and receives one
# record per block (or a per-subject table once per call); the caller merges
# the records in block order, so the result is the one of a single process
# scanning all blocks. Closing the session drops the data on the workers.
#
# The messages go through R/cluster-transport.R, node by node, so that a
# failing or vanished worker can be named together with the blocks it was
# given, as soon as it fails.

# Tasks a worker can run on the data of a session: each takes the worker's
# stored state, its block range and threads, and the task's own arguments.
run_cluster_task <- function(state, task, from, to, threads, args) {
  # the scans of the hierarchy read the rows and rules the caller names, by
  # default all of them
  rules <- if (is.null(args$rules)) state$rules else args$rules
  data <- if (is.null(args$rows)) state$data else state$data[args$rows, , drop = FALSE]
  # Kaplan-Meier scoring: each row's curve number (empty with Gehan scoring)
  curve <- if (is.null(args$curve)) integer() else args$curve
  switch(task,
    counts = native_counts(rules, data, curve, state$blocks, from, to, threads, records = TRUE),
    cross = native_cross(rules, data, args$code, curve, state$blocks, from, to, threads,
                         records = TRUE),
    totals = native_totals(rules, data, curve, state$blocks, from, to, threads, records = TRUE),
    levels = native_levels(rules, data, args$bounds,
                           if (is.null(args$weight)) numeric() else args$weight, curve,
                           state$blocks, from, to, threads),
    # the curves' influence is one scan with per-block derivative buffers: one
    # worker runs it whole
    influence = native_influence(rules, data, curve, group = args$code, blocks = args$blocks,
                                 threads = threads),
    split = split_native(rules, data, args$n_ref, args$unknown, args$applies, args$tte, args$km,
                         threads),
    score_influence = native_influence(rules, data, X = args$x, use_delta = args$use_delta,
                                       blocks = args$blocks, threads = threads),
    eval = native_totals_model("likelihood", state$X, m = state$m,
                               stratum_end = state$stratum_end, beta = args$beta,
                               log_delta = args$log_delta, use_delta = args$use_delta,
                               need_info = args$need_info, blocks = state$blocks,
                               block_from = from, block_to = to, threads = threads,
                               records = TRUE),
    scores = native_totals_model("score_sums", state$X, m = state$m,
                                 stratum_end = state$stratum_end, group = state$group,
                                 rules = state$rules, data = state$data, codes = raw(0),
                                 beta = args$beta, log_delta = args$log_delta,
                                 use_delta = args$use_delta, blocks = state$blocks,
                                 block_from = from, block_to = to, threads = threads,
                                 records = TRUE),
    simulate = simulate_chunk(state, args$size, args$streams, args$trials),
    # the counting evaluator on a slice of the subjects (R/counting.R)
    count_cross = , count_all = count_slice(task, rules, data, from, to, args),
    stop(sprintf("unknown cluster task \"%s\"", task)))
}

# Data of the sessions open on this process when it serves as a worker.
worker_sessions <- new.env(parent = emptyenv())

# Worker side: keep, run on, and drop a session's data.
cluster_stage <- function(key, state) {
  assign(key, state, envir = worker_sessions)
  TRUE
}

worker_state <- function(key) {
  if (!exists(key, envir = worker_sessions, inherits = FALSE))
    stop("this worker holds no data for the call (was it restarted?)")
  get(key, envir = worker_sessions)
}

cluster_extend <- function(key, more) {
  state <- worker_state(key)
  state[names(more)] <- more
  assign(key, state, envir = worker_sessions)
  TRUE
}

# A condition of this package raised by a task goes back whole, so that the
# caller raises it again with its class (parallel's workers keep only the
# message of an error).
cluster_task <- function(key, task, from, to, threads, args) {
  tryCatch(run_cluster_task(worker_state(key), task, from, to, threads, args),
           korvat_error = function(e) structure(list(condition = e),
                                                class = "korvat_worker_condition"))
}

cluster_drop <- function(key) {
  if (exists(key, envir = worker_sessions, inherits = FALSE)) rm(list = key, envir = worker_sessions)
  TRUE
}

# What a worker reports before anything else is sent. It must run where korvat
# is missing or different, so it refers to nothing of this package and is sent
# with the base environment.
worker_probe <- function() {
  v <- tryCatch(as.character(utils::packageVersion("korvat")), error = function(e) NA_character_)
  th <- NA_integer_
  if (!is.na(v)) th <- tryCatch(korvat::korvat_threads(), error = function(e) NA_integer_)
  list(version = v, threads = th, host = Sys.info()[["nodename"]], libs = .libPaths())
}

korvat_version <- function() as.character(utils::packageVersion("korvat"))

# Before a call uses the cluster: reads the answers an interrupted call left
# behind, waiting at most `wait` seconds for workers still finishing it. A
# worker that cannot settle stops the call with a classed error saying what
# to do, never with a message of parallel's internals.
settle_cluster <- function(cluster, wait = 2) {
  lost <- which(vapply(seq_along(cluster), function(w) is_broken(cluster[[w]]), TRUE))
  if (length(lost)) cluster_broken(cluster, lost[1L], "lost its connection in an earlier korvat call")
  deadline <- Sys.time() + wait
  for (w in seq_along(cluster)) {
    node <- cluster[[w]]
    while (owed(node) > 0L) {
      # a little longer for the answers queued right behind the first
      left <- max(as.numeric(deadline - Sys.time(), units = "secs"), 0.5)
      if (!node_ready(node, left))
        abort(class = c("korvat_error_cluster_busy", "korvat_error_cluster"), sprintf(paste0(
          "cluster worker %d of %d is still finishing an interrupted korvat call; wait for it ",
          "and call again (its answer is then collected), or make a new cluster ",
          "(parallel::stopCluster() and parallel::makePSOCKcluster())"), w, length(cluster)),
          data = list(worker = w))
      ok <- tryCatch({
        node_collect(node)
        TRUE
      }, error = function(e) if (is_time_limit(e)) stop(e) else FALSE)
      if (!ok) cluster_broken(cluster, w, "lost its connection after an interrupted korvat call")
    }
  }
  invisible()
}

cluster_broken <- function(cluster, w, what) {
  abort(class = c("korvat_error_cluster_broken", "korvat_error_cluster"), sprintf(paste0(
    "cluster worker %d of %d %s; the cluster cannot be used as it is: leave that worker out ",
    "(cl[-%d]) or make a new cluster (parallel::stopCluster() and parallel::makePSOCKcluster())"),
    w, length(cluster), what, w), data = list(worker = w))
}

cluster_counter <- new.env(parent = emptyenv())

# Opens a session for one call on `cluster`. `state` is the list of data the
# tasks read (rules, data matrix, ...); `threads` and `blocks` are the
# caller's arguments, NULL for the defaults.
open_cluster <- function(cluster, state, n, threads = NULL, blocks = NULL) {
  # `cluster`, `threads` and `blocks` were checked by execution_options()
  settle_cluster(cluster)
  session <- new.env(parent = emptyenv())
  class(session) <- c("korvat_cluster", "korvat_remote", "korvat_session")
  session$cluster <- cluster
  session$workers <- length(cluster)
  session$workers_are <- "cluster workers"
  session$hosts <- rep("?", session$workers)
  session$dead <- rep(FALSE, session$workers)
  session$staged <- rep(FALSE, session$workers)
  session$pending <- rep(FALSE, session$workers)

  probe <- worker_probe
  environment(probe) <- baseenv()
  info <- cluster_exchange(session, "while checking its korvat version",
                           function(w) list(fun = probe, args = list()))
  session$hosts <- vapply(info, function(x) x$host, "")
  here <- korvat_version()
  for (w in seq_along(info)) {
    v <- info[[w]]$version
    if (is.na(v) || !identical(v, here) || is.na(info[[w]]$threads))
      abort(class = "korvat_error_cluster_version", sprintf(
        "cluster worker %s %s, but this R session has korvat %s; install korvat %s on every worker (worker library paths: %s)",
        worker_name(session, w),
        if (is.na(v)) "cannot find korvat" else if (!identical(v, here))
          sprintf("has korvat %s", v) else "has korvat but cannot load it",
        here, here, paste(info[[w]]$libs, collapse = ", ")))
  }
  session$threads <- if (is.null(threads)) vapply(info, function(x) as.integer(x$threads), 1L)
                     else rep(threads, session$workers)
  session$blocks <- if (is.null(blocks)) default_cluster_blocks(session$threads) else blocks
  bounds <- native_housekeeping("row_blocks", n = as.integer(n), blocks = session$blocks)
  session$n_blocks <- length(bounds) - 1L
  session$n <- as.integer(n)

  cluster_counter$k <- if (is.null(cluster_counter$k)) 1 else cluster_counter$k + 1
  session$key <- sprintf("korvat-%d-%s-%d", Sys.getpid(), format(Sys.time(), "%s"),
                         cluster_counter$k)
  state$blocks <- session$blocks
  # marked before sending, so that a failure on one worker still lets
  # close_cluster() drop the data the others received
  session$staged[] <- TRUE
  cluster_exchange(session, "while receiving the data",
                   function(w) list(fun = cluster_stage, args = list(session$key, state)))
  session
}

# Adds to the data kept on every worker (a fit sends its design once the
# outcome totals are known).
remote_extend <- function(session, more) UseMethod("remote_extend")

remote_extend.korvat_cluster <- function(session, more) {
  cluster_exchange(session, "while receiving the data",
                   function(w) list(fun = cluster_extend, args = list(session$key, more)))
  invisible()
}

# Drops the session's data on every worker still answering; never fails.
# Answers still owed (the call was interrupted while workers were busy) are
# read when they are ready within a moment; a worker still computing keeps
# them owed, and the drop is queued behind its task: the next call on the
# cluster collects both before sending anything (settle_cluster()).
close_cluster <- function(session, wait = 1) {
  if (is.null(session)) return(invisible())
  for (w in which(session$staged & !session$dead)) {
    node <- session$cluster[[w]]
    if (!is.null(node_key(node))) next
    # untracked node (not a socket): receive what it owes, then drop
    if (session$pending[w])
      tryCatch(node_receive(node), error = function(e) session$dead[w] <- TRUE)
    session$pending[w] <- FALSE
    if (!session$dead[w]) tryCatch({
      node_send(node, cluster_drop, list(session$key))
      node_receive(node)
    }, error = function(e) NULL)
  }
  # a broken node (a message may have been cut) is not written to or read again
  tracked <- which(session$staged & !session$dead &
                     vapply(seq_len(session$workers), function(w) {
                       node <- session$cluster[[w]]
                       !is.null(node_key(node)) && !is_broken(node)
                     }, TRUE))
  # the answers owed, read as they come within `wait` seconds in all; a
  # worker still computing keeps them owed, and its drop is queued behind
  session$dead[drain_workers(session$cluster, tracked, wait)] <- TRUE
  for (w in tracked[!session$dead[tracked]]) {
    tryCatch(node_post(session$cluster[[w]], cluster_drop, list(session$key)),
             error = function(e) session$dead[w] <- TRUE)
  }
  tracked <- tracked[!session$dead[tracked]]
  ready <- tracked[vapply(tracked, function(w) owed(session$cluster[[w]]) == 1L, TRUE)]
  drain_workers(session$cluster, ready, wait)
  session$staged[] <- FALSE
  invisible()
}

close_session.korvat_cluster <- function(b, wait = 1) close_cluster(b, wait)

# Eight blocks per worker thread: the split between workers then follows their
# thread counts closely, and each worker's own threads share out their blocks
# with an even tail. Never fewer than the single-process default.
default_cluster_blocks <- function(threads) as.integer(max(32L, 8L * sum(threads)))

# Contiguous ranges [from, to) of `n_blocks` blocks, in worker order, sized in
# proportion to each worker's threads.
split_blocks <- function(n_blocks, threads) {
  cuts <- round(n_blocks * cumsum(threads) / sum(threads))
  from <- c(0, cuts[-length(cuts)])
  data.frame(from = as.integer(from), to = as.integer(cuts))
}

worker_name <- function(session, w) {
  sprintf("%d of %d (host %s)", w, session$workers, session$hosts[w])
}

block_text <- function(ranges, w) {
  sprintf("row blocks %d to %d of %d", ranges$from[w] + 1L, ranges$to[w], ranges$to[nrow(ranges)])
}

# Sends one message to each listed worker, then receives the answers in worker
# order (`what` says what the worker was doing, as text or a function of the
# worker). A worker that answers with an error, or whose connection fails, stops
# the call with an error naming it and `what` it was doing; the answers of the
# other workers are still received so the cluster stays usable, and nothing is
# returned.
cluster_exchange <- function(session, what, message, workers = seq_len(session$workers)) {
  failure <- NULL
  fail <- function(w, text) {
    if (is.null(failure))
      failure <<- list(worker = w, message = sprintf("cluster worker %s failed %s: %s",
                                                     worker_name(session, w),
                                                     if (is.function(what)) what(w) else what, text))
  }
  raise <- function() abort(class = "korvat_error_cluster_worker", failure$message,
                            data = list(worker = failure$worker))
  sent <- logical(session$workers)
  for (w in workers) {
    m <- message(w)
    err <- tryCatch({
      node_post(session$cluster[[w]], m$fun, m$args)
      NULL
    }, error = function(e) e)
    if (inherits(err, "error") && is_time_limit(err)) stop(err)
    if (!is.null(err)) err <- conditionMessage(err)
    if (is.null(err)) sent[w] <- session$pending[w] <- TRUE
    else {
      session$dead[w] <- TRUE
      mark_broken(session$cluster[[w]])
      fail(w, sprintf("it cannot be reached (%s)", trimws(err)))
    }
  }
  if (!is.null(failure)) raise()
  out <- vector("list", session$workers)
  raised <- NULL
  # answers read as they come: a worker whose connection closes is reported
  # at once, whatever the others are still computing (their answers stay
  # owed and are read when the call ends, or by the next call)
  left <- which(sent)
  while (length(left)) {
    ready <- ready_workers(session$cluster, left, poll_interval)
    if (length(ready)) Sys.sleep(answer_pause)  # see remote_stream()
    for (w in ready) {
      left <- setdiff(left, w)
      session$pending[w] <- FALSE
      answer <- tryCatch(node_collect(session$cluster[[w]]), error = function(e) {
        if (is_time_limit(e)) stop(e)
        session$dead[w] <- TRUE
        fail(w, sprintf("the connection was lost (%s); the worker may have stopped",
                        trimws(conditionMessage(e))))
        NULL
      })
      if (session$dead[w]) raise()
      if (is.null(raised)) raised <- worker_condition(answer)
      if (inherits(answer, "try-error")) fail(w, trimws(as.character(answer)))
      out[w] <- list(answer)
    }
  }
  if (!is.null(raised)) stop(raised)
  if (!is.null(failure)) raise()
  out[workers]
}

# Keeps every worker busy with one task at a time, for work cut into many
# short tasks: `next_args(w)` gives the arguments of worker w's next `task`
# (NULL when none is left) and `take(w, answer)` takes its answer. Answers
# are read as they come; a worker that fails, or whose connection closes,
# stops the call at once with an error naming it and `what(w)` it was doing
# (`hint` may add what to do to a worker's error message); the others'
# answers are read when the session closes.
remote_stream <- function(session, task, what, next_args, take, hint = identity)
  UseMethod("remote_stream")

remote_stream.korvat_cluster <- function(session, task, what, next_args, take, hint = identity) {
  message <- function(w) {
    args <- next_args(w)
    if (is.null(args)) return(NULL)
    list(fun = cluster_task, args = list(session$key, task, 0L, 0L, session$threads[w], args))
  }
  post <- function(w) {
    m <- message(w)
    if (is.null(m)) return(FALSE)
    err <- tryCatch({
      node_post(session$cluster[[w]], m$fun, m$args)
      NULL
    }, error = function(e) e)
    if (inherits(err, "error") && is_time_limit(err)) stop(err)
    if (!is.null(err)) err <- conditionMessage(err)
    if (!is.null(err)) {
      session$dead[w] <- TRUE
      mark_broken(session$cluster[[w]])
      worker_failed(session, w, what(w), sprintf("it cannot be reached (%s)", trimws(err)))
    }
    session$pending[w] <- TRUE
    TRUE
  }
  busy <- integer()
  for (w in seq_len(session$workers)) if (post(w)) busy <- c(busy, w)
  while (length(busy)) {
    ready <- ready_workers(session$cluster, busy, poll_interval)
    # a worker writes its answer piece by piece: the first piece wakes the
    # wait, and a read that has to wait for the rest is where R checks a
    # time limit; a moment's pause lets the rest arrive first
    if (length(ready)) Sys.sleep(answer_pause)
    for (w in ready) {
      session$pending[w] <- FALSE
      answer <- tryCatch(node_collect(session$cluster[[w]]), error = function(e) e)
      if (inherits(answer, "error") && is_time_limit(answer)) stop(answer)
      if (inherits(answer, "error")) {
        session$dead[w] <- TRUE
        worker_failed(session, w, what(w), sprintf(
          "the connection was lost (%s); the worker may have stopped",
          trimws(conditionMessage(answer))))
      }
      cond <- worker_condition(answer)
      if (!is.null(cond)) {
        cond$message <- hint(conditionMessage(cond))
        stop(cond)
      }
      if (inherits(answer, "try-error"))
        worker_failed(session, w, what(w), hint(trimws(as.character(answer))))
      take(w, answer)
      if (!post(w)) busy <- setdiff(busy, w)
    }
  }
  invisible()
}

worker_failed <- function(session, w, what, text) {
  abort(class = "korvat_error_cluster_worker",
        sprintf("cluster worker %s failed %s: %s", worker_name(session, w), what, text),
        data = list(worker = w))
}

# Runs `task` on every worker's range of the `n_blocks` blocks of a plan (the
# row blocks of the subjects unless a task has its own plan); returns the
# answers in block order, one per worker with a non-empty range. `sums` says
# how the answers' per-subject sums add up: "any" (whole numbers: exact in
# any split), "blocks" (fractional sums the routine takes block by block in
# block order) or "whole" (fractional sums it takes in an order of its own).
# A future plan returns the answers of "blocks" one per block and runs
# "whole" in one future, so that its merge is the process's to the bit; a
# cluster adds the workers' sums, which then agree to rounding.
remote_run <- function(session, task, args = list(), n_blocks = session$n_blocks, sums = "any")
  UseMethod("remote_run")

# The sums of a scan of `hd` with per-subject `weight`: see remote_run().
fractional_sums <- function(hd, weight = numeric(), whole = FALSE) {
  if (!uses_km(hd) && all(weight == round(weight))) return("any")
  if (whole) "whole" else "blocks"
}

# Runs `task` whole (blocks 0 to 0: a task with its own plan) on the first
# worker; `what` says what it was doing.
remote_whole <- function(session, task, args, what) UseMethod("remote_whole")

remote_whole.korvat_cluster <- function(session, task, args, what) {
  cluster_exchange(session, what, function(w) {
    list(fun = cluster_task, args = list(session$key, task, 0L, 0L, session$threads[w], args))
  }, workers = 1L)[[1L]]
}

backend_gap.korvat_cluster <- function(b) "the analysis runs on a cluster"

remote_run.korvat_cluster <- function(session, task, args = list(), n_blocks = session$n_blocks,
                                      sums = "any") {
  ranges <- split_blocks(n_blocks, session$threads)
  busy <- which(ranges$to > ranges$from)
  cluster_exchange(session, function(w) sprintf("on %s", block_text(ranges, w)), function(w) {
    list(fun = cluster_task,
         args = list(session$key, task, ranges$from[w], ranges$to[w], session$threads[w], args))
  }, workers = busy)
}

# Adds the rows of a matrix of per-block records in block order.
merge_block_rows <- function(records) {
  m <- do.call(rbind, records)
  total <- numeric(ncol(m))
  for (t in seq_len(nrow(m))) total <- total + m[t, ]
  total
}

# Adds per-worker tables in worker (block) order.
merge_tables <- function(tables) {
  total <- tables[[1L]]
  for (k in seq_along(tables)[-1L]) total <- total + tables[[k]]
  total
}

# Row numbers and rules of a scan of `hd`: NULL for the whole data and every rule.
scan_view <- function(hd) {
  s <- hd$backend
  whole <- is.null(hd$rows) || identical(hd$rows, seq_len(s$n))
  list(rows = if (whole) NULL else as.integer(hd$rows), rules = hd$rules)
}

subject_blocks <- function(hd) {
  length(native_housekeeping("row_blocks", n = nrow(hd$data), blocks = hd$backend$blocks)) -
    1L
}

# The scans of R/scans.R and R/cross-scan.R on remote workers, with the same
# results: to the bit with Gehan scoring (every figure a whole number of
# pairs, or of resampled pairs), and with Kaplan-Meier scoring to the bit on
# a future plan (per-block sums added in block order) and to rounding on a
# cluster (the workers' partial sums of fractional weights are added per
# worker). `blocks` and `threads` are the session's.
backend_counts.korvat_remote <- function(b, hd, blocks, threads) {
  L <- length(hd$rules)
  args <- c(scan_view(hd), list(curve = if (uses_km(hd)) pooled_curve(hd)))
  rec <- remote_run(b, "counts", args, subject_blocks(hd))
  tot <- if (length(rec)) merge_block_rows(rec) else numeric(L + 3L)
  n <- nrow(hd$data)
  list(counts = tot[seq_len(L + 1L)], uninf = tot[L + 2L], cens_tie = tot[L + 3L],
       n_pairs = (0.5 * n) * (n - 1))
}

backend_cross.korvat_remote <- function(b, hd, code, blocks, threads) {
  L <- length(hd$rules)
  n <- nrow(hd$data)
  args <- c(scan_view(hd), list(code = as.integer(code),
                                curve = if (uses_km(hd)) group_curves(code)))
  rec <- remote_run(b, "cross", args, subject_blocks(hd), sums = fractional_sums(hd))
  if (!length(rec))
    return(list(cross_sums = matrix(0, n, 3), by_level = matrix(0, L + 1L, 3)))
  list(cross_sums = merge_tables(lapply(rec, `[[`, "cross_sums")),
       by_level = matrix(merge_block_rows(lapply(rec, `[[`, "by_level")), L + 1L, 3))
}

backend_totals.korvat_remote <- function(b, hd, blocks, threads) {
  n <- nrow(hd$data)
  args <- c(scan_view(hd), list(curve = if (uses_km(hd)) pooled_curve(hd)))
  rec <- remote_run(b, "totals", args, subject_blocks(hd), sums = fractional_sums(hd))
  if (!length(rec)) return(list(w = numeric(n), ties = numeric(n), T = 0))
  tied <- unlist(lapply(rec, `[[`, "T"))
  total_tied <- 0
  for (x in tied) total_tied <- total_tied + x
  list(w = merge_tables(lapply(rec, `[[`, "w")), ties = merge_tables(lapply(rec, `[[`, "ties")),
       T = total_tied)
}

# The pairs across two groups, every level in one visit (cross_levels_native()
# on the workers): the plan's blocks are shared out as the cohort's row
# blocks are; each worker returns its row subjects' sums and its partial
# column sums, added here in block order.
backend_levels.korvat_remote <- function(b, hd, bounds, weight, curve, blocks, threads) {
  n <- nrow(hd$data)
  L <- length(hd$rules)
  args <- c(scan_view(hd), list(bounds = bounds, weight = weight, curve = curve))
  rec <- remote_run(b, "levels", args, b$blocks, sums = fractional_sums(hd, weight, whole = TRUE))
  if (!length(rec))
    return(list(wins = matrix(0, n, L), losses = matrix(0, n, L), ties = numeric(n), uninf = 0,
                cens_tie = 0, n_pairs = 0))
  out <- rec[[1L]]
  for (r in rec[-1L]) {
    for (x in c("wins", "losses", "ties", "uninf", "cens_tie", "n_pairs")) out[[x]] <- out[[x]] + r[[x]]
  }
  out
}

# The split of the undecided cross pairs (undecided_split()), run whole by
# the first worker: the routine takes no range of blocks.
backend_split.korvat_remote <- function(b, hd, n_ref, unknown, applies, tte, threads) {
  args <- c(scan_view(hd), list(n_ref = n_ref, unknown = unknown, applies = applies, tte = tte,
                                km = uses_km(hd)))
  remote_whole(b, "split", args, "while splitting the undecided pairs")
}

# The curves' influence (scan_cross_influence()), run whole by the first
# worker: its per-block derivative buffers are not shared out.
backend_cross_influence.korvat_remote <- function(b, hd, code, blocks, threads) {
  args <- c(scan_view(hd), list(code = as.integer(code), curve = group_curves(code),
                                blocks = as.integer(blocks)))
  remote_whole(b, "influence", args, "while scanning the curves' influence")
}
