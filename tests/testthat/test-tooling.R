# The development tools of the source tree: the compiler-log check that keeps
# the build quiet, and the benchmark harness's results files. Neither ships
# with the built package, so these run from a source checkout only.

source_file <- function(...) {
  path <- test_path("..", "..", ...)
  skip_if_not(file.exists(path),
              paste(file.path(...), "is not in the built package: run from the source tree"))
  normalizePath(path)
}

test_that("the build-log check fails on a warning from the package's files only", {
  script <- source_file("tools", "check-build-log.sh")
  skip_if(!nzchar(Sys.which("bash")), "no bash to run tools/check-build-log.sh")
  pkg <- "/home/u/korvat"
  compile <- "g++ -std=gnu++14 -I. -fpic -g -O2 -c engine/eta_simd.cpp -o engine/eta_simd.o"
  third <- paste("/usr/lib/R/site-library/RcppEigen/include/Eigen/src/Core/DenseCoeffsBase.h:55:30:",
                 "warning: ignoring attributes on template argument [-Wignored-attributes]")
  cases <- list(
    list(log = c(compile, "installing to /tmp/lib/00LOCK/korvat/libs"), status = 0L),
    list(log = c(compile, third, "   55 |   typedef ..."), status = 0L),
    list(log = c(compile, "engine/../terms/btd_pair_terms.h:59:10: warning: AVX vector return [-Wpsabi]"),
         status = 1L, names = "btd_pair_terms.h:59"),
    list(log = c(compile, "/home/u/korvat/src/host/checks.h:7:3: warning: unused variable [-Wunused]"),
         status = 1L, names = "checks.h:7"),
    list(log = c(compile, "cc1plus: warning: command-line option '-Wfoo' is not for C++"),
         status = 1L, names = "cc1plus"),
    # a note or a quoted source line is not a warning
    list(log = c(compile, "engine/eta_simd.cpp:154:22: note: the ABI for passing parameters changed",
                 "  warning: the word in a message"), status = 0L))
  for (k in cases) {
    log <- withr::local_tempfile(lines = k$log)
    out <- suppressWarnings(system2("bash", c(shQuote(script), shQuote(log), pkg),
                                    stdout = TRUE, stderr = TRUE))
    status <- if (is.null(attr(out, "status"))) 0L else attr(out, "status")
    expect_identical(status, k$status, info = paste(k$log, collapse = "\n"))
    if (!is.null(k$names))
      expect_true(any(grepl(k$names, out, fixed = TRUE)), info = paste(out, collapse = "\n"))
  }
  missing <- suppressWarnings(system2("bash", c(shQuote(script), shQuote(tempfile())),
                                      stdout = TRUE, stderr = TRUE))
  expect_identical(attr(missing, "status"), 2L)
})

test_that("benchmark results are read back and compared case by case", {
  env <- new.env()
  sys.source(source_file("bench", "harness.R"), envir = env)
  row <- function(case, n, wall, cpu, subject = "Counts per level")
    data.frame(subject = subject, case = case, n = n, threads = 2L, runs = 1L, wall = wall,
               cpu = cpu, processor = "test processor (2 processors)", load = 0.5,
               commit = "abc1234", date = "2027-01-02 00:00")
  base <- rbind(row("counts_gehan", 20000, 2, 4), row("winstats_gehan", 10000, 1, 1.5),
                row("gone", 100, 1, 1))
  new <- rbind(row("counts_gehan", 20000, 1, 2), row("winstats_gehan", 10000, 1.5, 1.5),
               row("counts_gehan", 40000, 9, 9), row("added", 10, 1, 1))
  f_base <- withr::local_tempfile(fileext = ".csv")
  f_new <- withr::local_tempfile(fileext = ".csv")
  env$write_bench(base, f_base)
  env$write_bench(new, f_new)
  back <- env$read_bench(f_new)
  expect_identical(names(back), env$bench_columns)
  expect_equal(back, new[env$bench_columns], ignore_attr = TRUE)
  cmp <- env$compare_bench(back, env$read_bench(f_base))
  # matched on (case, n, threads), in the order of the new run
  expect_identical(cmp$case, c("counts_gehan", "winstats_gehan"))
  expect_equal(cmp$wall_ratio, c(0.5, 1.5))
  expect_equal(cmp$cpu_ratio, c(0.5, 1))
  tables <- env$bench_tables(back)
  expect_identical(grep("^### ", tables, value = TRUE), "### Counts per level")
  expect_length(grep("^\\| `", tables), 4L)
  bad <- withr::local_tempfile(lines = c("case,wall", "a,1"), fileext = ".csv")
  expect_error(env$read_bench(bad), "not a benchmark results file: no column subject")
})

