# Writes OBJECTS (every source file's object) and the header dependencies of
# every object into src/Makevars, the latter between its "generated
# dependencies" markers: each object depends on the headers its
# source includes, directly or through other headers (the quoted includes,
# followed through the tree; system and package headers are not followed), so
# that touching one header recompiles the files that include it and no other.
# The rules are plain make (target: prerequisites), portable to every make R
# uses; no dependency files are written at build time.
#
# Usage (from anywhere):
#   Rscript tools/gen-deps.R          rewrite the block in src/Makevars
#   Rscript tools/gen-deps.R --check  exit 1 when it is out of date

args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
src <- normalizePath(file.path(dirname(script), "..", "src"))
makevars <- file.path(src, "Makevars")
begin <- "# BEGIN generated dependencies (tools/gen-deps.R; `make depend` rewrites them)"
end <- "# END generated dependencies"

# The files a source or header includes by quoted path, relative to src/.
includes_of <- function(path) {
  lines <- readLines(file.path(src, path), warn = FALSE)
  inc <- sub('^\\s*#\\s*include\\s*"([^"]+)".*$', "\\1",
             grep('^\\s*#\\s*include\\s*"', lines, value = TRUE))
  out <- character()
  for (f in inc) {
    rel <- file.path(dirname(path), f)
    # normalise a/b/../c to a/c without touching the file system
    parts <- strsplit(rel, "/", fixed = TRUE)[[1]]
    keep <- character()
    for (p in parts) {
      if (p == "." || p == "") next
      if (p == ".." && length(keep)) keep <- keep[-length(keep)] else keep <- c(keep, p)
    }
    rel <- paste(keep, collapse = "/")
    if (!file.exists(file.path(src, rel)))
      stop(path, " includes \"", f, "\", which is not a file of src/", call. = FALSE)
    out <- c(out, rel)
  }
  unique(out)
}

closure <- function(path) {
  seen <- character()
  todo <- includes_of(path)
  while (length(todo)) {
    f <- todo[[1]]
    todo <- todo[-1]
    if (f %in% seen) next
    seen <- c(seen, f)
    todo <- c(todo, setdiff(includes_of(f), seen))
  }
  sort(seen, method = "radix")
}

sources <- sort(method = "radix", sub("^\\./", "", list.files(src, pattern = "\\.cpp$", recursive = TRUE)))
rules <- unlist(lapply(sources, function(s) {
  deps <- closure(s)
  if (!length(deps)) return(character())
  obj <- sub("\\.cpp$", ".o", s)
  # prerequisites filled into continued lines of at most 100 characters
  lines <- character()
  line <- paste0(obj, ":")
  for (d in deps) {
    if (nchar(line) + 1L + nchar(d) > 98L) {
      lines <- c(lines, paste0(line, " \\"))
      line <- " "
    }
    line <- paste(line, d)
  }
  c(lines, line)
}))
block <- c(begin, rules, end)

current <- readLines(makevars, warn = FALSE)

# OBJECTS: every source's object, src/'s own first, then folder by folder in
# the layer order of tools/check-layers.sh, so that a new source file needs
# no edit of src/Makevars by hand.
layers_line <- grep("^order=\\(", readLines(file.path(dirname(src), "tools", "check-layers.sh")),
                    value = TRUE)
layers <- strsplit(sub("^order=\\((.*)\\)$", "\\1", layers_line), " +")[[1]]
folder <- ifelse(grepl("/", sources), sub("/.*$", "", sources), "")
objs <- sub("\\.cpp$", ".o", sources[order(match(folder, c("", layers)), sources, method = "radix")])
obj_lines <- character()
line <- "OBJECTS ="
for (o in objs) {
  if (nchar(line) + 1L + nchar(o) > 98L) {
    obj_lines <- c(obj_lines, paste0(line, " \\"))
    line <- "         "
  }
  line <- paste(line, o)
}
obj_lines <- c(obj_lines, line)
o1 <- grep("^OBJECTS =", current)
if (length(o1) != 1L) stop(makevars, ": no single OBJECTS line", call. = FALSE)
o2 <- o1
while (grepl("\\\\$", current[o2])) o2 <- o2 + 1L
current_objects <- current
current <- c(current[seq_len(o1 - 1L)], obj_lines, current[seq_along(current) > o2])

b <- match(begin, current)
e <- match(end, current)
if (is.na(b) != is.na(e) || (!is.na(b) && e < b))
  stop(makevars, ": the generated dependencies' markers are not a pair", call. = FALSE)
updated <- if (is.na(b)) c(current, "", block) else
  c(current[seq_len(b - 1L)], block, current[seq_along(current) > e])
if (check) {
  if (!identical(current_objects, updated)) {
    message("src/Makevars: the header dependencies are out of date: run `make depend` ",
            "(Rscript tools/gen-deps.R) and commit src/Makevars")
    quit(status = 1)
  }
} else if (identical(current_objects, updated)) {
  cat("gen-deps: src/Makevars is up to date\n")
} else {
  writeLines(updated, makevars)
  cat(sprintf("gen-deps: wrote the dependencies of %d objects into src/Makevars\n", length(sources)))
}
