# The scans on a local PSOCK cluster of 2 workers with 1 thread each against
# one process with 2 threads, same data and blocks, with a check that the
# results are the same bits; the bytes sent and received per call; and a
# projection to 10^6 subjects on 8 and 64 workers of 32 cores.
# Usage: Rscript bench/cluster.R [n]   (default 6000)
suppressPackageStartupMessages(library(korvat))

args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[[1]] else 6000L

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data.frame(death_time = pmin(death, cens), death = as.integer(death <= cens),
             prog_time = pmin(prog, cens), prog = as.integer(prog <= cens),
             score = round(rnorm(n), 1), arm = rbinom(n, 1, 0.5), age = rnorm(n, 60, 8),
             sex = rbinom(n, 1, 0.4), bmi = runif(n, 18, 35))
}
h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                   gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
d <- cohort(n)
pairs <- n * (n - 1) / 2
blocks <- 32L

cl <- parallel::makePSOCKcluster(2)
on.exit(parallel::stopCluster(cl))
invisible(parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths()))
invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(korvat))))

# Counts the bytes that cross the connections during `expr` by wrapping the
# node-level send and receive korvat goes through.
bytes <- new.env()
count_bytes <- function(expr) {
  bytes$sent <- 0; bytes$received <- 0
  ns <- asNamespace("korvat")
  send0 <- get("node_send", ns); recv0 <- get("node_receive", ns)
  utils::assignInNamespace("node_send", function(node, fun, args) {
    bytes$sent <- bytes$sent + length(serialize(list(fun = fun, args = args), NULL))
    send0(node, fun, args)
  }, "korvat")
  utils::assignInNamespace("node_receive", function(node) {
    v <- recv0(node)
    bytes$received <- bytes$received + length(serialize(v, NULL))
    v
  }, "korvat")
  on.exit({
    utils::assignInNamespace("node_send", send0, "korvat")
    utils::assignInNamespace("node_receive", recv0, "korvat")
  })
  force(expr)
  c(sent = bytes$sent, received = bytes$received)
}

wall <- function(expr) {
  gc(FALSE)
  system.time(expr)[["elapsed"]]
}

cat(sprintf("n = %d (%s pairs), %d blocks, 3-level hierarchy\n", n,
            format(pairs, big.mark = ","), blocks))

# warm up both sides once (namespaces loaded, pages touched)
invisible(gpc_counts(h, d[1:200, ], group = "arm", blocks = blocks, cluster = cl, threads = 1))
invisible(gpc_counts(h, d[1:200, ], group = "arm", blocks = blocks, threads = 2))

res_local <- NULL; res_cluster <- NULL
t_local <- wall(res_local <- gpc_counts(h, d, group = "arm", blocks = blocks, threads = 2))
t_cluster <- wall(res_cluster <- gpc_counts(h, d, group = "arm", blocks = blocks, threads = 1,
                                            cluster = cl))
b <- count_bytes(gpc_counts(h, d, group = "arm", blocks = blocks, threads = 1, cluster = cl))
cat(sprintf("gpc_counts (two scans: counts over all pairs, cross sums over pairs across arms)\n"))
cat(sprintf("  one process, 2 threads:        %6.2f s\n", t_local))
cat(sprintf("  2 PSOCK workers x 1 thread:    %6.2f s\n", t_cluster))
cat(sprintf("  same bits: %s\n", identical(res_local, res_cluster)))
cat(sprintf("  bytes per call: sent %s, received %s (data matrix %s bytes)\n",
            format(b[["sent"]], big.mark = ","), format(b[["received"]], big.mark = ","),
            format(8 * n * 5, big.mark = ",")))

hd <- korvat:::hierarchy_for_data(h, d)
t1 <- wall(.Call("_korvat_cpp_stream_counts", hd$rules, hd$data, blocks, 1L, PACKAGE = "korvat"))
cat(sprintf("  counts scan, 1 thread: %.1f ns per pair\n", 1e9 * t1 / pairs))

