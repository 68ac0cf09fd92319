# The data behind the plots of the outcomes themselves: the maraca plot's
# cumulative shares and continuous values, and the Kaplan-Meier curves of the
# time-to-event rules. Both read the columns a win_statistics() result scored
# (after horizons and masks), so the pictures show what was compared.

# Per time-to-event rule: times and event indicators as scored.
scored_tte <- function(x) {
  sc <- x$scored
  if (is.null(sc)) abort("`x` was computed by an older korvat without the scored columns; compute it again",
                         class = "korvat_error_argument")
  kinds <- vapply(sc$hierarchy, `[[`, "", "kind")
  lapply(which(kinds == "tte"), function(k) {
    r <- sc$rules[[k]]
    time <- sc$data[, r$col + 1L]
    event <- sc$data[, r$col2 + 1L]
    competing <- NULL
    if (!is.null(r$ctime)) {
      # a competing event: no event of interest, followed to its own time
      competing <- !is.na(sc$data[, r$ctime + 1L])
      time[competing] <- sc$data[competing, r$ctime + 1L]
      event[competing] <- 0
    }
    list(level = k, label = sc$labels[k], time = time, event = event, longer = r$sign > 0,
         rule = r, competing = competing)
  })
}

# The curve of the time to the event of interest of one group with competing
# events, 1 - F1 (Aalen-Johansen, the curve the scoring reads), as km_steps().
cif_steps <- function(x, t, in_arm) {
  sc <- x$scored
  cv <- native_curves("cif", list(t$rule), sc$data, as.integer(!in_arm), level = 1L)[[1]]
  data.frame(time = c(0, cv$time, cv$tmax), surv = c(1, 1 - cv$f1, 1 - utils::tail(c(0, cv$f1), 1)))
}

# The maraca plot's layers: every subject's outcome is the first
# time-to-event level at which it had an event (in the order of the
# hierarchy), or else its value on the last level when that level is numeric.
# Each time-to-event level gets a share of the x axis equal to the share of
# all subjects whose outcome it is; within it, time runs from 0 to that
# level's last time, and each arm's curve climbs by the share of the arm with
# that outcome (so the curves end, at the start of the continuous part, at the
# share of each arm with any event). The continuous part spans the rest of
# the axis, the values scaled onto it.
maraca_data <- function(x, comparison = 1L) {
  sc <- x$scored
  tte <- scored_tte(x)
  kinds <- vapply(sc$hierarchy, `[[`, "", "kind")
  K <- length(kinds)
  pr <- x$comparison_pairs[[comparison]]
  in_cmp <- sc$group %in% pr
  g <- factor(as.character(sc$group[in_cmp]), levels = rev(pr))
  n <- length(g)
  outcome <- rep(NA_integer_, n); when <- rep(NA_real_, n)
  for (t in tte) {
    hit <- is.na(outcome) & !is.na(t$event[in_cmp]) & t$event[in_cmp] == 1 &
      !is.na(t$time[in_cmp])
    outcome[hit] <- t$level; when[hit] <- t$time[in_cmp][hit]
  }
  last_numeric <- kinds[K] == "numeric"
  value <- if (last_numeric) sc$data[in_cmp, sc$rules[[K]]$col + 1L] else rep(NA_real_, n)
  levels_tte <- vapply(tte, `[[`, integer(1), "level")
  if (!length(levels_tte))
    abort("`x`: the maraca plot shows the time-to-event levels of the hierarchy, and it has none",
          class = "korvat_error_argument")
  share <- vapply(levels_tte, function(k) sum(outcome == k, na.rm = TRUE) / n, numeric(1))
  width <- 100 * share
  start <- c(0, cumsum(width))[seq_along(width)]
  cont_start <- sum(width)
  curves <- list()
  tmaxs <- numeric(length(levels_tte))
  for (i in seq_along(levels_tte)) {
    k <- levels_tte[i]
    tmax <- suppressWarnings(max(when[outcome == k], na.rm = TRUE))
    if (!is.finite(tmax) || tmax <= 0) tmax <- 1
    tmaxs[i] <- tmax
    for (arm in levels(g)) {
      na <- sum(g == arm)
      before <- sum(g == arm & !is.na(outcome) & outcome < k) / na
      tt <- sort(when[g == arm & !is.na(outcome) & outcome == k])
      y <- 100 * (before + seq_along(tt) / na)
      curves[[length(curves) + 1L]] <- data.frame(
        arm = arm, level = sc$labels[k], x = start[i] + width[i] * c(0, tt / tmax, 1),
        y = c(100 * before, y, 100 * (before + length(tt) / na)), stringsAsFactors = FALSE)
    }
  }
  curves <- do.call(rbind, curves)
  ends <- vapply(levels(g), function(arm) 100 * sum(g == arm & !is.na(outcome)) / sum(g == arm),
                 numeric(1))
  cont <- NULL
  if (last_numeric) {
    rest <- is.na(outcome) & !is.na(value)
    rng <- range(value[rest], finite = TRUE)
    if (!all(is.finite(rng))) rng <- c(0, 1)
    if (diff(rng) == 0) rng <- rng + c(-0.5, 0.5)
    cont <- data.frame(arm = as.character(g[rest]), value = value[rest],
                       x = cont_start + (100 - cont_start) * (value[rest] - rng[1]) / diff(rng),
                       y = ends[as.character(g[rest])], stringsAsFactors = FALSE)
    attr(cont, "range") <- rng
  }
  list(curves = curves, continuous = cont, starts = c(start, cont_start), widths = width,
       tmax = tmaxs,
       labels = c(sc$labels[levels_tte], if (last_numeric) sc$labels[K]), ends = ends,
       arms = levels(g), pr = pr, cont_label = if (last_numeric) sc$labels[K] else NULL)
}

