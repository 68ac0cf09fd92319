# Records what one build of korvat computes and checks another build against
# it bit for bit: a move of code that should change nothing is checked by
# recording with the build before it and comparing the build after it.
#
# Usage (from the source tree):
#   Rscript tools/bit-identity.R record  LIB FILE   record with the korvat installed in LIB
#   Rscript tools/bit-identity.R compare LIB FILE   compare the korvat in LIB against FILE
#
# What is recorded:
# - every exported analysis on fixed cohorts: each cell of the table of
#   combinations (the cells of tests/testthat/test-combinations.R, on its
#   cohort and a shuffle of it, on a two-worker cluster where the cell says)
#   and larger cohorts (the package's data sets) run on two threads with
#   several blocks: counts, win statistics (normal, permutation, bootstrap,
#   Kaplan-Meier with either standard error), btd() on every engine, path and
#   evaluation, its methods, contrasts, calibration, pair scores, sensitivity
#   and power; results reduced to plain values (functions and environments
#   dropped), errors and warnings by class and message;
# - every native routine: the calls the analyses make (caught at
#   call_native(), up to a few per routine) and a valid call of each routine
#   of the fuzz harness's table (inst/fuzz/fuzz.R) on three problem sizes, all
#   replayed on every build of the outcome pass the processor runs; and the
#   wave log of those calls, without the longest wave's seconds (timing).
# A routine the new build no longer registers is replayed through `adapters`
# below: the call of its successor with the same inputs, which must give the
# same result.
#
# Exits 1 when anything differs, naming it.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3L || !args[[1]] %in% c("record", "compare"))
  stop("usage: Rscript tools/bit-identity.R record|compare LIB FILE")
mode <- args[[1]]
lib <- normalizePath(args[[2]])
file <- args[[3]]
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- normalizePath(file.path(dirname(script), ".."))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(korvat))
ns <- asNamespace("korvat")
cat(sprintf("bit-identity: %s with korvat %s from %s\n", mode, utils::packageVersion("korvat"),
            dirname(find.package("korvat"))))

