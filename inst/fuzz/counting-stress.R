# Random hierarchies (1 to 5 numeric and time-to-event rules with random
# thresholds, directions, censored-tie conventions, inclusive thresholds,
# missing-value rules, eligibility, missing and infinite values, values on
# grids of 0.05 to 1 at magnitudes 1e-3 to 1e5), strata and weights: the
# counting evaluator's cross sums and all-pairs totals must be the pair
# scan's bits. Prints the mismatches and saves each one's input to tempdir().
#   Rscript inst/fuzz/counting-stress.R [seed]
library(korvat)
kv <- function(routine, ...) .Call(paste0("_korvat_", routine), ..., PACKAGE = "korvat")
args <- commandArgs(TRUE)
set.seed(if (length(args)) as.integer(args[1]) else 1L)
bad <- 0
for (it in 1:60) {
  # 5,000: value blocks large enough for the radix sort of the layouts
  n <- sample(c(30, 200, 700, 5000), 1, prob = c(0.3, 0.3, 0.3, 0.1))
  L <- sample(1:5, 1)
  cols <- list(); rules <- list()
  grid <- sample(c(0.1, 0.05, 1, 0.3), 1)
  for (k in seq_len(L)) {
    tte <- runif(1) < 0.5
    x <- round(sample(seq(0, 3, by = grid), n, TRUE) * sample(c(1, 1e5, 1e-3), 1), 10)
    x[sample(n, sample(0:5, 1))] <- NA
    if (!tte) x[sample(n, sample(0:3, 1))] <- sample(c(Inf, -Inf), 1)
    ev <- rbinom(n, 1, runif(1))
    if (tte) x[sample(which(ev == 0), min(sum(ev == 0), sample(0:2, 1)))] <- Inf
    el <- if (runif(1) < 0.3) sample(c(0, 1, 1, NA, 2), n, TRUE) else NULL
    base <- length(cols)
    cols[[length(cols) + 1]] <- x; cols[[length(cols) + 1]] <- ev
    eli <- -1L
    if (!is.null(el)) { cols[[length(cols) + 1]] <- el; eli <- as.integer(length(cols) - 1) }
    rules[[k]] <- list(type = if (tte) 2L else 1L, col = as.integer(base), col2 = as.integer(base + 1), elig = eli,
                       na_rule = sample(0:2, 1), sign = sample(c(1, -1), 1),
                       thr = sample(c(0, 0, grid, 2 * grid, 0.2, 0.5 * grid), 1) * (if (max(abs(x[is.finite(x)]), 0) > 1e4) 1e5 else 1),
                       ctie = sample(0:1, 1), incl = sample(0:1, 1))
  }
  d <- do.call(cbind, cols)
  side <- sample(c(1L, 2L, NA), n, TRUE, prob = c(.45, .45, .1))
  st <- if (runif(1) < .5) sample(1:3, n, TRUE) else NULL
  w <- if (runif(1) < .5) sample(0:3, n, TRUE) else NULL
  hd <- structure(list(rules = rules, data = d), class = "korvat_hd")
  hd2 <- hd
  hd2$evaluation <- "counting"
  a <- korvat:::scan_cross_levels(hd2, side, st, w, 8L, 1L)
  b <- korvat:::scan_cross_levels(hd, side, st, w, 8L, 1L)
  ok <- identical(a[names(b)], b)
  c1 <- korvat:::count_all_pairs(hd2)
  c2 <- korvat:::native_totals(rules, d, blocks = 4L, threads = 1L)
  c3 <- korvat:::native_counts(rules, d, blocks = 4L, threads = 1L)
  ok2 <- identical(c1$w, c2$w) && identical(c1$ties, c2$ties) && identical(c1$T, c2$T) &&
    identical(c1$counts, c3$counts) && identical(c1$uninf, c3$uninf) && identical(c1$cens_tie, c3$cens_tie)
  if (!ok || !ok2) { bad <- bad + 1; cat("MISMATCH it", it, "n", n, "L", L, ok, ok2, "\n"); saveRDS(list(hd = hd, side = side, st = st, w = w), file.path(tempdir(), sprintf("counting-mismatch-%d.rds", it))) }
}
cat("bad", bad, "\n")
