# Builds the documentation site into docs/ with pkgdown, from the installed
# package (`make site` installs it first, so nothing is compiled here).
#
# A topic that no section of _pkgdown.yml names would stop pkgdown; here it is
# added to a last section, "Not yet grouped", and named on the console, so a
# new function never breaks the site. Names in _pkgdown.yml that match no
# topic any more are dropped the same way.
suppressPackageStartupMessages(library(pkgdown))
# The site is built offline: pkgdown would otherwise ask CRAN and Bioconductor
# whether the package is published there, to link to it.
options(pkgdown.internet = FALSE)

rd_names <- function(path) {
  rd <- tools::parse_Rd(path)
  tag <- function(t) unlist(lapply(rd[vapply(rd, attr, "", "Rd_tag") == t], as.character))
  list(name = tag("\\name"), aliases = c(tag("\\name"), tag("\\alias")),
       internal = "internal" %in% trimws(tag("\\keyword")))
}
topics <- lapply(list.files("man", pattern = "[.]Rd$", full.names = TRUE), rd_names)
known <- unlist(lapply(topics, `[[`, "aliases"))

config <- yaml::read_yaml("_pkgdown.yml")
reference <- config$reference
listed <- character()
for (i in seq_along(reference)) {
  contents <- unlist(reference[[i]]$contents)
  if (is.null(contents)) next
  gone <- setdiff(contents, known)
  if (length(gone))
    message("site: _pkgdown.yml names topics that do not exist (left out): ",
            paste(gone, collapse = ", "))
  reference[[i]]$contents <- as.list(intersect(contents, known))
  listed <- c(listed, contents)
}
reference <- Filter(function(s) is.null(s$contents) || length(s$contents), reference)
covered <- vapply(topics, function(t) t$internal || any(t$aliases %in% listed), logical(1))
ungrouped <- vapply(topics[!covered], `[[`, "", "name")
if (length(ungrouped)) {
  message("site: topics not yet grouped in _pkgdown.yml (listed under \"Not yet grouped\"): ",
          paste(ungrouped, collapse = ", "))
  reference[[length(reference) + 1]] <- list(title = "Not yet grouped", contents = as.list(ungrouped))
}

build_site(".", install = FALSE, devel = FALSE, new_process = TRUE, preview = FALSE,
           override = list(reference = reference))

# The search index as a script as well: a page opened from disk may load a
# script next to it but not fetch search.json, and pkgdown/extra.js, which
# stands in for the search scripts pkgdown takes from CDNs when they do not
# load, reads this one.
index <- file.path("docs", "search.json")
if (file.exists(index))
  writeLines(c("window.korvatSearchIndex = ", readLines(index, warn = FALSE), ";"),
             file.path("docs", "search-index.js"))
