# The data paths of a btd() fit. Each returns the optimiser's result list
# ("opt"), the covariance list ("cov"), the stored pairs of an explicit fit
# ("store") and the number of pairs used.

fit_btd_path <- function(path, X, hd, ties, ctl, pairs, keep, n_data, blocks, threads, quiet,
                         engine = "reference", strata = NULL, cluster = NULL) {
  if (!is.null(strata)) abort("`strata` is not supported by btd() yet")
  if (!is.null(cluster)) abort("`cluster` is not supported by btd() yet")
  n <- nrow(X)
  check_all_pairs_fit_memory(path, n, ncol(X), ties, blocks)
  n_pairs <- if (path == "pairs") NA_real_ else n * (n - 1) / 2
  beta0 <- rep(0, ncol(X))
  ld0 <- 0
  if (path == "pairs") {
    pr <- explicit_pairs(pairs, keep, n_data)
    n_pairs <- length(pr$i)
    if (n_pairs == 0L) abort("`pairs` holds no pair of usable rows")
    announce(quiet, n_pairs, "explicit pairs", n)
    W <- call_native(`_korvat_cpp_score_segment`, hd$rules, hd$data, pr$i, pr$j, integer())$W
    opt <- call_native(`_korvat_cpp_fit_btd`, X, pr$i, pr$j, W, ties, beta0, ld0, ctl$max_iter,
                 ctl$tol, ctl$lambda_start, ctl$verbose)
    cov <- call_native(`_korvat_cpp_vcov_btd`, X, pr$i, pr$j, W, opt$beta, ld_or0(opt), ties)
    store <- list(i = pr$i, j = pr$j, W = W)
  } else if (path == "compact") {
    announce(quiet, n_pairs, sprintf("a compact store of %s", format_bytes(n_pairs)), n)
    cb <- call_native(`_korvat_cpp_compact_build`, hd$rules, hd$data, blocks, threads)
    opt <- call_native(`_korvat_cpp_compact_fit`, X, cb$codes, ties, beta0, ld0, ctl$max_iter,
                 ctl$tol, ctl$lambda_start, ctl$verbose, blocks, threads)
    cov <- call_native(`_korvat_cpp_compact_vcov`, X, cb$codes, opt$beta, ld_or0(opt), ties, blocks,
                 threads, ctl$tile)
    store <- NULL
  } else {
    announce(quiet, n_pairs, "streaming (nothing stored)", n)
    opt <- call_native(`_korvat_cpp_stream_fit`, X, hd$rules, hd$data, ties, beta0, ld0, ctl$max_iter,
                 ctl$tol, ctl$lambda_start, ctl$verbose, blocks, threads)
    cov <- call_native(`_korvat_cpp_stream_vcov`, X, hd$rules, hd$data, opt$beta, ld_or0(opt), ties,
                 blocks, threads, ctl$tile)
    store <- NULL
  }
  list(opt = opt, cov = cov, store = store, n_pairs = n_pairs)
}

ld_or0 <- function(opt) if (is.na(opt$log_delta)) 0 else opt$log_delta

announce <- function(quiet, n_pairs, how, n) {
  if (!quiet && n_pairs >= 1e6)
    inform(sprintf("btd: fitting %s pairs of %s subjects, %s",
                    format(n_pairs, big.mark = ",", scientific = FALSE),
                    format(n, big.mark = ","), how))
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GiB", b / 2^30)
  else if (b >= 2^20) sprintf("%.1f MiB", b / 2^20)
  else sprintf("%.0f bytes", b)
}

# Row numbers of `data` to positions among the kept rows, dropping pairs that
# lost a row to na.action.
explicit_pairs <- function(pairs, keep, n_data) {
  if (is.data.frame(pairs)) pairs <- as.matrix(pairs)
  if (!is.matrix(pairs) || ncol(pairs) != 2L || !is.numeric(pairs))
    abort("`pairs` must be a two-column numeric matrix or data frame of row numbers")
  if (anyNA(pairs) || any(pairs != round(pairs)) || any(pairs < 1) || any(pairs > n_data))
    abort(sprintf("`pairs` must hold row numbers between 1 and %d", n_data))
  pos <- match(seq_len(n_data), keep)
  i <- pos[pairs[, 1]]
  j <- pos[pairs[, 2]]
  ok <- !is.na(i) & !is.na(j)
  list(i = as.integer(i[ok]), j = as.integer(j[ok]))
}

