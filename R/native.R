# Every native routine is reached through call_native(). The routines stop
# with Rcpp's condition classes; the R checks before them are meant to catch
# every input they would refuse, so an error that still comes from one is
# re-signalled as korvat's own ("korvat_error_native", or "korvat_error_memory"
# for a failed allocation), keeping one family of conditions for callers.
# The argument list of the housekeeping routine that lets the runtime's idle
# threads go, built once: it runs after every native call.
release_threads_task <- list(task = "release_threads")

call_native <- function(.NAME, ...) {
  # idle threads of the runtime would spin after the call on a processor
  # another process may need: let them go once the routine is done
  on.exit(.Call(`_korvat_cpp_housekeeping`, release_threads_task))
  tryCatch(.Call(.NAME, ...), error = function(e) {
    if (inherits(e, "korvat_error")) stop(e)
    msg <- conditionMessage(e)
    # a scan stopped by setTimeLimit() between its waves: R's own condition
    if (is_time_limit(e)) stop(e)
    if (grepl("bad_alloc|cannot allocate", msg))
      abort("not enough memory for the computation (", msg, "); see ?korvat_memory",
            class = c("korvat_error_memory", "korvat_error_native"))
    abort("a native routine refused its input: ", msg,
          ". This is a bug in korvat's checks; please report it with the call.",
          class = "korvat_error_native")
  })
}

# R stops a computation past setTimeLimit() with a plain error, raised by the
# first check for interrupts after the limit, wherever that falls. A handler
# that recovers from an expected failure (an unreadable file, say) must pass
# this one on: swallowed, it lets the computation run on with no limit left.
is_time_limit <- function(e) grepl("reached (elapsed|CPU) time limit", conditionMessage(e))
