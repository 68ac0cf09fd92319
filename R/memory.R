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
  lim <- getOption("korvat.memory_limit")
  if (!is.null(lim)) {
    if (!is.numeric(lim) || length(lim) != 1L || is.na(lim) || lim <= 0)
      abort("option `korvat.memory_limit` must be a positive number of bytes (or Inf), not ",
            describe_value(lim), class = "korvat_error_argument")
    return(as.numeric(lim))
  }
  available_memory()
}

# MemAvailable of /proc/meminfo in bytes; 8 GiB where it cannot be read.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) character())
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

# Per-block buffers of an all-pairs fit and covariance (the per-subject sums of
# every block: gradient, weights and p cross products in the fit, q scores in
# the covariance), and the compact store of one byte per pair.
check_all_pairs_fit_memory <- function(path, n, p, ties, blocks) {
  q <- p + ties
  if (path == "compact") check_compact_memory(n)
  if (path %in% c("compact", "stream"))
    check_memory(used_blocks(n, blocks) * n * 8 * (3 + p + q), "blocks",
                 sprintf("the per-block sums of %s subjects", format(n, big.mark = ",")),
                 "use fewer blocks")
}

# The compact store of one byte per pair.
check_compact_memory <- function(n) {
  check_memory(n * (n - 1) / 2, "data",
               sprintf("the compact store of %s pairs", format(n * (n - 1) / 2, big.mark = ",")),
               "use path = \"stream\", which stores no pair")
}

# Per-block cross sums (n x 3 doubles per block) of the group scans.
check_cross_memory <- function(n, blocks) {
  check_memory(used_blocks(n, blocks) * n * 3 * 8, "blocks",
               sprintf("the per-block cross sums of %s subjects", format(n, big.mark = ",")),
               "use fewer blocks")
}

# The scan of the pairs across two groups: the row sums (2L + 3 per subject)
# and one table of the second group's sums (2L + 1 per subject) per block in
# flight, as many as fit in 64 MiB and at least one per thread.
check_cross_levels_memory <- function(n, n_first, L, blocks, threads) {
  table <- (2 * L + 1) * (n - n_first + 16) * 8
  in_flight <- max(min(threads, blocks), min(blocks, n_first, floor(64 * 2^20 / table)))
  check_memory((2 * L + 3) * (n + 16) * 8 + in_flight * table, "blocks",
               sprintf("the per-block sums of the pairs across the groups of %s subjects",
                       format(n, big.mark = ",")), "use fewer blocks")
}

# Per-block buffers of the scan for the curves' influence: the cross sums and,
# for every Kaplan-Meier rule, the derivatives with respect to each subject's
# eleven table cells (two curves), for the wins and for the losses.
check_influence_memory <- function(n, km_rules, blocks) {
  check_memory(used_blocks(n, blocks) * n * (3 + 2 * 11 * km_rules) * 8, "blocks",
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

# The explicit pair lists of every pair (two integer vectors, the outcomes and
# the working vectors: about 24 bytes per pair).
check_pair_list_memory <- function(n) {
  check_memory(n * (n - 1) / 2 * 24, "data",
               sprintf("the list of all %s pairs", format(n * (n - 1) / 2, big.mark = ",")),
               "use fewer subjects")
}
