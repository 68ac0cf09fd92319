# The same calls in one process (2 threads), on a PSOCK cluster of 2
# single-threaded workers and on a future multisession plan of 2
# single-threaded workers (where the build has the future backend), same data
# and blocks: win statistics with Gehan and Kaplan-Meier scoring, a btd()
# fit and gpc_power(). Run once per build (R_LIBS) to compare builds; every
# line says whether the result has the in-process bits.
# Usage: Rscript bench/backends.R [n per arm]   (default 3000)
suppressPackageStartupMessages(library(korvat))
args <- as.integer(commandArgs(trailingOnly = TRUE))
m <- if (length(args)) args[[1]] else 3000L
has_future <- "korvat_backend" %in% getNamespaceExports("korvat") &&
  requireNamespace("future", quietly = TRUE)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data.frame(death_time = pmin(death, cens), death = as.integer(death <= cens),
             prog_time = pmin(prog, cens), prog = as.integer(prog <= cens),
             score = round(rnorm(n), 1), age = round(rnorm(n, 60, 8)),
             arm = rep(0:1, length.out = n))
}
d <- cohort(2L * m)
h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                   gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
hk <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25, scoring = "km"),
                    gpc_tte("prog_time", "prog", scoring = "km"),
                    gpc_numeric("score", threshold = 0.5))
h1 <- gpc_hierarchy(gpc_numeric("y"))
gen <- function(n) data.frame(arm = rep(c("a", "b"), each = n),
                              y = rnorm(2 * n, rep(c(0, 0.3), each = n)))
f <- ~ arm + age  # one formula: a fit keeps its environment
options(korvat.evaluation = "pairs")
cl <- parallel::makePSOCKcluster(2)
on.exit(parallel::stopCluster(cl))
invisible(parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths()))
invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(korvat))))
if (has_future) {
  future::plan(future::multisession, workers = 2)
  # the workers load korvat before the first timing
  invisible(future::value(lapply(1:2, function(i) future::future(loadNamespace("korvat")))))
}

strip <- function(x) {
  if (inherits(x, "btd")) unclass(x)[setdiff(names(x), c("call", "threads"))] else x
}
timed <- function(label, expr, here = NULL) {
  gc(FALSE)
  t <- system.time(v <- expr)
  same <- if (is.null(here)) "" else if (identical(strip(v), strip(here))) "same bits"
          else "differs"
  cat(sprintf("  %-52s %7.3f s wall %7.3f s cpu (this process)  %s\n", label, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], same))
  invisible(v)
}
where <- function(label, run) {
  here <- timed(sprintf("%s, one process x 2 threads", label), run(threads = 2))
  timed(sprintf("%s, PSOCK 2 x 1 thread", label), run(threads = 1, cluster = cl), here)
  if (has_future)
    timed(sprintf("%s, multisession 2 x 1 thread", label), run(threads = 1, cluster = "future"),
          here)
}
cat(sprintf("%d per arm (%s pairs across the arms), 3 levels, blocks = 32, korvat %s from %s\n",
            m, format(m * m, big.mark = ","), utils::packageVersion("korvat"),
            dirname(find.package("korvat"))))
cat(sprintf("load average %s; %s\n", paste(utils::head(scan("/proc/loadavg", "", quiet = TRUE), 3),
                                            collapse = " "),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
where("win statistics, Gehan", function(...) win_statistics(h, d, group = "arm", blocks = 32, ...))
where("win statistics, KM fixed", function(...)
  win_statistics(hk, d, group = "arm", blocks = 32, km_se = "fixed", ...))
where("btd totals fit", function(...) btd(f, d, h, blocks = 32, quiet = TRUE, ...))
where("gpc_power 2 x 200 trials", function(...)
  gpc_power(h1, gen, n = c(50, 100), n_sim = 200, seed = 1, progress = FALSE, ...))
