#' Memory limit of korvat's scans and fits
#'
#' Before korvat allocates anything whose size follows from the input (the
#' compact store of one byte per pair of subjects, the per-block buffers of the
#' all-pairs scans, fits and covariances, the calibration bins), it estimates
#' the bytes needed and stops with an error of class `korvat_error_memory`,
#' naming the argument that sets the size, when they exceed a limit. This
#' replaces an allocation failure (or the system's out-of-memory killer) in the
#' middle of a long scan by an immediate, explained error.
#'
#' The estimate is made before any pass over the pairs, from the inputs, for
#' every engine and path, and counts what the call really holds: one table
#' per thread where a scan keeps per-thread tables (outcome totals, cross
#' sums), one per block where it keeps per-block ones (the reference
#' engine's fits and covariances, Kaplan-Meier scans, calibration bins).
#' The totals engine of [btd()] holds, besides per-subject sums, a few
#' records of `q^2` doubles for `q` parameters (one per thread once they are
#' large, so their number no longer follows `blocks`): a factor of thousands
#' of levels is refused with the advice to merge rare levels or to give the
#' factor as `strata`.
#'
#' The limit is `getOption("korvat.memory_limit")`, in bytes, when set (a
#' positive number; `Inf` turns the guard off). By default it is the memory
#' the system reports as available when the call starts (`MemAvailable` in
#' `/proc/meminfo` on Linux); where that cannot be read, 8 GiB.
#'
#' The error condition carries the fields `bytes` (the estimate), `limit` and
#' `arg` (the argument named in the message).
#'
#' @name korvat_memory
#' @seealso [korvat_conditions] for the classes of korvat's conditions.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"))
#' old <- options(korvat.memory_limit = 1e4)
#' try(calibration(btd(~ arm, korvat_trial[1:100, ], h), nbins = 1000))
#' options(old)
NULL

# The bytes korvat may allocate for one call.
memory_limit <- function() {
  if (!is.null(memory_once$limit)) return(memory_once$limit)
  lim <- getOption("korvat.memory_limit")
  if (!is.null(lim)) {
    if (!is.numeric(lim) || length(lim) != 1L || is.na(lim) || lim <= 0)
      abort("option `korvat.memory_limit` must be a positive number of bytes (or Inf), not ",
            describe_value(lim), class = "korvat_error_argument")
    return(as.numeric(lim))
  }
  available_memory()
}

# The limit read once for a run of similar calls (the trials of a power
# simulation, which all scan data of one size): with_memory_once() evaluates
# expr with the limit the first trial read, so that each scan's check does
# not read /proc/meminfo again.
memory_once <- new.env(parent = emptyenv())

with_memory_once <- function(once, expr) {
  if (is.null(once)) return(expr)
  if (is.null(once$memory)) once$memory <- memory_limit()
  old <- memory_once$limit
  memory_once$limit <- once$memory
  on.exit(memory_once$limit <- old)
  expr
}

# MemAvailable of /proc/meminfo in bytes; 8 GiB where it cannot be read.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) if (is_time_limit(e)) stop(e) else character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
  if (length(kb) == 1L && !is.na(kb) && kb > 0) kb * 1024 else 8 * 2^30
}

# Stops with korvat_error_memory when `bytes` exceed the limit. `what` says
# what would be allocated, `arg` which argument sets its size and `advice` what
# to do about it.
check_memory <- function(bytes, arg, what, advice) {
  limit <- memory_limit()
  if (!is.finite(bytes) || bytes > limit)
    abort(sprintf("`%s`: %s would need %s, more than the memory limit of %s (option `korvat.memory_limit`); %s",
                  arg, what, format_bytes(bytes), format_bytes(limit), advice),
          class = "korvat_error_memory", data = list(bytes = bytes, limit = limit, arg = arg))
  invisible(bytes)
}

# The row blocks a scan really uses: never more than one per row.
used_blocks <- function(n, blocks) as.numeric(min(blocks, max(n, 1)))

