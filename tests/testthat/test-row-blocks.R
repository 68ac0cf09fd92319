# The row partition is internal to the all-pairs routines, so it is checked by
# compiling a tiny driver against the package source (skipped where the source
# tree is not at hand, as under R CMD check).
src_dir <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
driver <- normalizePath(file.path(testthat::test_path(), "..", "cpp", "row_blocks_main.cpp"),
                        mustWork = FALSE)

# The driver built with R's own C++ compiler, or a skip naming what is
# missing. A compiler that is there but fails on the driver is a fault of the
# driver or of the source it tests: the test fails with the compiler's words.
build_driver <- function() {
  skip_if_not(file.exists(driver) && dir.exists(src_dir),
              "the package source tree is not at hand (tests run from an installed package)")
  cxx <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"),
                                  stdout = TRUE, stderr = TRUE))
  cxx <- trimws(paste(cxx, collapse = " "))
  compiler <- strsplit(cxx, "[[:space:]]+")[[1]][1]
  skip_if(is.na(compiler) || !nzchar(Sys.which(compiler)),
          sprintf("R names no C++ compiler on this machine (R CMD config CXX: \"%s\")", cxx))
  exe <- tempfile("row_blocks")
  args <- c("-O1", "-fopenmp", shQuote(paste0("-I", src_dir)), shQuote(driver),
            shQuote(file.path(src_dir, "driver", "parallel_scan.cpp")),
            shQuote(file.path(src_dir, "driver", "between_waves.cpp")), "-o", shQuote(exe))
  words <- strsplit(cxx, "[[:space:]]+")[[1]]
  out <- suppressWarnings(system2(compiler, c(words[-1], args), stdout = TRUE, stderr = TRUE))
  status <- if (is.null(attr(out, "status"))) 0L else attr(out, "status")
  if (status != 0L || !file.exists(exe)) {
    fail(paste(c(sprintf("the row-block driver does not compile (%s, status %d):", cxx, status),
                 out), collapse = "\n"))
    return(NULL)
  }
  exe
}

# Straight transcription of the partition rule, one k at a time.
r_row_blocks <- function(n, blocks) {
  b <- 0
  total <- (0.5 * n) * (n - 1)
  m <- n - 1
  if (m == 0) return(b)
  if (m < 0) return(c(0, m))
  cum <- 0; k <- 1
  for (j in 0:(n - 2)) {
    cum <- cum + (n - 1 - j)
    while (k < blocks) {
      if (cum < (k * total) / blocks) break
      if (b[length(b)] <= j) b <- c(b, j + 1)
      k <- k + 1
    }
  }
  if (b[length(b)] != n - 1) b <- c(b, n - 1)
  b
}

test_that("row blocks split the pairs into near-equal blocks", {
  exe <- build_driver()
  if (is.null(exe)) return(invisible())
  run <- function(...) {
    args <- c(...)
    as.integer(strsplit(system2(exe, args, stdout = TRUE), " ")[[1]])
  }
  expect_equal(run("blocks", 5, 2), c(0L, 2L, 4L))
  expect_equal(run("blocks", 10, 3), c(0L, 2L, 4L, 9L))
  expect_equal(run("blocks", 10, 4), c(0L, 2L, 3L, 5L, 9L))
  expect_equal(run("blocks", 100, 4), c(0L, 14L, 30L, 50L, 99L))
  expect_equal(run("blocks", 6, 10), 0:5)
  expect_equal(run("blocks", 2, 4), c(0L, 1L))
  expect_equal(run("blocks", 10, 1), c(0L, 9L))
  expect_equal(run("blocks", 10, 0), c(0L, 9L))
  expect_equal(run("blocks", 1, 4), 0L)
  expect_equal(run("blocks", 0, 4), c(0L, -1L))
  # a huge block count is answered at once, with one row per block
  expect_equal(run("blocks", 4, 2147483647), 0:3)
  set.seed(7)
  for (k in 1:40) {
    n <- sample(2:300, 1); b <- sample(0:80, 1)
    expect_equal(run("blocks", n, b), r_row_blocks(n, b), info = paste(n, b))
  }
  # the team never exceeds the threads asked, the blocks or the processors
  expect_equal(run("team", 0, 5), 1L)
  expect_equal(run("team", -3, 5), 1L)
  expect_equal(run("team", 4, 0), 1L)
  expect_equal(run("team", 2, 1), 1L)
  three <- run("team", 8, 3)
  expect_true(three >= 1L && three <= 3L)
  many <- run("team", 64, 100)
  expect_true(many >= 1L && many <= min(64L, parallel::detectCores()))
  # a second thread only for 262,144 pairs or more per thread
  expect_equal(c(run("work", 4, 100), run("work", 4, 262143), run("work", 1, 1e9)), c(1L, 1L, 1L))
  two <- run("work", 2, 2 * 262144)
  expect_true(two == min(2L, parallel::detectCores()))
})
