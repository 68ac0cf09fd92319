# The rows an analysis uses: `subset` evaluated in the data (as lm() and
# glm() evaluate it), then `na.action` applied to the grouping and the strata.
# Outcomes with missing values are not dropped here: each rule says what a
# missing value does to a pair. A grouping or stratification given as a
# vector with a value per row of the data follows the same rows.

# `sub` is the unevaluated subset argument, `env` the caller's frame;
# `others` are further per-row arguments (matched sets, cluster ids) that
# follow the rows kept.
analysis_rows <- function(data, sub, env, group = NULL, strata = NULL, na.action = NULL,
                          others = list()) {
  check_data_frame(data)
  n <- nrow(data)
  keep <- subset_rows(data, sub, env) %||% seq_len(n)
  per_row <- function(x, m = n) !is.null(x) && !(is.character(x) && length(x) == 1L && m != 1L) &&
    is.atomic(x) && length(x) == m
  if (per_row(group)) group <- group[keep]
  if (per_row(strata)) strata <- strata[keep]
  for (nm in names(others)) if (per_row(others[[nm]])) others[[nm]] <- others[[nm]][keep]
  data <- data[keep, , drop = FALSE]
  omitted <- NULL
  if (!is.null(na.action)) {
    fun <- if (is.character(na.action) && length(na.action) == 1L)
      tryCatch(match.fun(na.action), error = function(e) NULL) else na.action
    if (!is.function(fun))
      abort("`na.action` must be a function such as na.omit, na.exclude or na.fail (or its name)",
            class = "korvat_error_argument")
    value <- function(x, arg) {
      if (is.null(x)) return(NULL)
      resolve_column(x, data, arg, allow_na = TRUE)
    }
    frame <- data.frame(row = seq_len(nrow(data)))
    gv <- value(group, "group"); sv <- value(strata, "strata")
    if (!is.null(gv)) frame$group <- gv
    if (!is.null(sv)) frame$strata <- sv
    kept <- fun(frame)
    if (!is.data.frame(kept) || !all(kept$row %in% frame$row))
      abort("`na.action` must return the rows it keeps, as na.omit() does",
            class = "korvat_error_argument")
    if (nrow(kept) < nrow(frame)) {
      drop <- setdiff(frame$row, kept$row)
      omitted <- structure(keep[drop], names = rownames(data)[drop],
                           class = class(attr(kept, "na.action")) %||% "omit")
      m <- nrow(data)
      if (per_row(group, m)) group <- gv[kept$row]
      if (per_row(strata, m)) strata <- sv[kept$row]
      for (nm in names(others))
        if (per_row(others[[nm]], m)) others[[nm]] <- others[[nm]][kept$row]
      data <- data[kept$row, , drop = FALSE]
    }
  }
  list(data = data, group = group, strata = strata, others = others, na.action = omitted,
       subset = if (is.null(sub)) NULL else keep)
}

# The rows `subset` (unevaluated, NULL for none) selects, evaluated in the
# data and then the caller's frame `env`: a logical vector with a value per
# row (NA leaves the row out, as lm()'s subset does) or distinct row numbers.
# NULL without a subset.
subset_rows <- function(data, sub, env) {
  if (is.null(sub)) return(NULL)
  n <- nrow(data)
  r <- tryCatch(eval(sub, data, env), error = function(e)
    abort(sprintf("`subset` cannot be evaluated in `data`: %s", conditionMessage(e)),
          class = "korvat_error_argument"))
  if (is.logical(r) && length(r) == n) return(which(r))
  if (is.numeric(r) && !anyNA(r) && all(r == round(r)) && all(r >= 1 & r <= n) &&
      !anyDuplicated(r)) return(as.integer(r))
  abort(sprintf(paste0("`subset` must be a logical vector with a value per row of `data` ",
                       "(%d) or distinct row numbers from 1 to %d, not %s"), n, n,
                describe_value(r)), class = "korvat_error_argument")
}
