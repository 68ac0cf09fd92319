#' Recurrent events over the follow-up a pair shares
#'
#' `gpc_recurrent()` compares a pair on the number of events (hospitalisations,
#' say) each subject had during the follow-up both share: up to the earlier of
#' the two follow-up ends, min(follow-up of a, follow-up of b), optionally
#' capped at `horizon`. The subject with fewer events wins (with
#' `direction = "higher"`, the one with more) when the counts differ by more
#' than `threshold`; events exactly at the end of the shared follow-up count.
#' This is the comparison of Finkelstein and Schoenfeld for recurrent events,
#' and it usually follows a rule on death in a hierarchy.
#'
#' Each subject's event times are a numeric vector in the list column
#' `events` (empty for a subject without events); [event_times()] builds that
#' column from a long data frame with one row per event.
#'
#' A pair in which either follow-up is missing is not decided by the rule, nor
#' counted as uninformative (as a missing time in [gpc_tte()]); eligibility
#' works as for the other rules. Event times must be zero or more, and no later
#' than the subject's own follow-up when it is known; missing or negative event
#' times, negative or infinite follow-up and events after the follow-up stop
#' with an error naming the column and the first rows.
#'
#' The rule has no Kaplan-Meier scoring: every pair with both follow-ups known
#' has both counts observed over the same window, so no pair is left open by
#' censoring.
#'
#' @param events Name of the list column holding each subject's event times.
#' @param followup Name of the column holding each subject's follow-up time
#'   (same unit as the event times; `NA` = unknown).
#' @param threshold Non-negative number of events: a difference in counts must
#'   exceed it to decide a pair (the default 0: any difference decides).
#' @param direction `"lower"` (fewer events are better, the default) or
#'   `"higher"`.
#' @param eligible Optional name of a column marking which subjects the rule
#'   applies to (0, `FALSE` or `NA` = not eligible).
#' @param label Optional label used in printed tables.
#' @param ... Nothing: an argument of another rule (such as `scoring`) is
#'   refused with an error of class `korvat_error_argument`.
#' @param horizon Optional positive time: events after it are ignored and
#'   follow-up is cut there.
#' @param type How a pair with the same number of events over the shared
#'   follow-up is compared: `"naive"` (the default) leaves it tied, the naive
#'   recurrent-event comparison; `"first"` breaks the tie by the time of the
#'   first event and `"last"` by the time of the last event in the window (the
#'   k-th event of each, with k events each), the later event being the
#'   better: the first-event-assisted and last-event-assisted comparisons of
#'   Mao, Kim and Li (2022). Pairs without an event stay tied. Both need
#'   `threshold = 0`.
#' @return A `gpc_rule` object, to use in [gpc_hierarchy()].
#' @seealso [gpc_tte()] with `window = "shared"` for a time to a first event
#'   compared over the same window; [korvat_hf] for an example.
#' @examples
#' h <- gpc_hierarchy(
#'   gpc_tte("death_time", "death", label = "death"),
#'   gpc_recurrent("hosp_times", "followup", label = "hospitalisations"),
#'   gpc_numeric("kccq_change", threshold = 5, label = "quality of life")
#' )
#' win_statistics(h, korvat_hf, group = "arm")
#' @export
gpc_recurrent <- function(events, followup, threshold = 0, direction = c("lower", "higher"),
                          eligible = NULL, label = NULL, horizon = NULL,
                          type = c("naive", "first", "last"), ...) {
  extra <- names(list(...))
  if (...length())
    abort(sprintf("gpc_recurrent() has no argument %s%s", if (!length(extra) || !nzchar(extra[1]))
      "given by position" else sprintf("`%s`", extra[1]),
      if ("scoring" %in% extra) ": its counts of events have no Kaplan-Meier scoring; drop `scoring`"
      else ""), class = "korvat_error_argument")
  check_string(events, "events")
  check_string(followup, "followup")
  check_horizon(horizon)
  type <- match_arg(type)
  rule <- new_rule("recurrent", events, NULL, match_arg(direction), threshold, NULL, NULL,
                   eligible, label)
  if (type != "naive" && rule$threshold > 0)
    abort(sprintf(paste0("`type = \"%s\"` breaks ties of equal counts, so it needs ",
                         "threshold = 0, not %s"), type, format(threshold)),
          class = "korvat_error_argument")
  rule$followup <- followup
  rule$horizon <- horizon
  rule$type <- type
  rule
}

check_horizon <- function(horizon) {
  if (is.null(horizon)) return(invisible())
  check_number(horizon, "horizon")
  if (horizon <= 0) abort("`horizon` must be a positive time (got ", format(horizon), ")")
}

