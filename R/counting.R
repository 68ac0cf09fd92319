# The counting evaluator (src/counting): the sums the pair scans return,
# computed by sorting and range counting instead of visiting the pairs. The
# choice is made once per call and kept in the prepared hierarchy
# (hd$evaluation), so that every scan of the call, including those of
# power, sensitivity, influence and the resampling methods, takes the same
# way; each scan function in R/scans.R and R/cross-scan.R dispatches on it.

#' How the pair outcomes are computed: counting or the pair scan
#'
#' For hierarchies whose rules compare the subjects' own values (numeric
#' rules, and times to event with Gehan scoring: thresholds, directions,
#' censored-tie conventions, `inclusive`, horizons, missing values and
#' eligibility), what an analysis needs from the pairs (each subject's wins,
#' losses and ties at every level, the pairs censoring leaves open and the
#' split of the undecided ones) are counts of the other subjects whose values
#' fall in ranges set by the subject's own values. `evaluation = "counting"`
#' computes them so: per rule the other subjects are split by class (not
#' eligible, value missing, event observed or censored) and sorted by value;
#' within a class the comparator is monotone in the other subject's value, so
#' each class splits into a run the subject beats, a tied run and a run it
#' loses to, whose ends are found by searching with the package's comparator
#' itself (rounding tolerance of positive thresholds included). A pair tied
#' at levels 1 to k - 1 and decided at level k is then a point in a box of
#' these runs, and all subjects' boxes are counted at once by offline
#' dominance counting (one sweep with prefix sums over blocks of positions for
#' two levels, a merge sort for the third, divide and conquer over further
#' levels). The counts are the pair scan's to the last pair: whole numbers,
#' and weighted sums in exact integer (fixed-point) arithmetic, so they do
#' not depend on order or threads. The cost is O(n log n) for one or two
#' levels and O(n log^(k-1) n) for k levels, against n1 x n2 pair visits for
#' the scan: with two levels on one thread, win statistics with standard
#' errors take about 0.02 s at 10,000 subjects per arm, 0.2 s at 10^5 and 2 to
#' 3 s at 10^6 per arm (10^12 pairs), where the scan would take most of an
#' hour; a third level costs about ten times more (see bench/README.md).
#' Below about a thousand subjects the scan is as fast or faster, and the
#' results are the same.
#'
#' With Kaplan-Meier scoring (see [km_scoring]) one rule of the hierarchy
#' may score by the curves, anywhere among covered Gehan and numeric rules.
#' Within a run of the other subject's times (a censored subject against the
#' events more than the threshold later, say) each probability a pair gets
#' from the curves, and the weight it leaves to the later rules, is a constant
#' plus products of a function of one subject (its own curve's value at its
#' time) and a function of the other (its row of the curves' tables): a
#' subject's sum over a box of runs is then its coefficients times the box's
#' sums of seven point weights, counted for every subject at once as above.
#' Whole-number parts are exact as for Gehan's rule; the fractional parts
#' are the pair scan's terms summed in another grouping, equal to it within
#' about 1e-12 of the pairs a subject meets. Covered: two groups (each
#' group's curves within its stratum, with case weights: bootstrap
#' resamples and the curves' ends of the standard errors) and all pairs
#' (the pooled curve). Not covered (the pair scan runs): a second
#' Kaplan-Meier rule (its probabilities multiply the first's, and a repeated
#' endpoint divides by the earlier rule's open weight), cumulative-incidence
#' curves. The curve-aware standard errors of [win_statistics()]
#' (`km_se = "curves"`) need the derivatives of the sums with respect to the
#' curves' tables: a subject's own cells enter only its coefficients, so they
#' are the same box sums taken with the coefficients' derivatives, carried to
#' each subject's influence as the pair scan's derivative pass carries its
#' own. The split of the undecided pairs still takes its own scan (skipped
#' beyond `korvat.split_max_pairs` cross pairs): the result's `evaluation` is
#' then a named vector saying which way each part took (`levels`, `split`),
#' and the print says so.
#'
#' `evaluation = "auto"` (the default) counts whenever every rule is covered,
#' the analysis runs in this process and the data hold enough subjects for
#' counting to be the faster way (1,000 rows with one or two rules, 8,000 with
#' three or more, 10,000 with a Kaplan-Meier rule, measured on one thread; the option
#' `korvat.counting_min_subjects` sets another limit, 0 to count at any size),
#' and otherwise takes the pair scan (the result's note says why): small data,
#' recurrent-event counts and shared follow-up windows (whose comparison
#' depends on both subjects' follow-up), a second Kaplan-Meier rule, and
#' Kaplan-Meier scoring on a cluster or a future plan. With Gehan and
#' numeric rules a cluster (`cluster =`) counts too: each worker counts a
#' contiguous slice of the subjects against all the subjects of their
#' strata, and the slices' per-subject sums are put together in subject
#' order; the counts are whole numbers (with fractional bootstrap weights
#' one worker counts every subject, as the cross totals are fixed-point sums
#' over the subjects), so the result is the one of this process to the bit.
#' `"pairs"` always takes the pair scan; `"counting"` refuses
#' (`korvat_error_evaluation`) when a rule is not covered. The default of
#' every `evaluation` argument (and of `btd_control(totals = )`) is the option
#' `korvat.evaluation`, itself `"auto"`. The result says
#' which ran (`$evaluation`, the print and `glance()`). [gpc_power()],
#' [gpc_sample_size()] and [gpc_sensitivity()] take the evaluation of the
#' option `korvat.evaluation` (default `"auto"`) for every trial or grid
#' point; trials on workers take this process's setting of it and of
#' `korvat.counting_min_subjects`, not the workers' own.
#' @name evaluation
#' @seealso [win_statistics()], [gpc_counts()], [btd_control()]
NULL