# Per-block buffers of the reference engine's all-pairs fit and covariance:
# the fit keeps per block the per-subject sums of gradient, weights and p
# cross products (3 + p + q doubles a subject), the covariance per block the
# n x q score sums, two more per-subject columns and a q x q record. The
# compact store of one byte per pair comes on top.
check_all_pairs_fit_memory <- function(path, n, p, ties, blocks) {
  q <- p + ties
  if (path == "compact") check_compact_memory(n)
  if (path %in% c("compact", "stream")) {
    nb <- used_blocks(n, blocks)
    per_block <- max(n * (3 + p + q), n * (q + 2) + q * q + 2 * q + 2) * 8
    store <- if (path == "compact") n * (n - 1) / 2 else 0
    check_memory(nb * per_block + store, "blocks",
                 sprintf("the per-block sums of %s subjects in %d blocks%s",
                         format(n, big.mark = ","), as.integer(nb),
                         if (store > 0) " beside the compact store" else ""),
                 if (store > 0 && store > nb * per_block) "use path = \"stream\", which stores no pair"
                 else "use fewer blocks")
  }
}

# The totals engine, estimated before any pass from the q parameters, the K
# distinct covariate rows, the threads and the path. Per thread: the outcome
# totals (n x 2), the evaluation's record (1 + q + q^2 doubles) and its
# K-long column sums. Once: the optimiser's q x q matrices, the score sums
# (n x q, held three times while the covariance is formed) and one q x q
# record per score block taken at a time. A covariate of thousands of levels
# is what makes q^2 large: its refusal says so.
check_totals_fit_memory <- function(path, n, K, q, blocks, threads, stratified) {
  if (path == "compact" && !stratified) check_compact_memory(n)
  team <- scan_team(n, blocks, threads)
  square <- q * q * 8
  parts <- c(
    scans = team * (n + native_limits$outcome_pad) * 2 * 8 + (team + 1) * (1 + q) * 8 + team * (3 * K + q) * 8,
    square = eta_records(K, blocks, threads, q) * (1 + q + q * q) * 8 + 9 * square,
    # the covariance pass: a fixed-point table of n x (5 + 2q) totals of 16
    # bytes per thread, the one returned, the merge's own and its doubles
    scores = (team + 2.5) * n * (5 + 2 * q) * 16 + 3 * n * q * 8 + 4 * n * 8,
    store = if (path == "compact" && !stratified) n * (n - 1) / 2 else 0)
  total <- sum(parts)
  limit <- memory_limit()
  if (is.finite(total) && total <= limit) return(invisible(total))
  big <- names(which.max(parts))
  if (big == "store") return(check_compact_memory(n))
  # both grow with the parameters: q^2 records, and 2q sums per subject
  if (big == "square" || (big == "scores" && q > 20))
    abort(sprintf(paste0("`formula`: the model has %s parameters, and the fit's %s x %s information ",
                         "records and per-subject score sums would need %s in all, ",
                         "more than the memory limit of %s (option `korvat.memory_limit`); ",
                         "a factor of many levels makes this: merge its rare levels, or give it as ",
                         "`strata` when it only adjusts the comparison"),
                  format(q, big.mark = ","), format(q, big.mark = ","), format(q, big.mark = ","),
                  format_bytes(total), format_bytes(limit)),
          class = "korvat_error_memory", data = list(bytes = total, limit = limit, arg = "formula"))
  check_memory(total, if (big == "scans") "threads" else "data",
               sprintf("the totals engine's per-subject sums of %s subjects", format(n, big.mark = ",")),
               if (big == "scans") "use fewer threads" else "use fewer subjects or covariates")
}

# Block records of one evaluation of the totals engine (1 + q + q^2 doubles
# each) held at once: every block's while they take at most
# native_limits$all_records_bytes (64 MiB), else a wave of one per thread and
# their running sum (evaluate_totals() in src/fit/eta_lowrank.cpp).
eta_records <- function(K, blocks, threads, q) {
  nb <- used_blocks(max(K - 1, 1), blocks)
  team <- min(threads, nb)
  if (nb * (1 + q + q * q) * 8 <= native_limits$all_records_bytes || nb <= team) nb else team + 1
}


