# Throughput of the all-pairs routines, in nanoseconds per pair per thread,
# for growing cohorts and 1 and 2 threads, and the peak memory of a streamed
# fit. Usage: Rscript bench/bench.R [n ...]   (default 2000 5000 10000 20000)
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})

args <- as.integer(commandArgs(trailingOnly = TRUE))
sizes <- if (length(args)) args else c(2000L, 5000L, 10000L, 20000L)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data <- cbind(pmin(death, cens), death <= cens, pmin(prog, cens), prog <= cens,
                round(rnorm(n), 1))
  hier <- list(
    list(type = 2L, col = 0L, col2 = 1L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.25),
    list(type = 2L, col = 2L, col2 = 3L, elig = -1L, na_rule = 0L, sign = 1, thr = 0),
    list(type = 1L, col = 4L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.5))
  X <- cbind(rbinom(n, 1, 0.5), rnorm(n), rbinom(n, 1, 0.4), runif(n))
  list(data = data, hier = hier, X = X)
}

time_it <- function(expr) {
  gc(FALSE)
  t <- system.time(expr)[["elapsed"]]
  t
}

rows <- list()
for (n in sizes) {
  co <- cohort(n)
  pairs <- n * (n - 1) / 2
  blocks <- 64L
  b0 <- c(0.3, -0.2, 0.1, 0.05)
  cb <- kv("cpp_compact_build", co$hier, co$data, blocks, 2L)
  for (th in c(1L, 2L)) {
    t <- c(
      counts = time_it(kv("cpp_stream_counts", co$hier, co$data, blocks, th)),
      compact_build = time_it(kv("cpp_compact_build", co$hier, co$data, blocks, th)),
      stream_eval = time_it(kv("cpp_stream_fit", co$X, co$hier, co$data, TRUE, b0, -1, 0L, 1e-8,
                               1e-3, FALSE, blocks, th)),
      compact_eval = time_it(kv("cpp_compact_fit", co$X, cb$codes, TRUE, b0, -1, 0L, 1e-8, 1e-3,
                                FALSE, blocks, th)),
      stream_vcov = time_it(kv("cpp_stream_vcov", co$X, co$hier, co$data, b0, -1, TRUE, blocks,
                               th, 256L)),
      compact_vcov = time_it(kv("cpp_compact_vcov", co$X, cb$codes, b0, -1, TRUE, blocks, th,
                                256L)))
    ns <- t / pairs * 1e9 * th
    rows[[length(rows) + 1]] <- data.frame(n = n, threads = th, routine = names(t),
                                           seconds = round(t, 3), ns_per_pair_thread = round(ns, 2))
    cat(sprintf("n = %6d threads = %d  %s\n", n, th,
                paste(sprintf("%s %.2f", names(ns), ns), collapse = "  ")))
  }
  rm(cb); gc(FALSE)
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
print(res)

# Peak memory of a streamed fit of the largest cohort, in a fresh process so
# that the high-water mark belongs to this fit alone.
n <- max(sizes)
script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(korvat))",
  "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
  paste("cohort <-", paste(deparse(cohort), collapse = "\n")),
  sprintf("co <- cohort(%d)", n),
  "before <- hwm()",
  "t <- system.time(fit <- .Call('_korvat_cpp_stream_fit', co$X, co$hier, co$data, TRUE, rep(0, 4), 0, 50L, 1e-8, 1e-3, FALSE, 64L, 2L, PACKAGE = 'korvat'))[['elapsed']]",
  "after <- hwm()",
  "cat(sprintf('streamed fit n = %d: %.1f s, %d evaluations, converged %s; peak memory %.1f MiB before the fit, %.1f MiB after (+%.1f MiB; n(p+3) doubles = %.2f MiB per block)\\n', nrow(co$X), t, fit$n_full_evals, fit$converged, before, after, after - before, nrow(co$X) * 7 * 8 / 2^20))"
), script)
system2(file.path(R.home("bin"), "Rscript"), script)
