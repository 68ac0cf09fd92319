# The transport of the future backend: the remote session of R/cluster.R
# with every task a future of the current plan (future::plan()), so that any
# plan the future package knows (sequential, multisession, a PSOCK or MPI
# cluster, a batch scheduler through future.batchtools) runs the same scans.
#
# Futures keep no state between them: each carries the state it scans (the
# rules and data matrix, a fit's design, the trials' settings) and the
# worker-side function of a cluster task (run_cluster_task(), R/cluster.R).
# The wait for the futures polls them in turn (future::resolved()), a short
# pause at a time, so that an interrupt or a time limit is seen within that
# pause and a future whose worker fails is reported as soon as the plan says
# so, whatever the other futures are doing. Answers are taken in block
# order; where the per-subject sums of a range could be fractional (`sums`
# of remote_run()), each future returns its blocks' sums one by one, which
# the merge adds in block order as the process does, or, for a routine that
# adds its range's sums in an order of its own (the two-group scan's
# uninformative totals, summed over its row subjects), the range runs whole
# in one future; so every result is the in-process bits for the same blocks.

# Seconds between two polls of the futures still running.
future_poll <- 0.05

open_future <- function(state, n, threads, blocks) {
  session <- new.env(parent = emptyenv())
  class(session) <- c("korvat_future", "korvat_remote", "korvat_session")
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  # a plan without a fixed number of workers (a scheduler) gets one range per block
  if (length(workers) != 1L || is.na(workers) || !is.finite(workers)) workers <- blocks
  session$workers <- as.integer(max(1, min(workers, blocks)))
  session$workers_are <- "future workers"
  session$in_process <- inherits(future::plan("next"), "uniprocess")
  session$threads <- rep(if (is.null(threads)) NA_integer_ else as.integer(threads),
                         session$workers)
  session$blocks <- blocks
  session$n <- as.integer(n)
  session$n_blocks <- length(native_housekeeping("row_blocks", n = as.integer(n),
                                                blocks = blocks)) - 1L
  session$version <- korvat_version()
  state$blocks <- blocks
  session$state <- state
  session
}

close_session.korvat_future <- function(b, wait = 1) {
  # futures still running are the plan's: they finish on their workers
  b$state <- NULL
  invisible()
}

backend_gap.korvat_future <- function(b) "the analysis runs on the workers of a future plan"

remote_extend.korvat_future <- function(session, more) {
  session$state[names(more)] <- more
  invisible()
}

remote_run.korvat_future <- function(session, task, args = list(), n_blocks = session$n_blocks,
                                     sums = "any") {
  # a routine that sums its range in its own order runs whole in one future
  ranges <- split_blocks(n_blocks, rep(1L, if (sums == "whole") 1L else session$workers))
  busy <- which(ranges$to > ranges$from)
  what <- function(k) sprintf("on %s", block_text(ranges, busy[k]))
  futures <- lapply(seq_along(busy), function(k) {
    w <- busy[k]
    launch_future(session, task, ranges$from[w], ranges$to[w], session$threads[w], args,
                  sums == "blocks", k, what(k))
  })
  answers <- await_futures(session, futures, what)
  if (sums == "blocks") unlist(answers, recursive = FALSE) else answers
}

remote_whole.korvat_future <- function(session, task, args, what) {
  f <- launch_future(session, task, 0L, 0L, session$threads[1L], args, FALSE, 1L, what)
  await_futures(session, list(f), function(k) what)[[1L]]
}

# Keeps one future per worker running, each a short task (see the method of
# a cluster in R/cluster.R).
remote_stream.korvat_future <- function(session, task, what, next_args, take, hint = identity) {
  running <- vector("list", session$workers)
  post <- function(w) {
    args <- next_args(w)
    running[w] <<- list(if (!is.null(args))
      launch_future(session, task, 0L, 0L, session$threads[w], args, FALSE, w, what(w)))
    !is.null(args)
  }
  busy <- Filter(post, seq_len(session$workers))
  while (length(busy)) {
    for (w in busy) {
      if (!future_ready(session, running[[w]], w, what(w))) next
      take(w, future_answer(session, running[[w]], w, what(w), hint))
      if (!post(w)) busy <- setdiff(busy, w)
    }
    if (length(busy)) wait_a_poll()
  }
  invisible()
}