# ---- plain values --------------------------------------------------------
# A result without what differs between sessions though equal in value:
# functions, environments and language objects (deparsed); and without the
# internal encoding of the rules, which a fit keeps with its hierarchy data:
# a rule compares as its fields, the hierarchy data as its matrix and labels.
plain <- function(x) {
  if (is.null(x)) return(NULL)
  if (inherits(x, "gpc_rule")) x <- unclass(x)
  if (is.list(x) && all(c("rules", "data", "labels") %in% names(x))) {
    x$rules <- NULL
    x <- unclass(x)
  }
  if (is.function(x)) return("<function>")
  if (is.environment(x)) return("<environment>")
  if (inherits(x, "externalptr")) return("<pointer>")
  if (is.language(x)) return(paste(deparse(x), collapse = " "))
  at <- attributes(x)
  if (is.list(x)) x <- lapply(unclass(x), plain)
  if (!is.null(at)) attributes(x) <- lapply(at, plain)
  x
}
# Runs f(); its value in plain form, or the error's class and message, with
# the warnings given on the way.
capture <- function(f) {
  warnings <- list()
  value <- tryCatch(withCallingHandlers(plain(f()), warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- list(class = class(w), message = conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) list(error = class(e), message = conditionMessage(e)))
  list(value = value, warnings = warnings)
}

# ---- native calls made by the analyses ------------------------------------
per_routine <- 4L
logged <- list()
if (mode == "record") {
  original <- get("call_native", ns)
  logging <- function(.NAME, ...) {
    name <- sub("^_korvat_", "", if (is.character(.NAME)) .NAME else .NAME$name)
    value <- original(.NAME, ...)
    args <- list(...)
    keep <- !name %in% c("cpp_release_threads", "cpp_idle_processors", "cpp_openmp_threads",
                        "cpp_housekeeping") &&
      sum(names(logged) == name) < per_routine &&
      !any(vapply(args, function(a) is.function(a) || is.environment(a), NA))
    if (keep) {
      logged[[length(logged) + 1L]] <<- list(args = args)
      names(logged)[length(logged)] <<- name
    }
    value
  }
  unlockBinding("call_native", ns)
  assign("call_native", logging, envir = ns)
  lockBinding("call_native", ns)
}

# ---- analyses --------------------------------------------------------------
# The combination cells, from the test file: its top-level definitions
# (fixtures, run_cell and the rest) without its test_that() blocks.
combo_env <- new.env(parent = globalenv())
for (e in parse(file.path(root, "tests", "testthat", "test-combinations.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("test_that"))) next
  if (is.call(e) && identical(e[[1]], as.name("skip_if_not_installed"))) next
  eval(e, combo_env)
}

cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths()))

analyses <- list()
add <- function(name, f) analyses[[name]] <<- f

cells <- korvat:::combination_table()
set.seed(23)
shuffle <- lapply(combo_env$combo, function(d) d[sample(nrow(d)), ])
for (k in seq_len(nrow(cells))) local({
  cell <- cells[k, ]
  label <- paste(c("cell", unlist(cell[1:9])), collapse = "/")
  add(label, function() combo_env$run_cell(cell, combo_env$combo[[cell$groups]], cl))
  add(paste(label, "shuffled"), function() combo_env$run_cell(cell, shuffle[[cell$groups]], cl))
})

trial <- korvat_trial
trial$age_group <- cut(trial$age, c(-Inf, 55, 65, Inf), labels = c("young", "middle", "old"))
trial$site <- factor(rep(c("a", "b", "c"), length.out = nrow(trial)))
h_trial <- gpc_hierarchy(
  gpc_tte("death_time", "death", threshold = 30, label = "death"),
  gpc_tte("event_time", "event", label = "hospitalisation"),
  gpc_numeric("qol_change", threshold = 5, label = "quality of life"))
h_trial_km <- gpc_hierarchy(
  gpc_tte("death_time", "death", threshold = 30, scoring = "km"),
  gpc_tte("event_time", "event", scoring = "km", horizon = 700),
  gpc_numeric("qol_change", threshold = 5, direction = "lower"))
hf <- korvat_hf
h_hf <- gpc_hierarchy(
  gpc_tte("death_time", "death", threshold = 30),
  gpc_recurrent("hosp_times", "followup"),
  gpc_numeric("kccq_change", threshold = 5))
first <- vapply(hf$hosp_times, function(h) if (length(h)) h[1] else NA_real_, 0)
hf$hosp_event <- as.integer(!is.na(first))
hf$hosp_time <- ifelse(is.na(first), hf$followup, first)
h_hf_shared <- gpc_hierarchy(
  gpc_tte("death_time", "death", scoring = "km"),
  gpc_tte("hosp_time", "hosp_event", window = "shared", followup = "followup"),
  gpc_numeric("kccq_change", threshold = 5, inclusive = TRUE))
for (th in 1:2) local({
  tag <- function(x) sprintf("%s/threads %d", x, th)
  add(tag("counts trial"), function() gpc_counts(h_trial, trial, group = "arm", threads = th, blocks = 7))
  add(tag("counts trial km strata"), function()
    gpc_counts(h_trial_km, trial, group = "arm", strata = "age_group", threads = th, blocks = 5))
  add(tag("counts hf"), function() gpc_counts(h_hf, hf, group = "arm", threads = th))
  add(tag("counts hf shared"), function() gpc_counts(h_hf_shared, hf, group = "arm", threads = th))
  add(tag("winstats trial"), function()
    win_statistics(h_trial, trial, group = "arm", strata = "age_group", threads = th, blocks = 6))
  add(tag("winstats trial km"), function()
    win_statistics(h_trial_km, trial, group = "arm", threads = th))
  add(tag("winstats trial km fixed"), function()
    win_statistics(h_trial_km, trial, group = "arm", km_se = "fixed", threads = th))
  add(tag("winstats trial three"), function()
    win_statistics(h_trial, trial, group = "site", comparisons = "pairwise", adjust = "holm",
                   nb_interval = "atanh", threads = th))
  add(tag("winstats trial permutation"), function() {
    set.seed(5)
    win_statistics(h_trial, trial, group = "arm", strata = "age_group", inference = "permutation",
                   n_perm = 40, progress = FALSE, threads = th)
  })
  add(tag("winstats trial bootstrap km"), function() {
    set.seed(6)
    win_statistics(h_trial_km, trial, group = "arm", inference = "bootstrap", n_boot = 25,
                   progress = FALSE, threads = th)
  })
  add(tag("winstats hf"), function()
    win_statistics(h_hf, hf, group = "arm", weights = "equal", threads = th))
  add(tag("winstats hf shared"), function() win_statistics(h_hf_shared, hf, group = "arm", threads = th))
  for (path in c("auto", "stream", "compact")) local({
    p <- path
    add(tag(paste("btd trial", p)), function() {
      fit <- btd(~ arm + age + sex, trial[1:400, ], h_trial, path = p, quiet = TRUE, threads = th,
                 blocks = 5)
      list(fit = fit, summary = summary(fit), tidy = tidy(fit), glance = glance(fit),
           vcov = vcov(fit), logLik = logLik(fit))
    })
  })
  for (engine in c("totals", "reference")) for (evaluation in c("exact", "expansion")) local({
    e <- engine; v <- evaluation
    add(tag(paste("btd trial", e, v)), function() {
      fit <- btd(~ arm + age + sex, trial, h_trial, engine = e, quiet = TRUE, threads = th,
                 control = btd_control(evaluation = v))
      list(fit = fit, contrast = btd_contrast(fit, trial[2, ], trial[1, ]),
           contrast_model = btd_contrast(fit, trial[2, ], trial[1, ], type = "model"),
           calibration = calibration(fit, threads = th),
           calibration_quantile = calibration(fit, nbins = 7, bins = "quantile", threads = th))
    })
  })
  add(tag("btd trial strata ties"), function()
    btd(~ arm + age, trial, h_trial, strata = "site", ties = FALSE, quiet = TRUE, threads = th))
  add(tag("btd trial km"), function() {
    fit <- btd(~ arm + age, trial, h_trial_km, quiet = TRUE, threads = th)
    list(fit = fit, calibration = calibration(fit, threads = th))
  })
  add(tag("btd trial explicit pairs"), function() {
    set.seed(8)
    pr <- t(utils::combn(300, 2))
    pr <- pr[sample(nrow(pr), 3000), ]
    fit <- btd(~ arm + age + sex, trial[1:300, ], h_trial, pairs = pr, path = "pairs", quiet = TRUE,
               threads = th)
    list(fit = fit, calibration = calibration(fit, threads = th))
  })
  add(tag("btd hf"), function() btd(~ arm + age + ef, hf, h_hf, quiet = TRUE, threads = th))
  add(tag("btd hf cluster"), function()
    btd(~ arm + age + ef, hf, h_hf, quiet = TRUE, threads = th, cluster = cl))
  add(tag("counts trial cluster"), function()
    gpc_counts(h_trial_km, trial, group = "arm", threads = th, cluster = cl))
  add(tag("winstats trial cluster"), function()
    win_statistics(h_trial_km, trial, group = "arm", threads = th, cluster = cl))
  add(tag("sensitivity trial"), function()
    gpc_sensitivity(h_trial, trial, group = "arm", thresholds = list(death = c(0, 30, 90), `quality of life` = c(0, 5, 10)),
                    threads = th))
})
add("pair scores trial", function() {
  ps <- pair_scores(h_trial, trial[1:60, ])
  list(ps, pair_scores(h_trial_km, trial[1:60, ], group = "arm"))
})
add("power trial", function() {
  gen <- function(n) {
    d <- trial[sample(nrow(trial), n, replace = TRUE), ]
    d$arm <- factor(rep(c("control", "treatment"), length.out = n))
    d
  }
  gpc_power(h_trial, gen, n = 80, group = "arm", n_sim = 6, seed = 3, progress = FALSE, threads = 2)
})
add("event times", function() event_times(korvat_hf_events, korvat_hf$id))

# ---- native routines: a valid call of each, from the fuzz harness ----------
fuzz_env <- new.env(parent = globalenv())
for (e in parse(file.path(root, "inst", "fuzz", "fuzz.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
      as.character(e[[2]]) %in% c("rule", "valid_args", "signature", "fixed")) eval(e, fuzz_env)
}
direct_calls <- function() {
  # the routines of the build recording (a routine the harness knows but this
  # build lacks has nothing to record)
  here <- sub("^_korvat_", "", names(getDLLRegisteredRoutines("korvat")$.Call))
  # the wave log around each size's calls: reset before them (that call's
  # value, the waves of whatever ran before, is not kept) and read after
  wave_log <- function(keep)
    list(cpp_housekeeping = list(args = list(list(task = "wave_log", reset = TRUE)), keep = keep))
  calls <- list()
  for (n in c(5L, 23L, 140L)) {
    set.seed(1000 + n)
    va <- fuzz_env$valid_args(n)
    size <- list()
    for (name in names(fuzz_env$signature)) {
      if (name %in% c("cpp_release_threads", "cpp_idle_processors", "cpp_openmp_threads",
                      "cpp_outcome_kernel", "cpp_housekeeping") || !name %in% here) next
      sig <- fuzz_env$signature[[name]]
      a <- if (is.null(names(sig))) unname(va[sig]) else list(stats::setNames(unname(va[sig]),
                                                                             names(sig)))
      size[[length(size) + 1L]] <- list(args = a)
      names(size)[length(size)] <- name
    }
    calls <- c(calls, if ("cpp_housekeeping" %in% here) c(wave_log(FALSE), size, wave_log(TRUE))
                      else size)
  }
  calls
}

# Routines the new build no longer registers: their successors and how the
# inputs map onto them, from the table the tests call them through
# (folded_routines in tests/testthat/helper-korvat.R).
helper_env <- new.env(parent = globalenv())
for (e in parse(file.path(root, "tests", "testthat", "helper-korvat.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
      as.character(e[[2]]) %in% c("folded_routines", "fold_args")) eval(e, helper_env)
}
folded <- if (exists("folded_routines", helper_env)) helper_env$folded_routines else list()
adapters <- lapply(folded, function(f) function(a)
  .Call(paste0("_korvat_", f$to), helper_env$fold_args(f, a), PACKAGE = "korvat"))

# The wave log without its timing: the longest wave's seconds differ from run
# to run, the waves and the blocks resumed do not.
timeless <- function(r) {
  v <- r$value
  if (is.numeric(v) && identical(names(v), c("waves", "longest", "resumed")))
    r$value <- v[c("waves", "resumed")]
  r
}

replay <- function(calls) {
  registered <- sub("^_korvat_", "", names(getDLLRegisteredRoutines("korvat")$.Call))
  # the build of the outcome pass: its own routine in earlier builds
  kernel <- function(which) {
    if ("cpp_outcome_kernel" %in% registered)
      .Call("_korvat_cpp_outcome_kernel", which, PACKAGE = "korvat")
    else adapters$cpp_outcome_kernel(list(which))
  }
  builds <- kernel("")$available
  on.exit(kernel("auto"))
  out <- list()
  for (b in c("auto", builds)) {
    kernel(b)
    out[[b]] <- lapply(seq_along(calls), function(k) {
      name <- names(calls)[k]
      a <- calls[[k]]$args
      r <- timeless(capture(function() {
        if (name %in% registered) do.call(.Call, c(list(paste0("_korvat_", name)), a, PACKAGE = "korvat"))
        else if (!is.null(adapters[[name]])) adapters[[name]](a)
        else stop("routine ", name, " is gone and has no adapter")
      }))
      if (isFALSE(calls[[k]]$keep)) NULL else r
    })
  }
  out
}

# ---- run -------------------------------------------------------------------
t0 <- proc.time()
results <- lapply(names(analyses), function(a) {
  set.seed(1)
  capture(analyses[[a]])
})
parallel::stopCluster(cl)
names(results) <- names(analyses)
cat(sprintf("bit-identity: %d analyses in %.0f s\n", length(results), (proc.time() - t0)[["elapsed"]]))

same <- function(a, b) identical(a, b)
if (mode == "record") {
  calls <- c(logged, direct_calls())
  t0 <- proc.time()
  native <- replay(calls)
  cat(sprintf("bit-identity: %d native calls on %d builds in %.0f s\n", length(calls),
              length(native), (proc.time() - t0)[["elapsed"]]))
  saveRDS(list(analyses = results, calls = calls, native = native), file, compress = "xz")
  cat(sprintf("bit-identity: recorded in %s (%.1f MB)\n", file, file.size(file) / 2^20))
  quit(status = 0)
}

old <- readRDS(file)
bad <- character()
missing <- setdiff(names(old$analyses), names(results))
if (length(missing)) bad <- c(bad, paste("analysis not run:", missing))
for (a in intersect(names(old$analyses), names(results)))
  if (!same(old$analyses[[a]], results[[a]])) bad <- c(bad, paste("analysis differs:", a))
t0 <- proc.time()
native <- replay(old$calls)
cat(sprintf("bit-identity: %d native calls in %.0f s\n", length(old$calls), (proc.time() - t0)[["elapsed"]]))
for (b in intersect(names(old$native), names(native))) {
  for (k in seq_along(old$calls)) {
    if (!same(timeless(old$native[[b]][[k]]), native[[b]][[k]]))
      bad <- c(bad, sprintf("native call %d (%s) differs on build %s", k, names(old$calls)[k], b))
  }
}
gone <- setdiff(names(old$native), names(native))
if (length(gone)) cat("bit-identity: builds not available here:", gone, "\n")
if (length(bad)) {
  cat(bad, sep = "\n")
  cat(sprintf("bit-identity: %d differences\n", length(bad)))
  quit(status = 1)
}
cat(sprintf("bit-identity: all %d analyses and %d native calls x %d builds identical\n",
            length(results), length(old$calls), length(native)))
