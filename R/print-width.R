# Printing within 80 columns. R's print.data.frame() cuts a table wider than
# getOption("width") into blocks without repeating the row labels, so the
# reader loses which row a number belongs to; print_fitted() cuts a wide table
# between columns itself, repeating the leading key columns in every block,
# and cat_wrapped() wraps running text at word boundaries.

print_width <- function() min(80L, getOption("width", 80L))

# Prints a data frame of (mostly character) columns without row names; columns
# in `left` are left-aligned, the others right-aligned, as R prints them.
# `key` columns are repeated in each block when the table must be split.
print_fitted <- function(tab, left = integer(), key = 1L, width = print_width()) {
  cells <- lapply(seq_along(tab), function(j) {
    v <- c(names(tab)[j], as.character(tab[[j]]))
    v[is.na(v)] <- "NA"
    format(v, justify = if (j %in% left) "left" else "right")
  })
  w <- vapply(cells, function(v) max(nchar(v, type = "width")), numeric(1))
  rest <- setdiff(seq_along(tab), key)
  blocks <- list(); cur <- integer(); used <- 1 + sum(w[key] + 1)
  for (j in rest) {
    if (length(cur) && used + w[j] + 1 > width) {
      blocks[[length(blocks) + 1L]] <- cur
      cur <- integer(); used <- 1 + sum(w[key] + 1)
    }
    cur <- c(cur, j); used <- used + w[j] + 1
  }
  if (length(cur) || !length(blocks)) blocks[[length(blocks) + 1L]] <- cur
  for (b in seq_along(blocks)) {
    if (b > 1L) cat("\n")
    cols <- c(key, blocks[[b]])
    lines <- do.call(paste, c(cells[cols], sep = " "))
    cat(paste0(" ", sub("\\s+$", "", lines)), sep = "\n")
  }
  invisible(tab)
}

# Running text wrapped to the print width; a paragraph per element.
cat_wrapped <- function(text, width = print_width(), indent = 0L, exdent = 0L) {
  for (p in text) cat(strwrap(p, width = width, indent = indent, exdent = exdent), sep = "\n")
  invisible(NULL)
}

# Labels cut to at most `width` characters, ending in "." where cut, and kept
# distinct.
abbreviate_labels <- function(x, width) {
  long <- nchar(x) > width
  out <- x
  out[long] <- paste0(substr(x[long], 1L, width - 1L), ".")
  if (anyDuplicated(out)) out <- x
  out
}