# Why counting cannot take this hierarchy (NULL when it can): its rules
# first, then where the analysis runs. `km = FALSE` for the counts that take
# whole outcomes only (the covariate-row counts of btd's covariance pass and
# calibration), which Kaplan-Meier scores are not.
counting_gap <- function(hd, km = TRUE) {
  if (!km && uses_km(hd)) return("Kaplan-Meier scores are fractions of a pair")
  why <- native_count("covers", hd$rules)
  if (nzchar(why)) return(why)
  if (uses_km(hd) && !is.null(why <- km_counting_data_gap(hd))) return(why)
  # the workers of a cluster or a future plan count slices of the subjects
  # (count_on_workers()), Gehan and numeric rules only; the counts of btd's
  # covariance pass and calibration (km = FALSE) run in this process
  b <- hd_backend(hd)
  if (km && !uses_km(hd) && inherits(b, "korvat_remote")) return(NULL)
  if (uses_km(hd) && inherits(b, "korvat_remote"))
    return("Kaplan-Meier scores are counted in this process only, and the analysis runs on workers")
  backend_gap(b)
}

# Resolves `evaluation` for a call and records it in hd: hd$evaluation is
# "counting" or "pairs"; under "auto", hd$evaluation_note says why the pair
# scan ran.
with_evaluation <- function(hd, evaluation) {
  evaluation <- match_arg(evaluation, c("auto", "counting", "pairs"))
  gap <- if (evaluation == "pairs") NULL else counting_gap(hd)
  if (evaluation == "counting" && !is.null(gap))
    abort(sprintf("`evaluation`: counting does not cover this analysis (%s); use evaluation = \"auto\" or \"pairs\"",
                  gap), class = c("korvat_error_evaluation", "korvat_error_argument"))
  if (evaluation == "auto" && is.null(gap)) gap <- counting_too_small(hd)
  hd$evaluation <- if (evaluation == "pairs" || !is.null(gap)) "pairs" else "counting"
  hd$evaluation_note <- if (evaluation == "auto" && !is.null(gap)) gap
  hd
}

# Below a few thousand subjects the pair scan is faster than counting: the
# counting pass has a fixed cost (sorting every rule's values per group, the
# searches, the dominance sweeps over all points) that the n1 x n2 pair visits
# of the scan only overtake at about 1,000 subjects with one or two rules and
# 8,000 with three or more (measured on one thread with bench/counting.R,
# crossover section). "auto" takes the scan below that; the option
# korvat.counting_min_subjects moves the limit (0: always count).
counting_min_subjects <- function(L) {
  getOption("korvat.counting_min_subjects", if (L >= 3L) 8000 else 1000)
}

