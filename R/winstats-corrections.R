# Corrections of the win statistics for censoring of the first rule, a time
# to event scored by Gehan's rule (win_statistics(correction =)).
#
# Both corrections aim at the statistics the same hierarchy would give
# without censoring before the rule's horizon. A subject is "complete" on the
# first rule when its outcome there is what full follow-up would show: its
# event observed, or (with a horizon) its follow-up reaching the horizon. Its
# required follow-up T* is then its time. A pair left undecided by the first
# rule passes to the next rules only when both subjects are complete (two
# events within the threshold, or both event-free at the horizon); a pair
# with an incomplete subject that the rule cannot decide is the censoring's
# loss, and both corrections give its weight to other pairs instead of
# passing it on.
#
# "ipcw": inverse probability of censoring weights. G_g(s-) = P(C >= s) in
# group g (within the cell) is the Kaplan-Meier estimate of the censoring
# times, events counted as censored observations, taken at its left limit. A
# pair the first rule decides is decided by the event of the subject whose
# event came first (at t; the loser when longer is better), the other known
# event-free to t + threshold, so its weight is 1 / (G_first(t-) G_other((t +
# threshold)-)): a weight of the first subject alone, given the two groups.
# At threshold 0 with censored_tie = "uninformative" a censored subject must
# be followed beyond t, and the other group's curve is taken at t itself. A
# pair decided by a later rule needs both subjects complete: weight 1 /
# (G_a(T*_a-) G_b(T*_b-)), a product of per-subject weights.
#
# "uninformative": the weight of the pairs the first rule leaves
# uninformative is spread over the informative ones (decided by it, or both
# complete), each of the N pairs of the cell counting N / N_informative, so
# that the proportions are those among the informative pairs.
#
# Both reduce to per-subject weights in the scan of the cross pairs
# (scan_cross_levels(), which counts each pair with the other subject's
# weight): the first rule's wins or losses weighted by the first subject's
# weight, the later rules' sums by the complete subjects' weights. The
# standard errors add to each subject's projection its influence through the
# censoring curves of its group (the derivative of the product-limit
# estimate with respect to the subject's case weight) or, for the
# redistribution, linearise the ratio of the weighted pairs to the
# informative ones.

correction_choices <- c("none", "ipcw", "uninformative")

# Checks that the hierarchy can be corrected and returns what the
# corrections read of its first rule: time, event, threshold, orientation and
# horizon. Called before any scan.
check_correction <- function(hd, correction) {
  if (correction == "none") return(NULL)
  r <- hd$rules[[1]]
  first_rule <- hd$hierarchy[[1]]
  what <- sprintf("`correction = \"%s\"`", correction)
  check_correction_rule(first_rule, correction)
  if (any(vapply(hd$rules, function(x) isTRUE(x$km), logical(1))))
    abort(paste0(what, " weights pairs scored by Gehan's rule; Kaplan-Meier scoring already ",
                 "uses the follow-up beyond censoring: use scoring = \"gehan\" or correction = ",
                 "\"none\""), class = "korvat_error_km")
  if (isTRUE(first_rule$competing))
    abort(paste0(what, ": a competing-event status is not corrected; use correction = \"none\""),
          class = "korvat_error_argument")
  if (r$elig >= 0L)
    abort(paste0(what, ": the first rule must apply to every subject (no `eligible`)"),
          class = "korvat_error_argument")
  x <- hd$data[, r$col + 1L]
  ev <- hd$data[, r$col2 + 1L]
  if (anyNA(x) || anyNA(ev))
    abort(paste0(what, " needs the time and event of the first rule for every subject; ",
                 "remove the subjects without them"), class = "korvat_error_data")
  list(x = x, ev = ev, thr = r$thr, sign = r$sign, ctie = r$ctie, horizon = first_rule$horizon)
}

