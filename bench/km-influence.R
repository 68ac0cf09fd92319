# The Kaplan-Meier influence scan, two installed builds of korvat against
# each other on the same data in the same run: win_statistics() at 1,000
# subjects per arm with Kaplan-Meier scoring and curve-aware standard errors
# (km_se = "curves", the default), with km_se = "fixed" beside it (all but
# the influence), and the influence scan alone (cpp_km_cross_influence on the
# cell as win_statistics() lays it out); btd(~ arm) on the same data with
# its sandwich, and the pooled curve's influence on its score alone; all on
# one thread.
#
# Each build runs in its own R process (a library cannot hold two builds of
# one package); the processes alternate, three rounds, so that both see the
# same load. Each figure is the run with the least processor time of seven,
# with its wall time in brackets.
#
# Usage: Rscript bench/km-influence.R LIB_OLD LIB_NEW
#   (each LIB a library holding a build of korvat)
args <- commandArgs(trailingOnly = TRUE)

if (length(args) == 1L && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvat))
  # the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
  kv <- local({
    h <- new.env()
    sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
    h$kv
  })
  set.seed(2)
  n <- 2000L
  arm <- rep(c("ref", "trt"), each = n / 2)
  death <- rexp(n, ifelse(arm == "trt", 0.15, 0.2)); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  d <- data.frame(arm = arm, os = pmin(death, cens), os_ev = as.numeric(death <= cens),
                  pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens),
                  qol = round(rnorm(n), 1))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25, scoring = "km"),
                     gpc_tte("pfs", "pfs_ev", scoring = "km"), gpc_numeric("qol", threshold = 0.5))
  hd <- korvat:::hierarchy_for_data(h, d)
  ref <- which(arm == "ref"); trt <- which(arm == "trt")
  cell <- korvat:::hd_subset(hd, c(ref, trt))
  code <- rep(c(2L, 1L), c(length(ref), length(trt)))
  best <- function(expr) {
    expr <- substitute(expr)
    t <- vapply(1:7, function(k) {
      gc(FALSE)
      s <- system.time(eval(expr))
      c(cpu = sum(s[c("user.self", "sys.self")]), wall = s[["elapsed"]])
    }, numeric(2))
    t[, which.min(t["cpu", ])]
  }
  invisible(win_statistics(h, d, group = "arm", threads = 1))
  out <- list(
    win_statistics_curves = best(win_statistics(h, d, group = "arm", threads = 1)),
    win_statistics_fixed = best(win_statistics(h, d, group = "arm", threads = 1, km_se = "fixed")),
    influence_scan = best(kv("cpp_km_cross_influence", cell$rules, cell$data, code, code - 1L,
                             8L, 1L)),
    btd_km = best(btd(~ arm, d, h, threads = 1, quiet = TRUE)),
    score_influence = best(kv("cpp_km_score_influence", hd$rules, hd$data,
                              cbind(as.numeric(arm == "trt")), TRUE, 64L, 1L)))
  for (nm in names(out))
    cat(sprintf("%s %.4f %.4f\n", nm, out[[nm]][["cpu"]], out[[nm]][["wall"]]))
  quit(save = "no")
}

stopifnot(length(args) == 2L)
me <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
model <- trimws(sub("^Model name:", "", grep("^Model name", system("lscpu", intern = TRUE),
                                               value = TRUE)))
cat(model, "|", trimws(system("uptime", intern = TRUE)), "\n")
runs <- list()
for (round in 1:3) for (lib in args) {
  res <- system2("Rscript", c(me, "--child"), stdout = TRUE, env = paste0("R_LIBS=", lib))
  runs[[length(runs) + 1]] <- data.frame(lib = lib, do.call(rbind, lapply(strsplit(res, " "),
    function(x) data.frame(what = x[1], cpu = as.numeric(x[2]), wall = as.numeric(x[3])))))
}
all <- do.call(rbind, runs)
cat("1,000 per arm, 1 thread, seconds: processor (wall) of the least processor time over rounds\n")
for (w in unique(all$what)) {
  line <- sprintf("  %-22s", w)
  for (lib in args) {
    x <- all[all$what == w & all$lib == lib, ]
    i <- which.min(x$cpu)
    line <- paste0(line, sprintf("  %s %.3f (%.3f)", if (lib == args[1]) "old" else "new",
                                 x$cpu[i], x$wall[i]))
  }
  cat(line, "\n")
}
cat(model, "|", trimws(system("uptime", intern = TRUE)), "\n")
