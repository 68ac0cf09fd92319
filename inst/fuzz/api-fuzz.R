# Careless-data campaign against every exported function and S3 method of
# korvat (the native routines have their own campaign, fuzz.R).
#
# Usage: Rscript api-fuzz.R [--calls N] [--seed S] [--lib PATH] [--batch B]
#                           [--time-limit SECONDS] [--only NAME[,NAME]] [--replay K]
#
# Call k is drawn from its own seed (seed + k): `--replay k` rebuilds it, prints
# it in full and runs it in this process. The calls run in child R processes,
# B at a time; a child logs each call before making it. A parent watchdog
# kills a child whose call outlives the hard time limit (a hang in native code
# cannot be interrupted from R) and restarts after a crash, recording the call.
#
# A call passes when it returns an object whose invariants hold, or stops with
# one of korvat's own classed errors ("korvat_error"). It fails on
#   crash      the child process died
#   hang       the call outlived the time limit
#   internal   a base R message leaked out (subscript out of bounds, ...)
#   unclassed  any other error without korvat's class
#   native     an error of a native routine that the R checks let through
#   warning    a warning without korvat's class (the user cannot act on it)
#   invariant  the result breaks an invariant (counts, proportions, ...)
# Exits non-zero when any call failed.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  k <- match(name, args)
  if (is.na(k) || k == length(args)) default else args[[k + 1L]]
}
n_calls <- as.integer(opt("--calls", "2000"))
seed <- as.integer(opt("--seed", "20261216"))
lib <- opt("--lib", "")
batch <- as.integer(opt("--batch", "500"))
time_limit <- as.numeric(opt("--time-limit", "20"))
only <- opt("--only", "")
replay <- as.integer(opt("--replay", "0"))
child_from <- as.integer(opt("--child-from", "0"))
child_to <- as.integer(opt("--child-to", "0"))
log_file <- opt("--log", "")
quiet <- "--quiet" %in% args
# Only for checking the harness itself: the child kills itself at this call.
kill_at <- as.integer(opt("--kill-at", "0"))
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(korvat))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(script), "api-cases.R"), local = TRUE)

callables <- api_callables()
if (nzchar(only)) callables <- callables[intersect(strsplit(only, ",")[[1]], names(callables))]
# Methods of classes the campaign cannot build are reported, not called.
buildable <- vapply(callables, function(e) is.null(e$class) || !is.null(object_makers[[e$class]]),
                    logical(1))
uncovered <- names(callables)[!buildable]
callables <- callables[buildable]
if (!length(callables)) stop("no function to call")
# The functions that take data get three times the calls of the methods.
weights <- vapply(callables, function(e) {
  if (!is.null(e$class)) 1 else if (any(c("data", "hierarchy", "object") %in% names(formals(e$fun)))) 3
  else 1
}, numeric(1))

internal_messages <- paste(c(
  "subscript out of bounds", "missing value where TRUE/FALSE needed", "argument is of length zero",
  "non-conformable", "argument is not interpretable as logical", "invalid 'type'",
  "object of type '.*' is not subsettable", "\\$ operator is invalid", "undefined columns selected",
  "replacement has", "arguments imply differing number of rows", "incorrect number of dimensions",
  "the condition has length > 1", "non-numeric argument", "NAs introduced by coercion",
  "invalid argument to unary operator", "object '.*' not found", "could not find function",
  "unused argument", "is missing, with no default", "cannot coerce", "invalid 'times' argument",
  "dims \\[product", "'x' must be numeric", "variable lengths differ", "invalid factor level",
  "contrasts can be applied only to factors with 2 or more levels",
  "Error in .*: ", "attempt to apply non-function", "comparison .* is possible only"),
  collapse = "|")

one_line <- function(x) {
  x <- gsub("[[:space:]]+", " ", paste(x, collapse = " "))
  if (nchar(x) > 300) paste0(substr(x, 1, 297), "...") else x
}

build_call <- function(k) {
  set.seed(seed + k)
  entry <- callables[[sample.int(length(callables), 1L, prob = weights)]]
  list(entry = entry, call = make_api_call(entry))
}