counting_too_small <- function(hd) {
  n <- nrow(hd$data)
  need <- if (uses_km(hd)) km_counting_min_subjects() else counting_min_subjects(length(hd$rules))
  if (n >= need) return(NULL)
  sprintf("%s subjects, fewer than the %s from which counting is faster",
          format(n, big.mark = ","), format(need, big.mark = ","))
}

counting_on <- function(hd) identical(hd$evaluation, "counting")

# One line for the prints.
evaluation_line <- function(evaluation, note = NULL) {
  if (is.null(evaluation)) return(character())
  if (length(evaluation) > 1L) return(evaluation_parts_line(evaluation))
  if (identical(evaluation, "counting"))
    return("Pair outcomes counted by sorting and range counting (exact; see ?evaluation).")
  sprintf("Pair outcomes from a scan of every pair%s.",
          if (length(note)) sprintf(" (counting not used: %s)", note) else "")
}

# The memory of one counting call: per subject its layout and cuts at every
# rule and the prefix sums, and the queued dominance queries (two corners per
# point at a time with two rules, eight with three or more).
check_counting_memory <- function(n, L) {
  check_memory(as.numeric(n) * (96 + 120 * L + if (L >= 3) 320 else 0), "evaluation",
               sprintf("counting the pairs of %s subjects", format(n, big.mark = ",")),
               "use evaluation = \"pairs\" (the pair scan needs less), or fewer subjects")
}

# scan_cross_levels() by counting: every row of hd at once, strata as codes.
count_cross_levels <- function(hd, side, stratum, weight) {
  n <- nrow(hd$data)
  # Kaplan-Meier counting holds the curves' tables and seven point weights
  # too: about 1.2 kB per subject with two rules (bench/README.md)
  check_counting_memory(length(side) - if (anyNA(side)) sum(is.na(side)) else 0L,
                        length(hd$rules) + if (uses_km(hd)) 9L else 0L)
  code <- as.integer(side)
  any_out <- anyNA(code)
  out <- if (any_out) is.na(code)
  if (any_out) code[out] <- 0L
  keys <- if (!is.null(stratum)) unique(stratum)
  st <- if (is.null(stratum)) integer() else match(stratum, keys)
  wt <- if (is.null(weight)) numeric() else as.numeric(weight)
  r <- if (inherits(hd_backend(hd), "korvat_remote")) {
    r <- count_on_workers(hd, "count_cross", list(side = code, stratum = st, weight = wt),
                          whole = any(wt != round(wt)))
    if (!is.null(r$unknown)) {
      r$strata_unknown <- unknown_by_stratum(r$unknown, code, st)
      r$unknown <- NULL
    }
    r
  } else {
    # the uninformative ties come totalled per stratum of group 1 (all that
    # the split of the undecided pairs reads), not per subject
    native_count("cross_levels_lean", hd$rules, hd$data, side = code, stratum = st, weight = wt)
  }
  # strata_unknown: a row per stratum, in the order of `keys`
  if (!is.null(r$strata_unknown) && !is.null(keys)) attr(r$strata_unknown, "strata") <- keys
  if (any_out) side_na(r, out) else r
}

# The per-subject uninformative ties of the rows of group 1 (code 1) summed
# per stratum code (1, 2, ...; none: one stratum), as the counting core sums
# them: whole numbers, so the order of the sums does not matter.
unknown_by_stratum <- function(u, code, st) {
  one <- which(code == 1L)
  key <- if (length(st)) st[one] else rep(1L, length(one))
  out <- matrix(0, if (length(st)) max(st) else 1L, ncol(u))
  if (length(one) && ncol(u)) {
    t <- rowsum(u[one, , drop = FALSE], key, reorder = TRUE)
    out[as.integer(rownames(t)), ] <- t
  }
  out
}

