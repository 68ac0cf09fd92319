# The simulated trials of gpc_power() on remote workers (a cluster's or a
# future plan's session, R/cluster.R).
#
# The settings (hierarchy, `generate` with what it uses, its further
# arguments) go to each worker once per call. The trials are then handed out
# in waves: each worker holds one task of a few trials at a time, sized so
# that it takes about `simulation_wave` seconds, and gets its next task as soon
# as it answers. An interrupt or a time limit therefore leaves at most one
# short task per worker unanswered, which the end of the call reads (the
# cluster is in step again for any later call, korvat's or parallel's own),
# and a worker that dies is reported as soon as its connection closes. Each
# trial draws from its own stream, so the result does not depend on how the
# trials fall to the workers.

simulation_wave <- 0.2

# `generate` as sent to the workers: the function, the objects it uses that
# live in the global environment (found as the future package finds them,
# with globals::globalsOf(), through the functions it calls), and the
# attached packages it takes functions from. A function defined at top level
# refers to the global environment, which is not sent with it: the workers
# put these objects in an environment of their own and point the functions
# there.
ship_function <- function(f) {
  found <- tryCatch(globals::globalsOf(f, envir = environment(f), mustExist = FALSE),
                    error = function(e) NULL)
  if (is.null(found)) return(list(fun = f, globals = list(), packages = character()))
  where <- attr(found, "where")
  from_global <- vapply(where, function(e) identical(e, globalenv()), TRUE)
  pkgs <- unique(vapply(where[!from_global], function(e) {
    nm <- environmentName(e)
    if (startsWith(nm, "package:")) sub("^package:", "", nm) else ""
  }, ""))
  base <- c("base", "stats", "utils", "methods", "graphics", "grDevices", "datasets", "tools",
            "parallel", "compiler", "grid", "splines", "stats4", "tcltk")
  list(fun = f, globals = as.list(unclass(found))[from_global],
       packages = setdiff(pkgs[nzchar(pkgs)], c(base, "korvat")))
}

# Worker side: the function back, with its objects and packages in reach.
unship_function <- function(shipped) {
  for (p in shipped$packages) {
    if (!requireNamespace(p, quietly = TRUE))
      abort(class = "korvat_error_argument", sprintf(paste0(
        "`generate` uses package %s, which this worker cannot load; install it on every worker"),
        p))
    if (!paste0("package:", p) %in% search())
      suppressPackageStartupMessages(attachNamespace(p))
  }
  f <- shipped$fun
  if (!length(shipped$globals)) return(f)
  home <- list2env(shipped$globals, parent = globalenv())
  for (nm in names(shipped$globals)) {
    x <- home[[nm]]
    if (is.function(x) && identical(environment(x), globalenv())) {
      environment(x) <- home
      assign(nm, x, envir = home)
    }
  }
  if (identical(environment(f), globalenv())) environment(f) <- home
  f
}

# What the workers of one gpc_power() call hold: the settings, with
# `generate` shipped.
simulation_state <- function(settings) {
  shipped <- ship_function(settings$generate)
  settings$generate <- NULL
  list(settings = settings, shipped = shipped)
}

# Worker side: the trials of one task, a matrix of estimates and p values.
simulate_chunk <- function(state, size, streams, trials) {
  settings <- trial_settings(state$settings)
  # the caller's evaluation options, set (or unset) for these trials only
  old <- options(settings$options)
  on.exit(options(old), add = TRUE)
  settings$generate <- unship_function(state$shipped)
  t(vapply(seq_along(streams), function(b) simulate_trial(settings, size, streams[[b]], trials[b]),
           c(estimate = 0, p = 0)))
}

# The trials of one size on the session's workers, in waves.
backend_simulations.korvat_remote <- function(b, settings, size, streams, progress) {
  session <- b
  n <- length(streams)
  out <- matrix(NA_real_, n, 2L, dimnames = list(NULL, c("estimate", "p")))
  bar <- progress_bar(progress, n)
  on.exit(bar$close())
  given <- vector("list", session$workers)
  chunk <- rep(1L, session$workers)
  started <- numeric(session$workers)
  next_trial <- 1L
  done <- 0L
  what <- function(w) {
    idx <- given[[w]]
    sprintf("on simulated trials %d to %d of size %d", idx[1], idx[length(idx)], size)
  }
  task <- function(w) {
    if (next_trial > n) return(NULL)
    idx <- next_trial:min(n, next_trial + chunk[w] - 1L)
    next_trial <<- idx[length(idx)] + 1L
    given[[w]] <<- idx
    started[w] <<- proc_seconds()
    list(size = size, streams = streams[idx], trials = idx)
  }
  take <- function(w, answer) {
    out[given[[w]], ] <<- answer
    done <<- done + length(given[[w]])
    bar$tick(done)
    took <- proc_seconds() - started[w]
    # the next task of this worker sized for a wave of about simulation_wave seconds
    per <- took / length(given[[w]])
    chunk[w] <<- as.integer(max(1, min(4 * chunk[w], floor(simulation_wave / max(per, 1e-6)))))
  }
  remote_stream(session, "simulate", what, task, take, hint = generate_hint)
  out
}

proc_seconds <- function() as.numeric(proc.time()[["elapsed"]])

# What to do when `generate` cannot find something on a worker.
generate_hint <- function(text) {
  if (!grepl("could not find function|object '.*' not found", text)) return(text)
  paste0(text, "; `generate` runs on the workers, which receive the objects and functions named ",
         "in it and in the functions it calls, but not those reached otherwise (through get(), ",
         "a string, or a package that is not attached): pass them to `generate` as arguments ",
         "through `...`, or send them first with parallel::clusterExport()")
}