{
  t_fit_local <- wall(f_local <- btd(~ arm + age + sex + bmi, d, h, blocks = blocks, threads = 2,
                                     quiet = TRUE))
  t_fit_cluster <- wall(f_cluster <- btd(~ arm + age + sex + bmi, d, h, blocks = blocks,
                                         threads = 1, quiet = TRUE, cluster = cl))
  b <- count_bytes(btd(~ arm + age + sex + bmi, d, h, blocks = blocks, threads = 1, quiet = TRUE,
                       cluster = cl))
  same <- identical(coef(f_local), coef(f_cluster)) && identical(vcov(f_local), vcov(f_cluster))
  cat(sprintf("btd, p = 4 with ties (%d iterations, %d evaluations)\n", f_local$optimizer$n_iter,
              f_local$optimizer$n_full_evals))
  cat(sprintf("  one process, 2 threads:        %6.2f s\n", t_fit_local))
  cat(sprintf("  2 PSOCK workers x 1 thread:    %6.2f s\n", t_fit_cluster))
  cat(sprintf("  same bits: %s\n", same))
  cat(sprintf("  bytes per call: sent %s, received %s\n", format(b[["sent"]], big.mark = ","),
              format(b[["received"]], big.mark = ",")))
}

# Projection to 10^6 subjects on W workers of 32 cores, from the per-pair
# costs measured above on one thread of this machine and the transfer sizes
# of the call (formulas in ?korvat_cluster, checked against the bytes counted
# above). Assumes the per-pair cost per core stays that of one core here
# (the scans scaled 1.7-2x on 2 threads), 10 Gbit/s between the hosts
# (1.25e9 bytes/s) and 0.2 ms per message round trip.
project <- function(ns_out, ns_eval, ns_score, n_evals, W, n = 1e6, cores = 32, p = 4, c = 5,
                    bandwidth = 1.25e9, latency = 2e-4) {
  P <- n * (n - 1) / 2
  threads <- W * cores
  B <- max(32, 8 * threads)
  q <- p + 1
  scan_out <- P * ns_out * 1e-9 / threads
  scan_eval <- P * ns_eval * 1e-9 / threads
  # out to each worker: data matrix; distinct covariate rows (all distinct
  # here), their sizes and each subject's row; back: each worker's totals, and
  # the score sums of all subjects once
  data_bytes <- W * (8 * n * c + 8 * n * p + 8 * n + 4 * n)
  back_bytes <- W * 16 * n + 8 * n * q
  iter_bytes <- W * 300 + B * 8 * (1 + q + q^2)
  counts <- scan_out + (W * (8 * n * c + 4 * n) + W * 24 * n) / bandwidth + 3 * W * latency
  scan_score <- P * ns_score * 1e-9 / threads
  fit <- scan_out + n_evals * scan_eval + scan_score + (data_bytes + back_bytes) / bandwidth +
    n_evals * (iter_bytes / bandwidth + W * latency)
  data.frame(workers = W, cores = threads, blocks = B,
             win_statistics_s = round(counts, 1), btd_fit_s = round(fit, 1),
             per_iteration_bytes = iter_bytes, per_call_MB = round((data_bytes + back_bytes) / 1e6))
}
# one evaluation with the information matrix of the totals engine, 1 thread,
# over the pairs of distinct covariate rows (all rows distinct here)
X <- f_local$x
des <- .Call("_korvat_cpp_totals_model", list(step = "design", X = X, strata = integer(), collapse = TRUE),
             PACKAGE = "korvat")
K <- nrow(des$X)
nb <- length(.Call("_korvat_cpp_housekeeping", list(task = "row_blocks", n = K, blocks = blocks),
                PACKAGE = "korvat")) - 1L
t_eval <- wall(.Call("_korvat_cpp_totals_blocks", des$X, des$m, des$stratum_end, coef(f_local)[1:4],
                     coef(f_local)[[5]], TRUE, TRUE, blocks, 0L, nb, 1L, PACKAGE = "korvat"))
ns_eval <- 1e9 * t_eval / (K * (K - 1) / 2)
# the covariance's score pass (decides every pair again), 1 thread
sb <- as.integer(max(1L, min(blocks, n)))
t_score <- wall(.Call("_korvat_cpp_totals_scores", des$X, des$m, des$stratum_end, des$group,
                      hd$rules, hd$data, raw(0), coef(f_local)[1:4], coef(f_local)[[5]], TRUE,
                      blocks, 0L, sb, 1L, PACKAGE = "korvat"))
ns_score <- 1e9 * t_score / pairs
n_evals <- if (exists("f_local")) f_local$optimizer$n_full_evals else 7
ns_out <- 1e9 * t1 / pairs
cat(sprintf("\nProjection, 10^6 subjects, p = 4 with ties, %d evaluations; per pair on one core: %.1f ns to compare, %.1f ns per evaluation with the information, %.1f ns in the score pass\n",
            n_evals, ns_out, ns_eval, ns_score))
print(rbind(project(ns_out, ns_eval, ns_score, n_evals, 8),
            project(ns_out, ns_eval, ns_score, n_evals, 64)), row.names = FALSE)