#' Event times of each subject from a long data frame
#'
#' Builds the list column that [gpc_recurrent()] reads: for each subject of
#' `subjects`, the sorted times of its rows in `events` (an empty vector for a
#' subject without events).
#'
#' @param events A data frame with one row per event.
#' @param subjects The subject identifiers, one per row of the data compared
#'   (for example `trial$id`); they must be unique and not missing.
#' @param id Name of the column of `events` holding the subject identifier.
#' @param time Name of the column of `events` holding the event time.
#' @return A list with one numeric vector per element of `subjects`.
#' @examples
#' long <- data.frame(id = c(2, 1, 2), time = c(40, 15, 10))
#' trial <- data.frame(id = 1:3, followup = c(100, 50, 30))
#' trial$hosp <- event_times(long, trial$id)
#' trial$hosp
#' @export
event_times <- function(events, subjects, id = "id", time = "time") {
  check_data_frame(events, "events")
  check_string(id, "id")
  check_string(time, "time")
  for (name in c(id, time))
    if (!name %in% names(events))
      abort(sprintf("column \"%s\" is not in `events`", name), class = "korvat_error_data")
  if (!is.atomic(subjects) || !is.null(dim(subjects)))
    abort("`subjects` must be a vector of subject identifiers, one per row of the data compared")
  if (anyNA(subjects)) abort("`subjects` must not hold missing identifiers",
                             class = "korvat_error_data")
  if (anyDuplicated(subjects))
    abort(sprintf("`subjects` must identify each row once; %s appears more than once",
                  describe_value(subjects[anyDuplicated(subjects)])), class = "korvat_error_data")
  t <- events[[time]]
  if (!is.numeric(t) || !is.null(dim(t)))
    abort(sprintf("time column \"%s\" of `events` must be numeric, not %s", time, class(t)[1]),
          class = "korvat_error_data")
  ids <- events[[id]]
  where <- match(ids, subjects)
  refuse_rows(events, is.na(where), sprintf("id column \"%s\" of `events`", id),
              "holds identifiers not in `subjects`")
  refuse_rows(events, is.na(t), sprintf("time column \"%s\" of `events`", time),
              "has missing times")
  refuse_rows(events, t < 0, sprintf("time column \"%s\" of `events`", time),
              "has negative times")
  refuse_rows(events, is.infinite(t), sprintf("time column \"%s\" of `events`", time),
              "has infinite times")
  out <- split(as.numeric(t), factor(where, levels = seq_along(subjects)))
  names(out) <- NULL
  lapply(out, sort)
}

# Stops naming the column and the first rows (row names of `data`) where `bad`.
refuse_rows <- function(data, bad, what, problem, prefix = "") {
  bad <- !is.na(bad) & bad
  if (!any(bad)) return(invisible())
  rows <- rownames(data)[which(bad)]
  shown <- paste(rows[seq_len(min(5L, length(rows)))], collapse = ", ")
  if (length(rows) > 5) shown <- paste0(shown, ", ...")
  abort(sprintf("%s%s %s (%d row%s: %s)", prefix, what, problem, length(rows),
                if (length(rows) == 1) "" else "s", shown),
        class = "korvat_error_data")
}

# The columns and native keys of a recurrent-event rule: follow-up (cut at the
# horizon), and per subject the index of its first time in one ascending array
# of all event times and the number of its times. `add(name, values)` puts a
# column into the data matrix and returns its 0-based position.
recurrent_rule_data <- function(k, r, data, get_column, add) {
  prefix <- sprintf("rule %d (%s): ", k, r$label)
  if (!r$column %in% names(data))
    abort(sprintf("%sevents column \"%s\" is not in `data`", prefix, r$column),
          class = "korvat_error_data")
  ev <- data[[r$column]]
  if (!is.list(ev) || is.data.frame(ev))
    abort(sprintf(paste0("%sevents column \"%s\" must be a list column with each subject's ",
                         "event times (see event_times()), not %s"), prefix, r$column,
                  class(ev)[1]), class = "korvat_error_data")
  fu <- get_column(k, r, r$followup, "follow-up")
  ok <- vapply(ev, function(x) is.null(x) || (is.numeric(x) && is.null(dim(x))), logical(1))
  refuse_rows(data, !ok, sprintf("events column \"%s\"", r$column),
              "must hold numeric vectors of event times", prefix)
  ev <- lapply(ev, as.numeric)
  count <- lengths(ev)
  fu_col <- sprintf("follow-up column \"%s\"", r$followup)
  ev_col <- sprintf("events column \"%s\"", r$column)
  refuse_rows(data, fu < 0, fu_col, "has negative times", prefix)
  refuse_rows(data, is.infinite(fu), fu_col,
              "has infinite times (give NA for an unknown follow-up)", prefix)
  refuse_rows(data, vapply(ev, anyNA, logical(1)), ev_col, "has missing event times", prefix)
  refuse_rows(data, vapply(ev, function(x) any(x < 0), logical(1)), ev_col,
              "has negative event times", prefix)
  refuse_rows(data, vapply(ev, function(x) any(is.infinite(x)), logical(1)), ev_col,
              "has infinite event times", prefix)
  last <- vapply(ev, function(x) if (length(x)) max(x) else -Inf, numeric(1))
  refuse_rows(data, !is.na(fu) & last > fu, ev_col,
              sprintf("has event times after the follow-up in \"%s\"", r$followup), prefix)
  key <- r$column
  fu_key <- r$followup
  if (!is.null(r$horizon)) {
    ev <- lapply(ev, function(x) x[x <= r$horizon])
    fu <- pmin(fu, r$horizon)
    key <- sprintf("%s@%s", key, format(r$horizon))
    fu_key <- sprintf("%s@%s", fu_key, format(r$horizon))
  }
  ev <- lapply(ev, sort)
  count <- as.numeric(lengths(ev))
  first <- c(0, cumsum(count))[seq_along(count)]
  list(type = 3L, col = add(sprintf("%s[first]", key), first),
       col2 = add(sprintf("%s[count]", key), count), fu = add(fu_key, fu),
       times = as.numeric(unlist(ev, use.names = FALSE)),
       tiebreak = switch(r$type %||% "naive", naive = 0L, first = 1L, last = 2L))
}