# The compact store of one byte per pair.
check_compact_memory <- function(n) {
  check_memory(n * (n - 1) / 2, "data",
               sprintf("the compact store of %s pairs", format(n * (n - 1) / 2, big.mark = ",")),
               "use path = \"stream\", which stores no pair")
}

# Per-subject tables of the group scans (wins, losses, ties: n x 3 doubles)
# and of the outcome totals (wins minus losses, ties: n x 2): one per thread
# for the branch-free scans, which add each wave of blocks before the next;
# one per block for Kaplan-Meier scoring.
check_cross_memory <- function(n, blocks, threads, km = FALSE)
  check_table_memory(n, 3, blocks, threads, km, "cross sums")

check_totals_memory <- function(n, blocks, threads, km = FALSE)
  check_table_memory(n, 2, blocks, threads, km, "outcome totals")

check_table_memory <- function(n, columns, blocks, threads, km, what) {
  table <- (n + native_limits$outcome_pad) * columns * 8
  tables <- wave_records(used_blocks(n, blocks), scan_team(n, blocks, threads), table)
  check_memory(tables * table + n * columns * 8, "threads",
               sprintf("the per-block %s of %s subjects (%d tables)", what,
                       format(n, big.mark = ","), as.integer(tables)),
               "use fewer threads")
}

# The records a scan holds at once: those of one wave of blocks, at least
# native_limits$wave_records_per_thread per thread and otherwise
# native_limits$wave_bytes (2 MiB) of them (wave_records() in
# src/driver/pair_scan.h), at most one per block.
wave_records <- function(n_blocks, team, record_bytes)
  max(1, min(n_blocks, max(native_limits$wave_records_per_thread * team,
                           floor(native_limits$wave_bytes / record_bytes))))

# The most threads a scan of n subjects can run (the native side may use fewer).
scan_team <- function(n, blocks, threads) as.numeric(min(threads, used_blocks(n, blocks)))

# The scan of the pairs across two groups: the row sums (2L + 3 per subject)
# and one table of the second group's sums (2L + 1 per subject) per block in
# flight, those of one wave (wave_records()).
check_cross_levels_memory <- function(n, n_first, L, blocks, threads) {
  table <- (2 * L + 1) * (n - n_first + native_limits$outcome_pad) * 8
  in_flight <- wave_records(min(blocks, max(n_first, 1)), min(threads, blocks), table)
  check_memory((2 * L + 3) * (n + native_limits$outcome_pad) * 8 + in_flight * table, "blocks",
               sprintf("the per-block sums of the pairs across the groups of %s subjects",
                       format(n, big.mark = ",")), "use fewer blocks")
}

# Per-block buffers of the scan for the curves' influence, for the hierarchy
# cut after each of its `levels`: the cross sums and, for every Kaplan-Meier
# rule, the derivatives with respect to each subject's eleven table cells (two
# curves), for the wins and for the losses.
check_influence_memory <- function(n, km_rules, levels, blocks) {
  check_memory(used_blocks(n, blocks) * n * levels * (3 + 2 * 11 * km_rules) * 8, "blocks",
               sprintf("the per-block derivatives of %s subjects on %d Kaplan-Meier rule%s",
                       format(n, big.mark = ","), km_rules, if (km_rules == 1) "" else "s"),
               "use fewer blocks, or km_se = \"fixed\"")
}

# Per-block bins (nbins x 7 doubles) and levels (L x 3) of the calibration scan.
check_calibration_memory <- function(n, nbins, levels, blocks) {
  check_memory(used_blocks(n, blocks) * (nbins * 7 + levels * 3) * 8 + nbins * 7 * 8 * 3, "nbins",
               sprintf("%s calibration bins in each of %d blocks", format(nbins, big.mark = ","),
                       as.integer(used_blocks(n, blocks))),
               "use fewer bins")
}