# The counts on the workers of a cluster or a future plan: each worker
# queries a contiguous slice of the subjects (rows of hd$data) against all
# the subjects of their strata, and the slices' per-subject rows are put
# together in subject order. A subject's sums do not depend on the slice it
# was counted in, and the totals are sums of whole numbers, so the result is
# the one of a single count to the bit. With fractional weights the
# cross-group totals are fixed-point sums over the subjects that a split
# would round per slice: one worker then counts every subject (`whole`).
count_on_workers <- function(hd, task, args, whole = FALSE) {
  b <- hd_backend(hd)
  n <- nrow(hd$data)
  args <- c(scan_view(hd), args)
  rec <- if (whole) list(remote_whole(b, task, args, "while counting the pairs"))
         else remote_run(b, task, args, n_blocks = n)
  if (task == "count_cross") return(merge_cross_slices(rec, n))
  merge_all_pair_slices(rec, n, length(hd$rules))
}

# Worker side: the query rows of blocks [from, to) when each row is a block
# (every row when the task runs whole: from = to = 0).
count_slice <- function(task, rules, data, from, to, args) {
  rows <- if (to > from) seq.int(from + 1L, to) else seq_len(nrow(data))
  switch(task,
    count_cross = native_count("cross_levels_rows", rules, data, side = args$side,
                               stratum = args$stratum, weight = args$weight, rows = rows),
    count_all = c(native_count("all_pairs_rows", rules, data, stratum = args$stratum, rows = rows),
                  list(rows = rows)))
}

merge_cross_slices <- function(rec, n) {
  out <- rec[[1L]]
  for (r in rec[-1L]) {
    got <- which(!is.na(r$ties))
    out$wins[got, ] <- r$wins[got, ]
    out$losses[got, ] <- r$losses[got, ]
    out$unknown[got, ] <- r$unknown[got, ]
    out$ties[got] <- r$ties[got]
    out$uninf <- out$uninf + r$uninf
    out$cens_tie <- out$cens_tie + r$cens_tie
  }
  out
}

merge_all_pair_slices <- function(rec, n, L) {
  w <- ties <- numeric(n)
  counts <- numeric(L + 1L)
  T2 <- uninf2 <- cens2 <- 0
  for (r in rec) {
    w[r$rows] <- r$w[r$rows]
    ties[r$rows] <- r$ties[r$rows]
    counts <- counts + r$counts
    T2 <- T2 + r$T2
    uninf2 <- uninf2 + r$uninf2
    cens2 <- cens2 + r$cens_tie2
  }
  counts[L + 1L] <- T2 / 2
  list(w = w, ties = ties, T = T2 / 2, counts = counts, uninf = uninf2 / 2, cens_tie = cens2 / 2)
}

side_na <- function(r, out) {
  r$wins[out, ] <- NA_real_
  r$losses[out, ] <- NA_real_
  if (!is.null(r$unknown)) r$unknown[out, ] <- NA_real_
  r$ties[out] <- NA_real_
  r
}

# All pairs by counting: per-subject totals (w, ties, T) and the level counts
# (counts, uninf, cens_tie, n_pairs) in one call.
count_all_pairs <- function(hd, stratum = NULL) {
  n <- nrow(hd$data)
  check_counting_memory(n, length(hd$rules))
  st <- if (is.null(stratum)) integer() else match(stratum, unique(stratum))
  r <- if (inherits(hd_backend(hd), "korvat_remote")) count_on_workers(hd, "count_all", list(stratum = st))
       else native_count("all_pairs", hd$rules, hd$data, stratum = st)
  sizes <- if (is.null(stratum)) n else tabulate(st)
  r$n_pairs <- sum(as.numeric(sizes) * (sizes - 1) / 2)
  r
}

# scan_cross() by counting: `code` 1 for the second group, 2 for the first;
# the cross sums (wins, losses, ties per subject) and the decisions per level
# in favour of the group coded 1, of the group coded 2, and the ties.
count_cross <- function(hd, code) {
  side <- 1L + (code == 1L)
  r <- count_cross_levels(hd, side, NULL, NULL)
  L <- ncol(r$wins)
  one <- code == 1L
  list(cross_sums = cbind(rowSums(r$wins), rowSums(r$losses), r$ties),
       by_level = cbind(c(colSums(r$wins[one, , drop = FALSE]), 0),
                        c(colSums(r$wins[!one, , drop = FALSE]), 0),
                        c(rep(0, L), sum(r$ties[one]))))
}
