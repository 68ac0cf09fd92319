# The cost of one call of the routines that became steps, uses or tasks of
# another (the likelihood and score sums of the totals engine, the Kaplan-Meier
# scores of listed pairs and the incidence curves, the kernel choice and the
# row blocks), as the package's R code pays it: through the generated R
# function (native_<name>(), which builds the named list where there is one,
# and call_native()), the routine's own where the build has it, else its
# successor's with the same inputs. Run once with the build before the fold
# and once with the build after:
#
#   R_LIBS=<old library> Rscript bench/routine-calls.R [calls]
#   R_LIBS=<new library> Rscript bench/routine-calls.R [calls]
#
# Prints per routine the wall and processor microseconds per call (median of
# three runs of `calls` calls, default 20000), with the load average and the
# processor first. One thread.
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[[1]]) else 20000L
h <- new.env()
sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
registered <- sub("^_korvat_", "", names(getDLLRegisteredRoutines("korvat")$.Call))
ns <- asNamespace("korvat")
# the package's R function of the routine where this build has it, else that
# of its successor, the step, use or task named
native <- function(.name, .successor, .what, ...) {
  if (.name %in% registered) get(sub("^cpp_", "native_", .name), ns)(...)
  else get(sub("^cpp_", "native_", .successor), ns)(.what, ...)
}
call_routine <- function(name, ...) {
  if (name %in% registered) .Call(paste0("_korvat_", name), ..., PACKAGE = "korvat")
  else h$kv(name, ...)
}

cat(sprintf("korvat from %s; %s; load %s\n", dirname(find.package("korvat")),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            paste(readLines("/proc/loadavg"), collapse = "")))

n <- 40L
co <- h$make_cohort(n, seed = 3)
d <- call_routine("cpp_totals_design", co$X, integer(), TRUE)
beta <- c(0.2, -0.1, 0.3)
likelihood <- list(w = as.numeric(seq_along(d$m)))
km_rules <- list(c(h$rule(2L, 0L, 1L, thr = 0.2), list(km = TRUE)))
km_data <- cbind(round(rexp(n), 2), rbinom(n, 1, 0.7))
ap <- call_routine("cpp_all_pairs", 12L)
cif_rules <- list(c(km_rules[[1]], list(ctime = 2L)))
cif_data <- cbind(km_data, ifelse(seq_len(n) %% 4L == 0L, km_data[, 1], NA))
cases <- list(
  cpp_totals_likelihood = function()
    native("cpp_totals_likelihood", "cpp_totals_model", "likelihood", X = d$X, m = d$m,
           stratum_end = d$stratum_end, w = likelihood$w, T = 2, beta = beta, log_delta = -0.4,
           use_delta = TRUE, need_info = TRUE, evaluation = 1L),
  cpp_totals_score_sums = function()
    native("cpp_totals_score_sums", "cpp_totals_model", "score_sums", X = d$X, m = d$m,
           stratum_end = d$stratum_end, group = d$group, rules = co$h, data = co$data,
           codes = raw(0), beta = beta, log_delta = -0.4, use_delta = TRUE),
  cpp_km_score = function()
    if ("cpp_km_score" %in% registered) ns$call_native(ns$`_korvat_cpp_km_score`, km_rules,
                                                       km_data, integer(n), ap$i, ap$j)
    else ns$native_curves("pair_scores", km_rules, km_data, integer(n), i = ap$i, j = ap$j),
  cpp_cif_curves = function()
    if ("cpp_cif_curves" %in% registered) ns$native_cif_curves(cif_rules, cif_data, integer(n), 1L)
    else ns$native_curves("cif", cif_rules, cif_data, integer(n), level = 1L),
  cpp_outcome_kernel = function()
    native("cpp_outcome_kernel", "cpp_housekeeping", "outcome_kernel", which = ""),
  cpp_totals_kernel = function() native("cpp_totals_kernel", "cpp_housekeeping", "totals_kernel"),
  cpp_row_blocks = function()
    native("cpp_row_blocks", "cpp_housekeeping", "row_blocks", n = 1000L, blocks = 8L))
for (name in names(cases)) {
  f <- cases[[name]]
  f()
  runs <- replicate(3, {
    t <- system.time(for (k in seq_len(calls)) f())
    c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  })
  med <- apply(runs, 1, stats::median) / calls * 1e6
  cat(sprintf("%-22s %s  wall %8.2f us  cpu %8.2f us per call\n", name,
              if (name %in% registered) "own name " else "successor", med[["wall"]], med[["cpu"]]))
}