# The first rule as given, before any data: a time to event over the whole
# follow-up (gpc_power() checks it before simulating).
check_correction_rule <- function(first_rule, correction) {
  if (correction == "none") return(invisible())
  if (!identical(first_rule$kind, "tte") || identical(first_rule$window, "shared"))
    abort(sprintf(paste0("`correction = \"%s\"` corrects the censoring of the first rule, which ",
                         "must be gpc_tte() over the whole follow-up (window = \"own\"); put ",
                         "the time to event first, or use correction = \"none\""), correction),
          class = "korvat_error_argument")
  invisible()
}

# Complete subjects of the first rule (event observed, or followed to the
# horizon) and their required follow-up.
complete_subjects <- function(info) {
  done <- info$ev == 1
  if (!is.null(info$horizon)) done <- done | info$x >= info$horizon
  done
}

# The product-limit estimate of the censoring times of some subjects (events
# counted as censored observations): distinct censoring times u, censored
# d(u) and at risk Y(u) there, and G at the left limit (`left`) or at each
# time x.
censoring_curve <- function(x, ev) {
  cens <- ev == 0
  u <- sort(unique(x[cens]))
  d <- tabulate(match(x[cens], u), length(u))
  Y <- length(x) - findInterval(u, sort(x), left.open = TRUE)
  surv <- cumprod(1 - d / Y)
  list(u = u, d = d, Y = Y, surv = surv, x = x, cens = cens)
}

# G(s-) (closed = FALSE) or G(s) (closed = TRUE) of a censoring curve.
censoring_at <- function(cv, s, closed = FALSE) {
  k <- findInterval(s, cv$u, left.open = !closed)
  c(1, cv$surv)[k + 1L]
}

# Each subject's first-order effect, times the number of pairs, on a sum of
# pair weights 1/G(x-) over masses `m` at times `s` of one group's censoring
# curve (`closed` masses at G(x)): the derivative with respect to the
# subject's case weight in the product-limit estimate,
#   dlog G(x-) / dw_i = -sum_{u < x} [dN_i(u) / (Y - d) - Y_i(u) d / (Y (Y - d))],
# so that a mass m at x moves by m times minus that.
censoring_influence <- function(cv, s, m, closed = rep(FALSE, length(s))) {
  n <- length(cv$x)
  if (!length(cv$u) || !any(m != 0)) return(numeric(n))
  # R(u): the mass at times beyond u (or at u, for closed masses)
  below <- function(keep, left.open) {
    o <- order(s[keep])
    c(0, cumsum(m[keep][o]))[findInterval(cv$u, s[keep][o], left.open = left.open) + 1L]
  }
  R <- sum(m[!closed]) - below(!closed, FALSE) + sum(m[closed]) - below(closed, TRUE)
  free <- cv$Y > cv$d  # where every subject at risk is censored, G is 0 beyond: no mass
  jump <- ifelse(free, R / (cv$Y - cv$d), 0)
  drift <- ifelse(free, R * cv$d / (cv$Y * (cv$Y - cv$d)), 0)
  k <- findInterval(cv$x, cv$u)
  own <- numeric(n)
  own[cv$cens] <- jump[match(cv$x[cv$cens], cv$u)]
  own - c(0, cumsum(drift))[k + 1L]
}


# The covariates of a user's censoring model, `censoring = ~ age + sex` of
# win_statistics(): the model matrix of the analysis rows without its
# intercept, checked before any scan.
censoring_design <- function(censoring, data, correction) {
  if (is.null(censoring)) return(NULL)
  if (correction != "ipcw")
    abort("`censoring` is the censoring model of correction = \"ipcw\": add it, or drop `censoring`",
          class = "korvat_error_argument")
  if (!inherits(censoring, "formula") || length(censoring) != 2L)
    abort("`censoring` must be a one-sided formula of covariates, such as ~ age + sex",
          class = "korvat_error_argument")
  if (!requireNamespace("survival", quietly = TRUE))
    abort("`censoring` fits Cox models of the censoring times with the survival package; install it",
          class = "korvat_error_argument")
  vars <- all.vars(censoring)
  absent <- setdiff(vars, names(data))
  if (length(absent))
    abort(sprintf("`censoring`: %s not a column of `data`",
                  paste0("\"", absent, "\"", collapse = ", ")), class = "korvat_error_argument")
  mf <- stats::model.frame(censoring, as.data.frame(data)[vars], na.action = stats::na.pass)
  z <- stats::model.matrix(censoring, mf)
  z <- z[, colnames(z) != "(Intercept)", drop = FALSE]
  if (!ncol(z))
    abort("`censoring` needs at least one covariate; without covariates leave it out (Kaplan-Meier)",
          class = "korvat_error_argument")
  if (nrow(z) != nrow(data) || anyNA(z))
    abort("`censoring`: the covariates must be known for every subject; remove the subjects without them",
          class = "korvat_error_data")
  z
}

