# Errors and warnings raised by korvat itself carry the classes
# "korvat_error" / "korvat_warning" (and a more specific subclass where a
# caller may want to catch one kind), so callers and tests can tell them from
# R's own conditions. The call is never shown: the messages name the argument.

abort <- function(..., class = NULL, data = list()) {
  msg <- paste0(...)
  cnd <- structure(c(list(message = msg, call = NULL), data),
                   class = c(class, "korvat_error", "error", "condition"))
  stop(cnd)
}

warn <- function(..., class = NULL, data = list()) {
  msg <- paste0(...)
  cnd <- structure(c(list(message = msg, call = NULL), data),
                   class = c(class, "korvat_warning", "warning", "condition"))
  warning(cnd)
}

inform <- function(..., class = NULL) {
  msg <- paste0(..., "\n")
  cnd <- structure(list(message = msg, call = NULL),
                   class = c(class, "korvat_message", "message", "condition"))
  message(cnd)
}
