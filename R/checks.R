# Argument checks shared by the exported functions. Each stops with a message
# that names the argument and says what was expected.

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    abort(sprintf("`%s` must be a single column name (a non-empty string)", arg))
  invisible(x)
}

check_number <- function(x, arg, lower = -Inf, upper = Inf, integer = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x >= lower && x <= upper
  if (ok && integer) ok <- x == round(x)
  if (!ok) {
    what <- if (integer) "a whole number" else "a finite number"
    range <- if (is.finite(lower) && is.finite(upper)) sprintf(" between %s and %s", lower, upper)
             else if (is.finite(lower)) sprintf(" of at least %s", lower)
             else if (is.finite(upper)) sprintf(" of at most %s", upper) else ""
    abort(sprintf("`%s` must be %s%s", arg, what, range))
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    abort(sprintf("`%s` must be TRUE or FALSE", arg))
  invisible(x)
}

check_data_frame <- function(x, arg = "data") {
  if (!is.data.frame(x)) abort(sprintf("`%s` must be a data frame", arg))
  # a column named twice: every lookup by name would take the first in silence
  dup <- unique(names(x)[duplicated(names(x)) & !is.na(names(x)) & nzchar(names(x))])
  if (length(dup))
    abort(sprintf("`%s` has %s named more than once (%s); give every column its own name, e.g. with make.unique()",
                  arg, if (length(dup) == 1L) "a column" else sprintf("%d columns", length(dup)),
                  name_some(dup)), class = "korvat_error_data")
  invisible(x)
}

# Number of worker threads: the runtime's default unless given.
resolve_threads <- function(threads) {
  if (is.null(threads)) return(default_threads())
  check_number(threads, "threads", lower = 1, upper = 1024, integer = TRUE)
  as.integer(threads)
}

# The default team: the session's thread setting, but no more than the
# processors other work leaves idle when the call starts. On a machine
# already busy, a second thread would wait for a processor at every join and
# make the call slower than one thread; the result is the same whatever the
# team.
default_threads <- function() min(thread_setting(), native_housekeeping("idle_processors"))

# The one thread setting of a session (korvat_threads()): the runtime's
# threads, capped at k by korvat_threads(k), which is options(korvat.threads
# = k). The runtime reads OMP_NUM_THREADS once, when R starts, so a session
# (a test suite, a shared server) cannot lower it later any other way.
thread_setting <- function() {
  n <- call_native(`_korvat_cpp_openmp_threads`)
  cap <- getOption("korvat.threads")
  if (is.null(cap)) return(n)
  check_number(cap, "options(korvat.threads)", lower = 1, upper = 1024, integer = TRUE)
  as.integer(min(n, cap))
}

# Row blocks: the blocks fix the order of the sums, so the default is one
# constant. A default that followed the team (which the idle processors cap)
# would give other bits on a busy machine or on one with more processors;
# only the team may change with the load. `threads` is unused by the default.
default_blocks <- 32L
resolve_blocks <- function(blocks, threads = NULL) {
  if (is.null(blocks)) return(default_blocks)
  check_number(blocks, "blocks", lower = 1, upper = 1e6, integer = TRUE)
  as.integer(blocks)
}

# Two-level grouping of the rows of data, given as a column name or a vector.
resolve_group <- function(group, data) resolve_groups(group, data, two = TRUE)

# match.arg() with korvat's error: names the argument and lists the choices.
# Unique partial matches are accepted, as by match.arg().
match_arg <- function(arg, choices) {
  name <- deparse(substitute(arg))
  if (missing(choices)) {
    parent <- sys.parent()
    choices <- eval(formals(sys.function(parent))[[name]], envir = sys.frame(parent))
  }
  if (identical(arg, choices)) return(arg[[1L]])
  k <- if (is.character(arg) && length(arg) == 1L && !is.na(arg) && nzchar(arg))
    pmatch(arg, choices) else NA_integer_
  if (is.na(k))
    abort(sprintf("`%s` must be one of %s, not %s", name,
                  paste0("\"", choices, "\"", collapse = ", "), describe_value(arg)),
          class = "korvat_error_argument")
  choices[[k]]
}

# Digits for printing: what format() accepts.
check_digits <- function(digits) {
  check_number(digits, "digits", lower = 1, upper = 15, integer = TRUE)
}

# A short description of a value for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) {
    return(if (is.character(x) && !is.na(x)) sprintf("\"%s\"", x) else format(x))
  }
  sprintf("%s of length %d", class(x)[1], length(x))
}

# An argument that names a column of `data` or gives one value per row: the
# one reading of "column name or vector" (group, strata). A single string is
# a column name unless `data` has a single row. Returns the vector.
resolve_column <- function(x, data, arg, class = NULL, allow_na = FALSE) {
  if (is.character(x) && length(x) == 1L && nrow(data) != 1L) {
    if (!x %in% names(data))
      abort(sprintf("`%s`: column \"%s\" is not in `data`", arg, x), class = class)
    x <- data[[x]]
  }
  if (!is.atomic(x) || is.matrix(x) || is.null(x))
    abort(sprintf("`%s` must be a column name or a vector (numbers, strings, a factor), not ", arg),
          describe_value(x), class = class)
  if (length(x) != nrow(data))
    abort(sprintf("`%s` must have one value per row of `data` (%d), not %d", arg, nrow(data),
                  length(x)), class = class)
  if (!allow_na && anyNA(x)) abort(sprintf("`%s` must not contain missing values", arg), class = class)
  x
}

# A numeric column as plain doubles. Classes whose values are their numbers
# (integer, Date, difftime, labelled doubles) convert as they are; an
# integer64 column stores 64-bit integers in the bits of doubles, so dropping
# its class would read them as tiny meaningless doubles: it goes through
# bit64's own conversion, and is refused when bit64 is not there or a value
# does not fit a double exactly. Other classes with their own conversion are
# trusted only when it agrees with the stored numbers.
plain_numeric <- function(v, what) {
  if (inherits(v, "integer64")) {
    if (!requireNamespace("bit64", quietly = TRUE))
      abort(what, " is an integer64 column, which needs the bit64 package to be read; install ",
            "bit64 or convert the column with as.numeric() after loading bit64",
            class = "korvat_error_data")
    # bit64's own conversion (dispatched); its warning about lost precision
    # is replaced by the refusal below
    x <- suppressWarnings(as.double(v))
    big <- !is.na(x) & abs(x) >= 2^53
    if (any(big))
      abort(what, " holds integer64 values of 2^53 or more (first row ", which(big)[1],
            "), which a double cannot hold exactly; rescale the column",
            class = "korvat_error_data")
    return(x)
  }
  if (!is.object(v) || inherits(v, c("Date", "POSIXct", "difftime", "factor")))
    return(as.numeric(v))
  stored <- as.numeric(unclass(v))
  x <- tryCatch(as.double(v), error = function(e) if (is_time_limit(e)) stop(e))
  if (is.null(x) || length(x) != length(v) || !identical(is.na(x), is.na(stored)) ||
      any(x != stored, na.rm = TRUE))
    abort(what, " has class ", class(v)[1], ", whose values korvat cannot read as numbers; ",
          "convert the column to numeric first", class = "korvat_error_data")
  stored
}
