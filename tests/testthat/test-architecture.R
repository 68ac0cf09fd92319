# ARCHITECTURE.md names the folders and files where each step lives and the
# places a change touches: every path it names must exist, so that a move
# cannot leave the page pointing at nothing. Read from the source tree
# (skipped where it is not at hand, as under R CMD check).

root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)

# The paths a text names: tokens with a file extension of the package's own
# sources, or a path under one of its top folders.
named_paths <- function(text) {
  tok <- unlist(regmatches(text, gregexpr("[A-Za-z0-9_./*<>-]+", text)))
  tok <- sub("[.,;:)]+$", "", tok)
  file <- grepl("\\.(h|cpp|inc|R|md|sh|yml|mk)$", tok) & !grepl("[*<>]", tok)
  folder <- grepl("^(src|R|tools|tests|inst|bench)/[A-Za-z0-9_/]*$", tok)
  unique(tok[file | folder])
}

# A path exists as written from the root or from src/, or, for a bare file
# name, somewhere in the tree's source folders.
path_exists <- function(p) {
  p <- sub("/$", "", p)
  if (file.exists(file.path(root, p)) || file.exists(file.path(root, "src", p))) return(TRUE)
  if (grepl("/", p, fixed = TRUE)) return(FALSE)
  hits <- list.files(file.path(root, c("src", "R", "tools", "tests", "inst")), recursive = TRUE)
  p %in% basename(hits)
}

test_that("every folder and file ARCHITECTURE.md names exists", {
  doc <- file.path(root, "ARCHITECTURE.md")
  skip_if_not(file.exists(doc) && dir.exists(file.path(root, "src")), "no source tree")
  paths <- named_paths(readLines(doc, warn = FALSE))
  expect_gt(length(paths), 40)
  missing <- paths[!vapply(paths, path_exists, logical(1))]
  expect_identical(missing, character(), info = "paths in ARCHITECTURE.md that do not exist")
  # the check sees a path that is gone
  expect_false(path_exists("src/host/registry.cpp"))
  expect_identical(named_paths("see src/nowhere/gone.cpp, or gone.h."), c("src/nowhere/gone.cpp",
                                                                         "gone.h"))
})
