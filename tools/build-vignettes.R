# Renders the vignettes with the installed package into a folder (default
# inst/doc), so that installing the source tree again installs them: R CMD
# INSTALL from a source tree does not build vignettes, only R CMD build does,
# and that would compile the package a second time. Used by `make install`.
# Exit status: 0 rendered, 2 skipped because pandoc is missing, 1 an error.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else file.path("inst", "doc")

if (!requireNamespace("rmarkdown", quietly = TRUE) || !rmarkdown::pandoc_available("1.12.3")) {
  message("korvat: pandoc is missing, so the vignettes are not built; installing without them ",
          "(Debian: apt-get install pandoc)")
  quit(status = 2)
}

# Render in a scratch copy, so the source tree gets no knitr leftovers.
work <- tempfile("korvat-vignettes-")
dir.create(file.path(work, "vignettes"), recursive = TRUE)
invisible(file.copy("DESCRIPTION", work))
invisible(file.copy(list.files("vignettes", full.names = TRUE), file.path(work, "vignettes"), recursive = TRUE))
started <- proc.time()[["elapsed"]]
tools::buildVignettes(dir = work, tangle = TRUE, quiet = TRUE)
v <- tools::pkgVignettes(dir = work, output = TRUE, source = TRUE)
if (length(v$outputs) != length(v$docs)) {
  message("korvat: some vignettes produced no output")
  quit(status = 1)
}
dir.create(out, recursive = TRUE, showWarnings = FALSE)
invisible(file.copy(c(v$docs, v$outputs, unlist(v$sources)), out, overwrite = TRUE))
unlink(work, recursive = TRUE)
cat(sprintf("korvat: vignettes rendered (%s) in %.0f s\n",
            paste(basename(v$outputs), collapse = ", "), proc.time()[["elapsed"]] - started))