# A future running `task` on the blocks [from, to) of the session's state,
# with `threads` (NA: the worker's default); `k` and `what` name it in an
# error. The expression checks the worker's korvat before it calls it, so a
# worker without korvat, or with another version, says so. A plan that
# cannot start the future (its worker lost) stops the call at once.
launch_future <- function(session, task, from, to, threads, args, per_block, k, what) {
  expr <- quote({
    v <- tryCatch(as.character(utils::packageVersion("korvat")), error = function(e) NA_character_)
    if (!identical(v, version)) {
      list(korvat_future_version = v, host = Sys.info()[["nodename"]], libs = .libPaths())
    } else {
      get("future_task", envir = asNamespace("korvat"))(state, task, from, to, threads, args,
                                                          per_block)
    }
  })
  f <- tryCatch(protocol_step(session,
    future::future(expr, substitute = FALSE, seed = NULL, packages = NULL,
                   globals = list(version = session$version, state = session$state, task = task,
                                  from = as.integer(from), to = as.integer(to),
                                  threads = as.integer(threads), args = args,
                                  per_block = per_block))),
    error = function(e) e)
  if (inherits(f, "error")) {
    if (is_time_limit(f)) stop(f)
    future_failed(session, k, what, future_loss(f))
  }
  f
}

# Worker side: the task over the range, or block by block; a condition of
# this package goes back whole (as from a cluster's worker: cluster_task()).
future_task <- function(state, task, from, to, threads, args, per_block) {
  if (is.na(threads)) threads <- default_threads()
  tryCatch({
    if (per_block) lapply(seq.int(from, length.out = to - from), function(b)
      run_cluster_task(state, task, b, b + 1L, threads, args))
    else run_cluster_task(state, task, from, to, threads, args)
  }, korvat_error = function(e) structure(list(condition = e), class = "korvat_worker_condition"))
}

# The answers of `futures`, in their order, read as they come.
await_futures <- function(session, futures, what) {
  out <- vector("list", length(futures))
  left <- seq_along(futures)
  repeat {
    for (k in left) {
      if (!future_ready(session, futures[[k]], k, what(k))) next
      out[k] <- list(future_answer(session, futures[[k]], k, what(k)))
      left <- setdiff(left, k)
    }
    if (!length(left)) break
    wait_a_poll()
  }
  out
}

# A call of the future package that talks to a worker: sending a future,
# asking whether it is done, reading its answer. An interrupt or a time limit
# that cut one of them midway would leave a message half sent or half read on
# the worker's connection, and the plan's next future, whoever makes it, would
# read the rest as its answer; so interrupts wait until the step is over (each
# is short: an answer is read only once the future is done). Between steps,
# in the polls' pauses, the call stops at once, and the futures it leaves
# running are the plan's: its next future waits for them. A plan that
# evaluates futures in this process (sequential) runs the whole task inside
# future(), which must stay interruptible, and has no connection to keep.
protocol_step <- function(session, expr) {
  if (session$in_process) expr else suspendInterrupts(expr)
}

wait_a_poll <- function() {
  Sys.sleep(future_poll)
  check_interrupt()
}

future_ready <- function(session, f, k, what) {
  ok <- tryCatch(protocol_step(session, future::resolved(f)), error = function(e) e)
  if (inherits(ok, "error")) {
    if (is_time_limit(ok)) stop(ok)
    future_failed(session, k, what, future_loss(ok))
  }
  isTRUE(ok)
}

future_answer <- function(session, f, k, what, hint = identity) {
  answer <- tryCatch(protocol_step(session, future::value(f)), error = function(e) e)
  if (inherits(answer, "error")) {
    if (is_time_limit(answer)) stop(answer)
    future_failed(session, k, what, hint(future_loss(answer)))
  }
  if (is.list(answer) && "korvat_future_version" %in% names(answer)) {
    v <- answer$korvat_future_version
    abort(class = c("korvat_error_cluster_version", "korvat_error_cluster"), sprintf(
      "future %d of %d (host %s) %s, but this R session has korvat %s; install korvat %s where the plan's futures run (their library paths: %s)",
      k, session$workers, answer$host,
      if (is.na(v)) "cannot find korvat" else sprintf("has korvat %s", v),
      session$version, session$version, paste(answer$libs, collapse = ", ")))
  }
  cond <- worker_condition(answer)
  if (!is.null(cond)) {
    cond$message <- hint(conditionMessage(cond))
    stop(cond)
  }
  answer
}

# What an error of the future package says, and that the worker may have
# stopped when the future package lost it.
future_loss <- function(e) {
  text <- trimws(conditionMessage(e))
  if (inherits(e, "FutureError"))
    sprintf("the future's worker was lost (%s); it may have stopped", text)
  else text
}

future_failed <- function(session, k, what, text) {
  abort(class = c("korvat_error_cluster_worker", "korvat_error_cluster"),
        sprintf("future %d of %d failed %s: %s", k, session$workers, what, text),
        data = list(worker = k))
}