test_that("make install is skipped only while the stamp is newer than every source and names the library", {
  makefile <- source_file("Makefile")
  skip_if(!nzchar(Sys.which("make")), "no make to read the Makefile with")
  tree <- withr::local_tempdir()
  lib <- file.path(tree, "lib")
  for (d in c("R", "src/compare", "man", "lib/korvat")) dir.create(file.path(tree, d), recursive = TRUE)
  file.copy(makefile, tree)
  sources <- file.path(tree, c("R/a.R", "src/compare/b.h", "man/a.Rd", "DESCRIPTION", "NAMESPACE"))
  for (f in c(sources, file.path(lib, "korvat", "DESCRIPTION"))) writeLines("x", f)
  stamp <- file.path(tree, ".make", "installed")
  dir.create(dirname(stamp))
  then <- Sys.time() - 3600
  for (f in sources) Sys.setFileTime(f, then)
  # -q: exit 0 when the stamp is up to date, 1 when the install would run
  up_to_date <- function() {
    status <- withr::with_envvar(c(R_LIBS = lib, MAKEFLAGS = ""),
                                 system2("make", c("-q", "-C", shQuote(tree), ".make/installed"),
                                         stdout = FALSE, stderr = FALSE))
    status == 0L
  }
  expect_false(up_to_date())                      # never installed
  writeLines(normalizePath(lib), stamp)
  expect_true(up_to_date())
  Sys.setFileTime(sources[[2]], Sys.time() + 60)  # a header changed since
  expect_false(up_to_date())
  Sys.setFileTime(sources[[2]], then)
  expect_true(up_to_date())
  writeLines(file.path(tree, "other-lib"), stamp) # installed into another library
  expect_false(up_to_date())
  writeLines(normalizePath(lib), stamp)
  unlink(file.path(lib, "korvat"), recursive = TRUE)  # the package was removed since
  expect_false(up_to_date())
})

test_that("the layer check fails on a crossed layer, R below routines/ and a parallel region outside the driver", {
  script <- source_file("tools", "check-layers.sh")
  skip_if(!nzchar(Sys.which("bash")), "no bash to run the layer check with")
  # a tree of one file per case, on top of a clean one
  run <- function(files) {
    tree <- withr::local_tempdir()
    dir.create(file.path(tree, "tools"))
    file.copy(script, file.path(tree, "tools"))
    clean <- list("driver/pair_scan.h" = "#pragma omp parallel for",
                  "rules/hierarchy.h" = "#include \"../schema/schema.h\"",
                  "schema/schema.h" = "// the kinds",
                  "routines/counts.cpp" = c("#include <Rcpp.h>", "Rcpp::List f();"))
    files <- c(files, clean[setdiff(names(clean), names(files))])
    for (f in names(files)) {
      dir.create(dirname(file.path(tree, "src", f)), recursive = TRUE, showWarnings = FALSE)
      writeLines(files[[f]], file.path(tree, "src", f))
    }
    out <- suppressWarnings(system2("bash", file.path(tree, "tools", "check-layers.sh"),
                                    stdout = TRUE, stderr = TRUE))
    list(status = attr(out, "status") %||% 0L, out = paste(out, collapse = "\n"))
  }
  `%||%` <- function(a, b) if (is.null(a)) b else a
  expect_identical(run(list())$status, 0L)
  cases <- list(
    list(files = list("rules/km.h" = "#include \"../fit/score_pass.h\""),
         says = "src/rules/km.h includes fit/, which is not below rules/"),
    list(files = list("fit/eta.cpp" = c("void f() {", "#pragma omp parallel for", "}")),
         says = "a parallel region outside driver/"),
    list(files = list("kernels/pass.cpp" = "int t = omp_get_thread_num();"),
         says = "a parallel region outside driver/"),
    list(files = list("sums/gather.h" = "Rcpp::List wrap_it();"),
         says = "src/sums/gather.h names R below routines/"),
    list(files = list("newfolder/x.h" = "// a folder the order does not know"),
         says = "src/newfolder/ is not in the layer order"))
  for (case in cases) {
    res <- run(case$files)
    expect_identical(res$status, 1L, info = case$says)
    expect_match(res$out, case$says, fixed = TRUE)
  }
})