# Kaplan-Meier tables of a fit within strata: each stratum's pooled curve is
# one curve of the tables, which hold (1 + 5 G) doubles per subject and rule
# for G curves (src/km/km_tables.h).
check_km_strata_memory <- function(hd, n, strata) {
  km_rules <- sum(vapply(hd$rules, function(r) isTRUE(r$km), logical(1)))
  G <- length(unique(strata))
  check_memory(km_rules * (1 + 5 * G) * n * 8, "strata",
               sprintf("the Kaplan-Meier tables of %s subjects with one curve per stratum (%s strata)",
                       format(n, big.mark = ","), format(G, big.mark = ",")),
               "use fewer strata, or scoring = \"gehan\"")
}

# The explicit pair lists of every pair (two integer vectors, the outcomes and
# the working vectors: about 24 bytes per pair).
check_pair_list_memory <- function(n) {
  check_memory(n * (n - 1) / 2 * 24, "data",
               sprintf("the list of all %s pairs", format(n * (n - 1) / 2, big.mark = ",")),
               "use fewer subjects")
}

# Per-block derivatives of a Kaplan-Meier fit's scores with respect to the
# pooled curve's table cells (at most eleven a subject and rule, q each),
# checked with the fit's other buffers, before any pass.
check_score_influence_memory <- function(hd, q, blocks) {
  n <- nrow(hd$data)
  km_rules <- sum(vapply(hd$rules, function(r) isTRUE(r$km) && encoded_kind(r) == "tte", logical(1)))
  check_memory(used_blocks(n, blocks) * (11 * n * km_rules * q + 3 * q) * 8, "blocks",
               sprintf("the per-block derivatives of %s subjects' scores on %d Kaplan-Meier rule%s",
                       format(n, big.mark = ","), km_rules, if (km_rules == 1) "" else "s"),
               "use fewer blocks")
}

# The search for aliased columns (aliased_columns()) holds the design four
# times (the columns that vary, their centred copy, the means it subtracts
# and the QR's own); its time grows as n p^2, which for a factor of
# thousands of levels is minutes. Checked before it, so such a factor is
# refused at once rather than after the QR.
check_design_qr_memory <- function(n, p) {
  bytes <- 4 * 8 * as.numeric(n) * p
  # as for the design itself, a few megabytes are not what the guard is for
  if (bytes < 2^24) return(invisible(bytes))
  check_memory(bytes, "formula",
               sprintf("the check of the design's %s columns for aliasing (a QR of %s rows)",
                       format(p, big.mark = ","), format(n, big.mark = ",")),
               paste0("a factor of many levels makes this: merge its rare levels, or give it as ",
                      "`strata` when it only adjusts the comparison"))
}

# The max-z adjustment of a family of m statistics of n subjects: the
# influence terms (n x m, and their cross products), the normal draws
# (max_z_draws x m, held three times while they are drawn, rotated and
# maximised) and the eigen decomposition of the m x m correlation. Checked
# before any pass; a family of more than `max_z_announce` statistics is
# announced with what it will take, as it runs for a while.
max_z_announce <- 50L

check_max_z_memory <- function(n, m, quiet = FALSE) {
  bytes <- 8 * (2 * as.numeric(n) * m + 3 * max_z_draws * m + 4 * as.numeric(m) * m)
  check_memory(bytes, "adjust",
               sprintf("the max-z adjustment of %s statistics of %s subjects",
                       format(m, big.mark = ","), format(n, big.mark = ",")),
               "adjust fewer statistics (fewer comparisons or levels), or use adjust = \"holm\"")
  if (!quiet && m > max_z_announce)
    inform(sprintf(paste0("win_statistics(): the max-z adjustment of %s statistics draws %s ",
                          "normal vectors of that length (about %s at once) and weighs each ",
                          "subject's influence on every statistic; adjust = \"holm\" takes no ",
                          "draws"),
                   format(m, big.mark = ","), format(max_z_draws, big.mark = ",", scientific = FALSE),
                   format_bytes(bytes)), class = "korvat_message_max_z")
  invisible(bytes)
}
