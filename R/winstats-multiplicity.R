# Multiplicity: adjusted p values and simultaneous intervals for a family of
# win statistics (several comparisons, several levels' cumulative statistics).
#
# The single-step max-z method takes the joint normal distribution of the
# family's z statistics, whose correlation comes from the subjects' influence
# terms; a statistic's adjusted p value is the probability that the largest
# |Z| of the family reaches its |z|, and the simultaneous intervals use the
# quantile of that largest |Z| as critical value. Holm's and Bonferroni's
# methods need no joint distribution; both give Bonferroni intervals (Holm's
# step-down has no matching interval).

# Draws of the joint normal: enough that the Monte Carlo error of an adjusted
# p value stays below 0.002 and that of the critical value below 0.01 for
# usual confidence levels.
max_z_draws <- 1e5
max_z_seed <- 20231L

# Adjusts one family: `z` and `se` on the working scale of each member, `R`
# their correlation. Returns the adjusted p values and the critical value.
adjust_family <- function(z, p, R, method, conf.level) {
  m <- length(z)
  ok <- is.finite(z)
  p_adj <- rep(NA_real_, m)
  if (!any(ok)) return(list(p = p_adj, crit = NA_real_))
  mo <- sum(ok)
  alpha <- 1 - conf.level
  if (method %in% c("holm", "bonferroni")) {
    p_adj[ok] <- stats::p.adjust(p[ok], method = method)
    return(list(p = p_adj, crit = stats::qnorm(1 - alpha / (2 * mo))))
  }
  if (mo == 1L) {
    p_adj[ok] <- p[ok]
    return(list(p = p_adj, crit = stats::qnorm(1 - alpha / 2)))
  }
  M <- max_abs_normal(R[ok, ok, drop = FALSE])
  p_adj[ok] <- vapply(abs(z[ok]), function(a) mean(M >= a), numeric(1))
  list(p = p_adj, crit = stats::quantile(M, conf.level, names = FALSE))
}

# Largest |Z| of draws from N(0, R), R possibly singular (levels that decide
# no pair repeat the level before them). A fixed seed makes the adjusted
# values reproducible; the caller's random number stream is left as it was.
max_abs_normal <- function(R) {
  e <- eigen(R, symmetric = TRUE)
  A <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(R))
  draw <- function() set.seed(max_z_seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  Z <- with_rng(draw, matrix(stats::rnorm(max_z_draws * nrow(R)), max_z_draws) %*% t(A))
  # the largest |Z| of each draw, a column at a time: apply() over 1e5 rows
  # took a good part of a second per family
  M <- abs(Z[, 1])
  for (j in seq_len(ncol(Z))[-1]) M <- pmax(M, abs(Z[, j]))
  M
}

# Correlation of the family's statistics from the influence terms: `terms` is
# a list (one per member) of data frames with the subject rows and the term.
influence_correlation <- function(terms, n) {
  Phi <- matrix(0, n, length(terms))
  for (j in seq_along(terms)) Phi[terms[[j]]$row, j] <- terms[[j]]$term
  S <- crossprod(Phi)
  d <- sqrt(diag(S))
  R <- S / outer(d, d)
  R[!is.finite(R)] <- 0
  diag(R) <- 1
  R
}

# Adds adjusted p values and simultaneous intervals to the cumulative table
# (family: every comparison and level, per statistic, on the combined or
# unstratified rows) and to the estimates (family: the comparisons, whole
# hierarchy). Stratum rows get NA.
apply_multiplicity <- function(cumulative, estimates, projections, labels, levels, method,
                               conf.level, n) {
  cumulative$p.adjusted <- NA_real_
  cumulative$conf.low.simultaneous <- NA_real_
  cumulative$conf.high.simultaneous <- NA_real_
  estimates$p.adjusted <- NA_real_
  estimates$lower.simultaneous <- NA_real_
  estimates$upper.simultaneous <- NA_real_
  if (method == "none") return(list(cumulative = cumulative, estimates = estimates))
  K <- length(levels)
  term_col <- c("net benefit" = "net_benefit", "win ratio" = "log_win_ratio",
                "win odds" = "log_win_odds")
  key_of <- function(rows) rows$stratum %in% c("all", "combined")
  for (st in names(term_col)) {
    for (family in c("levels", "comparisons")) {
      ks <- if (family == "levels") seq_len(K) else K
      members <- expand.grid(k = ks, ci = seq_along(labels))
      at <- vapply(seq_len(nrow(members)), function(r) {
        which(cumulative$comparison == labels[members$ci[r]] &
                cumulative$level == levels[members$k[r]] & key_of(cumulative) &
                cumulative$statistic == st)
      }, integer(1))
      rows <- cumulative[at, ]
      R <- if (method == "max-z" && length(at) > 1L) {
        terms <- lapply(seq_len(nrow(members)), function(r) {
          pc <- projections[[members$ci[r]]]
          d <- comparison_influence(pc, members$k[r], if (is.null(pc$strata)) "all" else "combined")
          # a subject's curve-end term is a second coordinate of its own
          data.frame(row = d$row + n * (d$part == "curve end"), term = d[[term_col[[st]]]])
        })
        influence_correlation(terms, 2 * n)
      } else diag(length(at))
      adj <- adjust_family(rows$z, rows$p.value, R, method, conf.level)
      tr <- working_scale(rows$scale[1])
      centre <- tr$to(rows$estimate)
      lo <- tr$from(centre - adj$crit * rows$std.error)
      hi <- tr$from(centre + adj$crit * rows$std.error)
      if (family == "levels") {
        cumulative$p.adjusted[at] <- adj$p
        cumulative$conf.low.simultaneous[at] <- lo
        cumulative$conf.high.simultaneous[at] <- hi
      } else {
        e_at <- match(paste(labels, st), paste(estimates$comparison, estimates$statistic))
        estimates$p.adjusted[e_at] <- adj$p
        estimates$lower.simultaneous[e_at] <- lo
        estimates$upper.simultaneous[e_at] <- hi
      }
    }
  }
  list(cumulative = cumulative, estimates = estimates)
}