# Kaplan-Meier estimate of one group: the step function's times and values,
# starting at (0, 1).
km_steps <- function(time, event) {
  ok <- !is.na(time) & !is.na(event)
  time <- time[ok]; event <- event[ok]
  ut <- sort(unique(time[event == 1]))
  s <- 1; out_t <- 0; out_s <- 1
  for (t in ut) {
    at_risk <- sum(time >= t)
    d <- sum(time == t & event == 1)
    s <- s * (1 - d / at_risk)
    out_t <- c(out_t, t); out_s <- c(out_s, s)
  }
  tail_t <- max(c(time, 0))
  data.frame(time = c(out_t, tail_t), surv = c(out_s, s))
}

km_data <- function(x, comparison = 1L) {
  sc <- x$scored
  pr <- x$comparison_pairs[[comparison]]
  rows <- list()
  for (t in scored_tte(x)) for (arm in rev(pr)) {
    in_arm <- sc$group == arm
    st <- if (is.null(t$competing)) km_steps(t$time[in_arm], t$event[in_arm])
          else cif_steps(x, t, in_arm)
    rows[[length(rows) + 1L]] <- data.frame(level = paste0(t$level, ". ", t$label), arm = arm,
                                            st, stringsAsFactors = FALSE)
  }
  if (!length(rows)) abort("`x` has no time-to-event rule, so there is no Kaplan-Meier curve to show",
                           class = "korvat_error_argument")
  out <- do.call(rbind, rows)
  out$level <- factor(out$level, levels = unique(out$level))
  out$arm <- factor(out$arm, levels = rev(pr))
  out
}

# The times at which the Kaplan-Meier plot labels its axis and counts the
# subjects at risk: round numbers from 0 to the last time of the rule, about
# five of them.
km_breaks <- function(tmax) {
  if (!is.finite(tmax) || tmax <= 0) return(0)
  b <- pretty(c(0, tmax), n = 5)
  b[b >= 0 & b <= tmax * (1 + 1e-10)]
}