# Runs call k here; returns list(kind, detail).
run_call <- function(k) {
  b <- tryCatch(build_call(k), error = function(e) e)
  if (inherits(b, "error")) return(list(name = "?", kind = "harness", detail = conditionMessage(b)))
  fun <- callable_function(b$entry)
  call <- b$call
  warned <- character()
  setTimeLimit(elapsed = time_limit, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  res <- withCallingHandlers(
    tryCatch({
      # quote = TRUE: a symbol among the arguments is passed as a value
      utils::capture.output(value <- do.call(fun, call$args, quote = TRUE))
      # a returned object must also print
      if (isNamespaceLoaded("korvat") && any(paste0("print.", class(value)) %in% names(callables)))
        utils::capture.output(print(value))
      list(kind = "ok", value = value)
    }, error = function(e) list(kind = "error", cond = e)),
    warning = function(w) {
      if (!inherits(w, "korvat_warning")) warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  setTimeLimit()
  out <- if (res$kind == "ok") {
    bad <- tryCatch(check_result(res$value, call), error = function(e)
      paste("checking the result failed:", conditionMessage(e)))
    if (length(bad)) list(kind = "invariant", detail = paste(bad, collapse = "; "))
    else list(kind = "ok", detail = "")
  } else {
    e <- res$cond
    msg <- conditionMessage(e)
    kind <- if (inherits(e, "korvat_error_native")) "native"
            else if (inherits(e, "korvat_error")) "error"
            else if (grepl("elapsed time limit", msg)) "hang"
            else if (grepl(internal_messages, msg)) "internal"
            else "unclassed"
    detail <- if (kind == "error") class(e)[1] else paste0(class(e)[1], ": ", msg)
    list(kind = kind, detail = detail)
  }
  if (length(warned) && out$kind %in% c("ok", "error"))
    out <- list(kind = "warning", detail = warned[1])
  c(list(name = call$name), out)
}

if (replay > 0L) {
  b <- build_call(replay)
  cat(sprintf("call %d (seed %d): %s with arguments\n", replay, seed, b$call$name))
  utils::str(b$call$args, give.attr = FALSE, vec.len = 3, list.len = 20)
  cat("dput:\n")
  dput(b$call$args)
  r <- run_call(replay)
  cat(sprintf("result: %s %s\n", r$kind, r$detail))
  quit(status = 0)
}

if (child_from > 0L) {
  con <- file(log_file, open = "a")
  writeLines(sprintf("PID %d", Sys.getpid()), con)
  flush(con)
  for (k in seq.int(child_from, child_to)) {
    writeLines(sprintf("CALL %d", k), con)
    flush(con)
    if (k == kill_at) tools::pskill(Sys.getpid(), tools::SIGKILL)
    r <- run_call(k)
    writeLines(sprintf("RES\t%d\t%s\t%s\t%s", k, r$name, r$kind, one_line(r$detail)), con)
    flush(con)
  }
  writeLines("DONE", con)
  close(con)
  quit(status = 0)
}

# ---- parent -----------------------------------------------------------------
# Thousands of small scans: OpenMP threads that spin between parallel regions
# would make each one many times slower on a shared machine.
if (!nzchar(Sys.getenv("OMP_WAIT_POLICY"))) Sys.setenv(OMP_WAIT_POLICY = "passive")
log_file <- tempfile("korvat-api-fuzz-", fileext = ".log")
invisible(file.create(log_file))
rscript <- file.path(R.home("bin"), "Rscript")
alive <- function(pid) {
  st <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid), n = 1L),
                                  error = function(e) ""))
  nzchar(st) && !grepl("^[0-9]+ \\(.*\\) Z", st)
}
started <- Sys.time()
from <- 1L
failures_seen <- 0L
last_lines <- function() readLines(log_file, warn = FALSE)
while (from <= n_calls) {
  to <- min(from + batch - 1L, n_calls)
  mark <- length(last_lines())
  system2(rscript, c(shQuote(script), "--calls", n_calls, "--seed", seed, "--child-from", from,
                     "--child-to", to, "--log", shQuote(log_file), "--time-limit", time_limit,
                     "--batch", batch, "--kill-at", kill_at, if (nzchar(only)) c("--only", shQuote(only)),
                     if (nzchar(lib)) c("--lib", shQuote(lib))),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  pid <- NA_integer_
  hard <- time_limit * 2 + 20
  repeat {
    Sys.sleep(0.2)
    lines <- last_lines()
    new <- if (length(lines) > mark) lines[(mark + 1L):length(lines)] else character()
    if (is.na(pid)) {
      p <- grep("^PID ", new, value = TRUE)
      if (length(p)) pid <- as.integer(sub("^PID ", "", p[1]))
      else if (difftime(Sys.time(), file.info(log_file)$mtime %||% started, units = "secs") > 120 &&
               !length(new)) stop("the fuzz child did not start")
      next
    }
    if (length(new) && new[length(new)] == "DONE") break
    idle <- as.numeric(difftime(Sys.time(), file.info(log_file)$mtime, units = "secs"))
    if (!alive(pid) || idle > hard) {
      if (alive(pid)) {
        tools::pskill(pid, tools::SIGKILL)
        kind <- "hang"
      } else kind <- "crash"
      Sys.sleep(0.3)
      lines <- last_lines()
      calls <- grep("^CALL ", lines[(mark + 1L):length(lines)], value = TRUE)
      if (!length(calls)) stop("the fuzz child died before its first call")
      k <- as.integer(sub("^CALL ", "", calls[length(calls)]))
      nm <- tryCatch(build_call(k)$call$name, error = function(e) "?")
      cat(sprintf("RES\t%d\t%s\t%s\t%s\n", k, nm, kind,
                  if (kind == "hang") sprintf("no answer after %.0f s", idle) else "the R process died"),
          file = log_file, append = TRUE)
      to <- k
      break
    }
  }
  from <- to + 1L
  if (!quiet) {
    done <- length(grep("^RES\t", last_lines()))
    cat(sprintf("\r%d / %d calls, %.0f s", done, n_calls,
                as.numeric(difftime(Sys.time(), started, units = "secs"))))
  }
}
if (!quiet) cat("\n")

res <- grep("^RES\t", last_lines(), value = TRUE)
parts <- do.call(rbind, lapply(strsplit(res, "\t", fixed = TRUE), function(p) c(p, "")[1:5]))
kinds <- c("ok", "error", "crash", "hang", "internal", "unclassed", "native", "warning",
           "invariant", "harness")
tab <- table(function_name = parts[, 3], factor(parts[, 4], levels = kinds))
cat(sprintf("korvat API fuzz: %d calls with seed %d in %.0f s\n", nrow(parts), seed,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
tab <- tab[, colSums(tab) > 0 | colnames(tab) %in% c("ok", "error"), drop = FALSE]
print(tab)
errs <- parts[parts[, 4] == "error", 5]
if (length(errs)) {
  cat("korvat's errors by class:\n")
  print(sort(table(errs), decreasing = TRUE))
}
if (length(uncovered))
  cat("Not called (no object maker for the class):", paste(uncovered, collapse = ", "), "\n")

fail <- parts[!parts[, 4] %in% c("ok", "error"), , drop = FALSE]
if (nrow(fail)) {
  # one line per failure; the first call of each distinct message in full
  sig <- paste(fail[, 3], fail[, 4], gsub("[0-9]+", "#", fail[, 5]))
  cat(sprintf("\n%d failing calls, %d distinct:\n", nrow(fail), length(unique(sig))))
  for (s in unique(sig)) {
    rows <- which(sig == s)
    k <- as.integer(fail[rows[1], 2])
    cat(sprintf("\nFAIL %s [%s] %s\n  calls (%d): %s\n  rebuild: Rscript %s --seed %d --replay %d\n",
                fail[rows[1], 3], fail[rows[1], 4], fail[rows[1], 5], length(rows),
                paste(head(fail[rows, 2], 10), collapse = " "), script, seed, k))
    b <- tryCatch(build_call(k), error = function(e) NULL)
    if (!is.null(b)) {
      txt <- utils::capture.output(utils::str(b$call$args, give.attr = FALSE, vec.len = 2,
                                              list.len = 12, max.level = 2))
      cat(paste0("  ", head(txt, 30)), sep = "\n")
    }
  }
}
cat(sprintf("%d failures\n", nrow(fail)))
quit(status = if (nrow(fail)) 1 else 0)
