# Runs the benchmark cases (bench/cases.R) and writes one CSV row per case
# under bench/results/: subject, case, n, threads, runs, wall and processor
# seconds, the processor, the load average when the case started, the commit.
#
#   Rscript bench/run.R [--threads 2] [--cases a,b] [--scale 1] [--out FILE]
#                       [--compare BASELINE.csv] [--readme]
#   Rscript bench/run.R --compare BASELINE.csv --results NEW.csv   (no run)
#   Rscript bench/run.R --readme --results FILE.csv                (no run)
#
# --compare prints new / baseline for the cases both files hold (below 1 is
# faster); --readme writes bench/README.md from bench/README.template.md with
# the tables of this run (one per subject). `make bench` runs it at 2 threads.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) return(default)
  if (i == length(args) || startsWith(args[i + 1], "--"))
    stop("--", name, " needs a value", call. = FALSE)
  args[i + 1]
}
flag <- function(name) paste0("--", name) %in% args

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(bench_dir, "harness.R"))

suppressPackageStartupMessages(library(korvat))
source(file.path(bench_dir, "cases.R"))

results_file <- opt("results")
if (is.null(results_file)) {
  threads <- as.integer(opt("threads", "2"))
  select <- opt("cases")
  if (!is.null(select)) select <- strsplit(select, ",", fixed = TRUE)[[1]]
  results <- run_bench(bench_cases, threads = threads, select = select,
                       scale = as.numeric(opt("scale", "1")))
  out <- opt("out", file.path(bench_dir, "results",
                              sprintf("%s-%s.csv", format(Sys.time(), "%Y%m%d-%H%M", tz = "UTC"),
                                      sub("[+]$", "-dirty", results$commit[1]))))
  write_bench(results, out)
  message("bench: results in ", out)
} else {
  results <- read_bench(results_file)
}

baseline <- opt("compare")
if (!is.null(baseline)) {
  options(width = max(getOption("width"), 160))
  cmp <- compare_bench(results, read_bench(baseline))
  if (!nrow(cmp)) message("bench: no case of ", baseline, " matches (case, n, threads)")
  else print(cmp, row.names = FALSE)
}

if (flag("readme")) {
  template <- readLines(file.path(bench_dir, "README.template.md"))
  at <- grep("^<!-- tables -->$", template)
  if (length(at) != 1) stop("README.template.md needs one line <!-- tables -->", call. = FALSE)
  r1 <- results[1, ]
  head <- sprintf("One run of `make bench` on %s, commit `%s`, %s UTC; load average %s to %s at the start of the cases.",
                  r1$processor, r1$commit, r1$date, min(results$load), max(results$load))
  writeLines(c(template[seq_len(at - 1)], head, "", bench_tables(results, bench_cases),
               template[-seq_len(at)]), file.path(bench_dir, "README.md"))
  message("bench: README.md written from ", if (is.null(results_file)) out else results_file)
}