# A Cox model of the censoring hazard in one group (censorings the events,
# events censored; Breslow's ties): coefficients, each subject's relative
# hazard r, the censoring times u with their counts d, the sums S0 = sum r
# and S1 = sum r z over those at risk (time >= u), the baseline increments
# dL = d / S0 and each subject's dfbeta (its influence on the coefficients,
# per unit of case weight).
cox_censoring <- function(x, ev, z) {
  z <- as.matrix(z)
  cens <- ev == 0
  # every column must vary within the group, or its coefficient is not estimable
  keep <- apply(z, 2L, function(v) length(unique(v)) > 1L)
  zz <- z[, keep, drop = FALSE]
  p <- ncol(zz)
  if (p > 0L && any(cens)) {
    said <- character()
    fit <- withCallingHandlers(
      survival::coxph(survival::Surv(x, as.numeric(cens)) ~ zz, ties = "breslow"),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (length(said))
      warn(sprintf(paste0("`censoring`: the Cox model of a group's censoring times (%d subjects, ",
                          "%d censored) warned: %s; its weights may be unstable"),
                   length(x), sum(cens), trimws(said[1])),
           class = "korvat_warning_censoring_model")
    beta <- unname(stats::coef(fit))
    if (anyNA(beta))
      abort("`censoring`: a coefficient of the censoring model is not estimable within a group; ",
            "simplify the model", class = "korvat_error_data")
    dfb <- matrix(stats::residuals(fit, type = "dfbeta"), length(x), p)
  } else {
    beta <- numeric(p); dfb <- matrix(0, length(x), p)
  }
  r <- exp(drop(zz %*% beta))
  u <- sort(unique(x[cens]))
  d <- tabulate(match(x[cens], u), length(u))
  o <- order(x)
  # sums over those with time >= u
  at <- findInterval(u, x[o], left.open = TRUE)  # subjects with time < u
  rev_cum <- function(v) rev(cumsum(rev(v)))
  S0_all <- rev_cum(r[o]); S1_all <- apply(zz[o, , drop = FALSE] * r[o], 2L, rev_cum)
  S1_all <- matrix(S1_all, length(x), p)
  S0 <- S0_all[at + 1L]
  S1 <- S1_all[at + 1L, , drop = FALSE]
  dL <- d / S0
  # H(s) = sum over u < s of dL S1 / S0: the baseline's dependence on the coefficients
  H <- matrix(0, length(u), p)
  for (c in seq_len(p)) H[, c] <- cumsum(S1[, c] * dL / S0)
  list(beta = beta, z = zz, r = r, x = x, cens = cens, u = u, d = d, S0 = S0, S1 = S1, dL = dL,
       L = cumsum(dL), H = H, dfbeta = dfb)
}

# Cumulative baseline hazard of a censoring model before s (at s when closed).
cox_baseline_at <- function(cm, s, closed = FALSE) {
  k <- findInterval(s, cm$u, left.open = !closed)
  c(0, cm$L)[k + 1L]
}

# Each group subject's first-order effect on a sum of masses m_k / G_{i_k}(s_k-)
# (or at s_k when closed), G_i(s) = exp(-r_i L(s)), through the group's
# censoring model, given the masses as they stand (m = the weighted masses):
# d log(1 / G_i(s)) = r_i dL(s) + L(s) r_i z_i' dbeta, dL(s) carried to the
# subjects as Breslow's estimator moves with their case weights and dbeta by
# their dfbeta.
cox_censoring_influence <- function(cm, i, s, m, closed = rep(FALSE, length(s))) {
  n <- length(cm$x)
  if (!length(cm$u) || !any(m != 0)) return(numeric(n))
  ri <- cm$r[i]
  A <- m * ri
  # R(u_k): the masses whose hazard includes u_k (u_k < s, or u_k <= s closed)
  below <- function(keep, left.open) {
    o <- order(s[keep])
    c(0, cumsum(A[keep][o]))[findInterval(cm$u, s[keep][o], left.open = left.open) + 1L]
  }
  R <- sum(A[!closed]) - below(!closed, FALSE) + sum(A[closed]) - below(closed, TRUE)
  # through the baseline: sum_k R_k (dN_j(u_k) - Y_j(u_k) r_j dL_k) / S0_k
  jump <- R / cm$S0
  drift <- R * cm$dL / cm$S0
  k <- findInterval(cm$x, cm$u)
  own <- numeric(n)
  own[cm$cens] <- jump[match(cm$x[cm$cens], cm$u)]
  out <- own - cm$r * c(0, cumsum(drift))[k + 1L]
  if (length(cm$beta)) {
    Ls <- c(0, cm$L)[findInterval(s, cm$u, left.open = !closed) + 1L]
    Hs <- rbind(0, cm$H)[findInterval(s, cm$u, left.open = !closed) + 1L, , drop = FALSE]
    cvec <- colSums(A * (Ls * cm$z[i, , drop = FALSE] - Hs))
    out <- out + drop(cm$dfbeta %*% cvec)
  }
  out
}

# The first rule's weighted wins and losses of each subject of a cell and the
# censoring models' influence on them, with a Cox model of the censoring
# times per group: the weight of a pair the rule decides, 1 / (G_first(t-)
# G_other((t + threshold)-)), depends on the other subject's covariates, so
# the pairs are scored one by one.
cox_first_rule <- function(hd, info, side, ref, trt, models, closed,
                           chunk_pairs = getOption("korvat.cox_chunk_pairs", 1e6)) {
  n <- nrow(hd$data)
  rules1 <- hd_subset(hd, k = 1L)$rules
  model_of <- function(s) if (s == 1L) models$ref else models$trt
  pos <- integer(n); pos[ref] <- seq_along(ref); pos[trt] <- seq_along(trt)
  g_at <- function(subj, s, cl) {
    out <- numeric(length(subj))
    for (sd in 1:2) {
      k <- side[subj] == sd
      cm <- model_of(sd)
      out[k] <- exp(-cm$r[pos[subj[k]]] * cox_baseline_at(cm, s[k], cl))
    }
    out
  }
  WW <- WL <- infl_w <- infl_l <- numeric(n)
  # the treated rows a chunk at a time, so that memory stays bounded; the
  # sums and the influence are additive over the pairs
  per <- max(1L, floor(chunk_pairs / max(1L, length(ref))))
  for (c0 in seq(1L, length(trt), by = per)) {
    pr <- expand.grid(i = trt[c0:min(length(trt), c0 + per - 1L)], j = ref)
    sc <- score_pairs(rules1, hd$data, pr$i, pr$j)
    dec <- sc$W != 0L
    if (!any(dec)) next
    i <- pr$i[dec]; j <- pr$j[dec]; w <- sc$W[dec]
    winner <- ifelse(w > 0L, i, j); loser <- ifelse(w > 0L, j, i)
    # longer is better: the first event is the loser's
    first <- if (info$sign > 0) loser else winner
    other <- if (info$sign > 0) winner else loser
    t <- info$x[first]
    omega <- 1 / (g_at(first, t, FALSE) * g_at(other, t + info$thr, closed))
    at <- sort(unique(winner)); WW[at] <- WW[at] + rowsum(omega, winner)[, 1]
    at <- sort(unique(loser)); WL[at] <- WL[at] + rowsum(omega, loser)[, 1]
    # masses of each pair on both subjects' models: the first at t, the
    # other at t + threshold
    infl <- function(sd, subj) {
      mine <- side[subj] == sd
      is_first <- subj == first
      s <- ifelse(is_first, t, t + info$thr)
      cl <- !is_first & closed
      f <- cox_censoring_influence(model_of(sd), pos[subj[mine]], s[mine], omega[mine], cl[mine])
      out <- numeric(n); out[if (sd == 1L) ref else trt] <- f
      out
    }
    infl_w <- infl_w + infl(1L, winner) + infl(2L, winner)
    infl_l <- infl_l + infl(1L, loser) + infl(2L, loser)
  }
  list(WW = WW, WL = WL, infl_w = infl_w, infl_l = infl_l)
}

# The corrected projections of one cell, in the form of
# cell_level_projections() (trt and ref matrices w, l with one column per
# level in `levels`, sizes, pw, pl), from the scans of the cell's cross
# pairs.
corrected_projections <- function(hd, ref, trt, correction, blocks, threads,
                                  levels = seq_along(hd$rules)) {
  info <- check_correction(hd, correction)
  n <- nrow(hd$data)
  L <- length(hd$rules)
  n1 <- length(ref); n2 <- length(trt)
  N <- as.numeric(n1) * n2
  side <- rep(NA_integer_, n)
  side[ref] <- 1L; side[trt] <- 2L
  rows <- c(ref, trt)
  other_n <- ifelse(side == 1L, n2, n1)
  done <- complete_subjects(info)
  # pairs of the cell, counted once each
  sc <- scan_cross_levels(hd, side, NULL, NULL, blocks, threads)
  WW <- WL <- matrix(0, n, L)
  infl_w <- infl_l <- matrix(0, n, L)  # the curves' influence on the sums of weighted wins, losses
  if (correction == "ipcw" && !is.null(hd$censoring_z)) {
    # a Cox model of the censoring times in each group
    z <- hd$censoring_z
    models <- list(ref = cox_censoring(info$x[ref], info$ev[ref], z[ref, , drop = FALSE]),
                   trt = cox_censoring(info$x[trt], info$ev[trt], z[trt, , drop = FALSE]))
    closed <- info$thr == 0 && info$ctie == 0L
    pos <- integer(n); pos[ref] <- seq_along(ref); pos[trt] <- seq_along(trt)
    G_own <- rep(NA_real_, n)
    for (sd in 1:2) {
      at <- rows[side[rows] == sd]
      cm <- if (sd == 1L) models$ref else models$trt
      G_own[at] <- exp(-cm$r[pos[at]] * cox_baseline_at(cm, info$x[at]))
    }
    u <- ifelse(done & G_own > 0, 1 / G_own, 0)
    u[is.na(side)] <- 0
    f1 <- cox_first_rule(hd, info, side, ref, trt, models, closed)
    WW[, 1] <- f1$WW; WL[, 1] <- f1$WL
    if (L > 1L) {
      b <- scan_cross_levels(hd, side, NULL, u, blocks, threads)
      WW[rows, -1] <- u[rows] * b$wins[rows, -1, drop = FALSE]
      WL[rows, -1] <- u[rows] * b$losses[rows, -1, drop = FALSE]
    }
    # influence on each side's wins and losses through that side's model:
    # the first rule's pairs, then the later rules' masses at T*
    side_total <- function(f, sd) f[if (sd == 1L) ref else trt]
    for (sd in 1:2) {
      own <- if (sd == 1L) ref else trt
      cm <- if (sd == 1L) models$ref else models$trt
      # the own side's wins through its model come from the own winners; the
      # other side's masses on this model are the other side's losses
      for (k in seq_len(L)) {
        if (k == 1L) {
          # f1$infl_w[j]: j's effect on the sum of all winners' weights; by
          # side, the wins of j's side are the masses of winners on j's side
          f_w <- f1$infl_w[own]; f_l <- f1$infl_l[own]
        } else {
          f_w <- cox_censoring_influence(cm, seq_along(own), info$x[own], WW[own, k])
          f_l <- cox_censoring_influence(cm, seq_along(own), info$x[own], WL[own, k])
        }
        infl_w[own, k] <- f_w
        infl_l[own, k] <- f_l
      }
    }
    scale <- N
  } else if (correction == "ipcw") {
    curves <- list(ref = censoring_curve(info$x[ref], info$ev[ref]),
                   trt = censoring_curve(info$x[trt], info$ev[trt]))
    cv_of <- function(s) if (s == 1L) curves$ref else curves$trt
    G_own <- G_oth <- rep(NA_real_, n)
    # the other group's curve at t + threshold, or at t itself where a
    # censored subject must be followed beyond t
    closed <- info$thr == 0 && info$ctie == 0L
    for (sd in 1:2) {
      at <- rows[side[rows] == sd]
      G_own[at] <- censoring_at(cv_of(sd), info$x[at])
      G_oth[at] <- censoring_at(cv_of(3L - sd), info$x[at] + info$thr, closed)
    }
    first_w <- ifelse(info$ev == 1 & G_own > 0 & G_oth > 0, 1 / (G_own * G_oth), 0)
    first_w[is.na(side)] <- 0
    u <- ifelse(done & G_own > 0, 1 / G_own, 0)
    u[is.na(side)] <- 0
    a <- scan_cross_levels(hd_subset(hd, k = 1L), side, NULL, first_w, blocks, threads)
    # longer is better: the first event is the loser's
    if (info$sign > 0) {
      WW[rows, 1] <- a$wins[rows, 1]; WL[rows, 1] <- first_w[rows] * sc$losses[rows, 1]
      first_mass <- first_w * sc$losses[, 1]; first_is_loss <- TRUE
    } else {
      WW[rows, 1] <- first_w[rows] * sc$wins[rows, 1]; WL[rows, 1] <- a$losses[rows, 1]
      first_mass <- first_w * sc$wins[, 1]; first_is_loss <- FALSE
    }
    if (L > 1L) {
      b <- scan_cross_levels(hd, side, NULL, u, blocks, threads)
      WW[rows, -1] <- u[rows] * b$wins[rows, -1, drop = FALSE]
      WL[rows, -1] <- u[rows] * b$losses[rows, -1, drop = FALSE]
    }
    # The curves' influence, level by level, on the sums of the wins (of the
    # subject, from its side) and of the losses. A first-rule pair puts its
    # weight on the first subject's curve at t and the other's at t +
    # threshold; a later pair on each subject's curve at its T*.
    for (sd in 1:2) {
      own <- rows[side[rows] == sd]; oth <- rows[side[rows] == 3L - sd]
      cv <- cv_of(sd)
      pos <- match(own, own)
      for (k in seq_len(L)) {
        # masses on this group's curve from the pairs the group's side wins
        # (wins) and loses (losses) at level k
        if (k == 1L) {
          mine <- first_mass[own]; theirs <- first_mass[oth]
          s_mine <- info$x[own]; s_theirs <- info$x[oth] + info$thr
          cl_theirs <- rep(closed, length(oth))
          f_w <- censoring_influence(cv, c(if (!first_is_loss) s_mine, if (first_is_loss) s_theirs),
                                     c(if (!first_is_loss) mine, if (first_is_loss) theirs),
                                     c(if (!first_is_loss) rep(FALSE, length(own)),
                                       if (first_is_loss) cl_theirs))
          f_l <- censoring_influence(cv, c(if (first_is_loss) s_mine, if (!first_is_loss) s_theirs),
                                     c(if (first_is_loss) mine, if (!first_is_loss) theirs),
                                     c(if (first_is_loss) rep(FALSE, length(own)),
                                       if (!first_is_loss) cl_theirs))
        } else {
          f_w <- censoring_influence(cv, info$x[own], WW[own, k])
          f_l <- censoring_influence(cv, info$x[own], WL[own, k])
        }
        # the group's own wins are the cell's trt wins when it is trt
        infl_w[own, k] <- f_w[pos]
        infl_l[own, k] <- f_l[pos]
      }
    }
    scale <- N
  } else {
    # both complete and left undecided by the first rule: neutral, passed on
    b <- scan_cross_levels(hd, side, NULL, as.numeric(done), blocks, threads)
    WW[rows, 1] <- sc$wins[rows, 1]; WL[rows, 1] <- sc$losses[rows, 1]
    if (L > 1L) {
      WW[rows, -1] <- done[rows] * b$wins[rows, -1, drop = FALSE]
      WL[rows, -1] <- done[rows] * b$losses[rows, -1, drop = FALSE]
    }
    n_done <- c(sum(done[ref]), sum(done[trt]))
    neutral <- done * (ifelse(side == 1L, n_done[2], n_done[1]) - b$wins[, 1] - b$losses[, 1])
    informative <- sc$wins[, 1] + sc$losses[, 1] + neutral
    scale <- sum(informative[trt])
  }
  cw <- cumulate_levels(WW)[, levels, drop = FALSE]
  cl <- cumulate_levels(WL)[, levels, drop = FALSE]
  K <- length(levels)
  # trt wins are ref losses: per side, the subject's share of the cell's
  # wins (w) and losses (l) of trt
  tw <- function(rr) if (all(side[rr] == 2L)) cw[rr, , drop = FALSE] else cl[rr, , drop = FALSE]
  tl <- function(rr) if (all(side[rr] == 2L)) cl[rr, , drop = FALSE] else cw[rr, , drop = FALSE]
  pw <- if (scale > 0) colSums(cw[trt, , drop = FALSE]) / scale else rep(0, K)
  pl <- if (scale > 0) colSums(cl[trt, , drop = FALSE]) / scale else rep(0, K)
  proj <- function(rr) {
    no <- other_n[rr]
    w <- tw(rr) / no; l <- tl(rr) / no
    if (correction == "ipcw") {
      iw <- cumulate_levels(infl_w[rr, , drop = FALSE])[, levels, drop = FALSE]
      il <- cumulate_levels(infl_l[rr, , drop = FALSE])[, levels, drop = FALSE]
      if (all(side[rr] == 1L)) { tmp <- iw; iw <- il; il <- tmp }
      # n_g times the effect on the proportion, as the projections are scaled
      w <- w + iw / no
      l <- l + il / no
    } else {
      # linearised ratio of the subject's wins to its informative pairs
      b <- informative[rr] / no
      B <- scale / N
      if (B > 0) {
        w <- (w - outer(b, pw)) / B + rep(pw, each = length(rr))
        l <- (l - outer(b, pl)) / B + rep(pl, each = length(rr))
      } else {
        w[] <- 0; l[] <- 0
      }
    }
    list(w = matrix(w, length(rr), K), l = matrix(l, length(rr), K), rows = rr)
  }
  list(trt = proj(trt), ref = proj(ref), n = c(n1, n2), pw = pw, pl = pl)
}

# Moments of one cell under a correction, as cell_moments() returns them.
corrected_moments <- function(hd, ref, trt, correction, blocks, threads) {
  p <- corrected_projections(hd, ref, trt, correction, blocks, threads)
  list(m = projection_moments(p), n = p$n, proj = p)
}

# What the print says of a correction.
correction_note <- function(correction, censoring = NULL) {
  switch(correction,
    ipcw = paste0("Censoring of the first rule corrected by inverse probability of censoring ",
                  "weights (", if (is.null(censoring)) "Kaplan-Meier of each group's censoring times"
                  else sprintf("a Cox model of each group's censoring times on %s",
                               paste(deparse(censoring[[2]]), collapse = " ")),
                  "); standard errors include the estimation of the weights."),
    uninformative = paste0("Pairs the first rule leaves uninformative are left out and their ",
                           "weight spread over the informative pairs; standard errors include ",
                           "the estimated share of informative pairs."))
}