# Numbers at risk (time >= t, as survfit's n.risk) of each arm at the axis
# breaks of each time-to-event rule's panel; the panel spans 0 to the last
# time of either arm, as km_data() draws it.
km_risk_data <- function(x, comparison = 1L) {
  sc <- x$scored
  pr <- x$comparison_pairs[[comparison]]
  rows <- list()
  for (t in scored_tte(x)) {
    ok <- sc$group %in% pr & !is.na(t$time) & !is.na(t$event)
    at <- km_breaks(max(c(t$time[ok], 0)))
    for (arm in rev(pr)) {
      ta <- t$time[ok & sc$group == arm]
      rows[[length(rows) + 1L]] <- data.frame(
        level = paste0(t$level, ". ", t$label), arm = arm, time = at,
        n_risk = vapply(at, function(b) sum(ta >= b), integer(1)), stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  out$level <- factor(out$level, levels = unique(out$level))
  out$arm <- factor(out$arm, levels = rev(pr))
  out
}

# The time ticks under the maraca plot's time-to-event parts, and the value
# ticks under its continuous part, as one table of positions (on the plot's
# 0-100 axis) and labels. Each part starts at time 0 and ends at its last
# time; it gets as many round times as its width leaves room for, and a tick
# too near the start of the next part (whose 0 is labelled there) is dropped,
# so that no two labels run into each other. `char` is the width of a
# character of the labels in axis units (about 1 for a 7 inch wide figure).
maraca_ticks <- function(md, char = 1.1) {
  gap <- function(a, b) char * (nchar(a) + nchar(b)) / 2 + 2
  parts <- list()
  ends <- c(md$starts[-1], 100)[seq_along(md$widths)]
  for (i in seq_along(md$widths)) {
    w <- md$widths[i]
    if (w <= 0) next
    n <- max(1, floor(w / (4 * char + 4)))
    tt <- pretty(c(0, md$tmax[i]), n = n)
    tt <- tt[tt >= 0 & tt <= md$tmax[i] * (1 + 1e-10)]
    parts[[length(parts) + 1L]] <- data.frame(
      part = md$labels[i], time = tt, x = md$starts[i] + w * tt / md$tmax[i], end = ends[i],
      stringsAsFactors = FALSE)
  }
  if (!is.null(md$continuous)) {
    rng <- attr(md$continuous, "range")
    cs <- md$starts[length(md$starts)]
    tt <- pretty(rng, max(1, floor((100 - cs) / (4 * char + 4))))
    tt <- tt[tt >= rng[1] & tt <= rng[2]]
    parts[[length(parts) + 1L]] <- data.frame(
      part = md$cont_label, time = tt, x = cs + (100 - cs) * (tt - rng[1]) / diff(rng), end = Inf,
      stringsAsFactors = FALSE)
  }
  tk <- do.call(rbind, parts)
  tk$label <- vapply(tk$time, function(v) format(v, trim = TRUE), "")
  # the next part's first label sits at this part's end
  keep <- is.infinite(tk$end) | tk$end >= 100 - 1e-9 | tk$end - tk$x >= gap(tk$label, "0")
  tk <- tk[keep, , drop = FALSE]
  # and, left to right, none nearer its kept neighbour than the labels need
  kept <- logical(nrow(tk))
  last <- NULL
  for (j in order(tk$x)) {
    if (is.null(last) || tk$x[j] - tk$x[last] >= gap(tk$label[j], tk$label[last])) {
      kept[j] <- TRUE; last <- j
    }
  }
  tk <- tk[kept, c("part", "time", "x", "label")]
  rownames(tk) <- NULL
  # a part's first label starts just right of the dotted line at its start,
  # the axis's last one ends at the axis's end; the others are centred
  first <- tk$x %in% md$starts
  tk$hjust <- ifelse(first, 0, ifelse(tk$x >= 100 - 1e-9, 1, 0.5))
  tk$text_x <- tk$x + ifelse(first, 0.4, 0)
  tk
}
