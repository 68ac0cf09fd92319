# The benchmark harness: runs named cases (bench/cases.R), writes one CSV row
# per case, reads saved runs back and compares two of them. bench/run.R is the
# command line; tests/testthat/test-tooling.R reads a small CSV through
# read_bench() and compare_bench().

# The columns of a results file, in order.
bench_columns <- c("subject", "case", "n", "threads", "runs", "wall", "cpu", "processor",
                   "load", "commit", "date")

# One case: `run(data, threads, state)` is timed; `data(n)` builds its input
# and `setup(data, threads)` / `teardown(state)` anything it needs besides
# (a fit, a cluster), all untimed. `subject` groups cases into one README table.
bench_case <- function(subject, case, n, run, data = bench_cohort, setup = NULL,
                       teardown = NULL, note = "") {
  list(subject = subject, case = case, n = as.integer(n), run = run, data = data,
       setup = setup, teardown = teardown, note = note)
}

# A two-arm cohort with the columns every case uses: two event times with
# censoring, a score, an arm, and covariates.
bench_cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- stats::rexp(n, 0.2); prog <- stats::rexp(n, 0.5); cens <- stats::runif(n, 1, 6)
  data.frame(death_time = pmin(death, cens), death = as.integer(death <= cens),
             prog_time = pmin(prog, cens), prog = as.integer(prog <= cens),
             score = round(stats::rnorm(n), 1), arm = rep(c("control", "treated"), length.out = n),
             age = stats::rnorm(n, 60, 8), sex = stats::rbinom(n, 1, 0.4),
             bmi = stats::runif(n, 18, 35), centre = sample(c("x", "y", "z"), n, replace = TRUE))
}

bench_processor <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo", warn = FALSE), error = function(e) character())
  model <- sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  if (is.na(model)) model <- Sys.info()[["machine"]]
  sprintf("%s (%d processors)", trimws(model), parallel::detectCores())
}

bench_load <- function() {
  l <- tryCatch(scan("/proc/loadavg", what = "", n = 1, quiet = TRUE), error = function(e) NA)
  as.numeric(l)
}

bench_commit <- function(dir = ".") {
  out <- tryCatch(suppressWarnings(system2("git", c("-C", shQuote(dir), "rev-parse", "--short",
                                                    "HEAD"), stdout = TRUE, stderr = FALSE)),
                  error = function(e) character())
  if (!length(out) || !is.null(attr(out, "status"))) return(NA_character_)
  dirty <- suppressWarnings(system2("git", c("-C", shQuote(dir), "status", "--porcelain",
                                             "--untracked-files=no"), stdout = TRUE))
  paste0(out, if (length(dirty)) "+" else "")
}

# Wall and processor time (user + system of this process, so every thread of
# the scans; a cluster's workers are other processes and not counted). A case
# faster than `min_wall` is run again, up to `max_runs` times, and the run of
# median wall time reported.
bench_time <- function(f, min_wall = 0.5, max_runs = 5L) {
  walls <- cpus <- numeric()
  repeat {
    gc(FALSE)
    t0 <- proc.time()
    f()
    t <- proc.time() - t0
    walls <- c(walls, t[["elapsed"]])
    cpus <- c(cpus, t[["user.self"]] + t[["sys.self"]])
    if (sum(walls) >= min_wall || length(walls) >= max_runs) break
  }
  k <- order(walls)[ceiling(length(walls) / 2)]
  list(runs = length(walls), wall = walls[[k]], cpu = cpus[[k]])
}

run_bench <- function(cases, threads = 2L, select = NULL, scale = 1, log = message) {
  if (!is.null(select)) {
    unknown <- setdiff(select, vapply(cases, `[[`, "", "case"))
    if (length(unknown)) stop("no benchmark case named ", paste(unknown, collapse = ", "),
                              call. = FALSE)
    cases <- Filter(function(k) k$case %in% select, cases)
  }
  processor <- bench_processor()
  commit <- bench_commit()
  rows <- lapply(cases, function(k) {
    n <- max(2L, as.integer(round(k$n * scale)))
    d <- k$data(n)
    state <- if (!is.null(k$setup)) k$setup(d, threads)
    if (!is.null(k$teardown)) on.exit(k$teardown(state))
    load <- bench_load()
    t <- tryCatch(bench_time(function() k$run(d, threads, state)), error = function(e) e)
    if (inherits(t, "error")) {
      # a case the build cannot run (an argument it does not have yet) is
      # left out of the results, so an older build can still be the baseline
      log(sprintf("%-28s left out: %s", k$case, conditionMessage(t)))
      return(NULL)
    }
    log(sprintf("%-28s n = %7d  %d threads  wall %8.3f s  cpu %8.3f s  (%d run%s)", k$case, n,
                threads, t$wall, t$cpu, t$runs, if (t$runs > 1) "s" else ""))
    data.frame(subject = k$subject, case = k$case, n = n, threads = as.integer(threads),
               runs = t$runs, wall = signif(t$wall, 4), cpu = signif(t$cpu, 4),
               processor = processor, load = load, commit = commit,
               date = format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

write_bench <- function(results, file) {
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  utils::write.csv(results[bench_columns], file, row.names = FALSE)
  invisible(file)
}

read_bench <- function(file) {
  r <- utils::read.csv(file, stringsAsFactors = FALSE)
  missing <- setdiff(bench_columns, names(r))
  if (length(missing))
    stop(file, " is not a benchmark results file: no column ", paste(missing, collapse = ", "),
         call. = FALSE)
  r$n <- as.integer(r$n)
  r$threads <- as.integer(r$threads)
  r
}

# The cases of `new` matched to `baseline` by case, n and threads; ratio =
# new / baseline, so below 1 is faster. Cases in one file only are left out.
compare_bench <- function(new, baseline) {
  key <- c("case", "n", "threads")
  m <- merge(new[c("subject", key, "wall", "cpu")], baseline[c(key, "wall", "cpu")], by = key,
             suffixes = c("", "_baseline"), sort = FALSE)
  m$wall_ratio <- round(m$wall / m$wall_baseline, 3)
  m$cpu_ratio <- round(m$cpu / m$cpu_baseline, 3)
  m <- m[order(match(m$case, new$case)), c("subject", key, "wall_baseline", "wall", "wall_ratio",
                                         "cpu_baseline", "cpu", "cpu_ratio")]
  rownames(m) <- NULL
  m
}

# Markdown tables of a results file, one per subject, in the order of the cases.
bench_tables <- function(results, cases = NULL) {
  notes <- if (!is.null(cases))
    stats::setNames(vapply(cases, `[[`, "", "note"), vapply(cases, `[[`, "", "case"))
  subjects <- unique(results$subject)
  unlist(lapply(subjects, function(s) {
    r <- results[results$subject == s, ]
    what <- if (!is.null(notes)) notes[r$case] else rep("", nrow(r))
    what[is.na(what)] <- ""
    c(sprintf("### %s", s), "",
      "| case | what | n | threads | wall (s) | cpu (s) | cpu / wall |",
      "|---|---|---:|---:|---:|---:|---:|",
      sprintf("| `%s` | %s | %s | %d | %.3f | %.3f | %.2f |", r$case, what,
              formatC(r$n, format = "d", big.mark = ","), r$threads, r$wall, r$cpu, r$cpu / pmax(r$wall, 1e-9)),
      "")
  }), use.names = FALSE)
}
