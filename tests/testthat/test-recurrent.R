# Recurrent events and time to event over the follow-up a pair shares, checked
# against plain R loops over pairs on a fixture with varying and missing
# follow-up, tied event times, events exactly at another subject's follow-up
# end, subjects without events and a follow-up of zero.

hf_fixture <- function() {
  d <- data.frame(
    id = 1:14,
    fu = c(10, 10, 6, 8, NA, 12, 3, 10, 6, 0, 15, 8, 6, 9),
    death = c(0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, NA, 1, 0),
    qol = c(5, 3, NA, 7, 2, 2, 9, 1, 4, 6, NA, 3, 5, 8),
    arm = rep(c("A", "B"), 7),
    site = rep(c("x", "y"), each = 7),
    elig = c(1, 1, 1, 0, 1, 1, 1, 1, NA, 1, 1, 1, 1, 1)
  )
  d$death_time <- d$fu
  d$death_time[5] <- 4  # death known up to day 4, follow-up unknown
  d$death_time[c(1, 6, 11)] <- c(7, 9, 12)  # vital status known for less than follow-up
  d$hosp <- list(c(2, 5, 5), 6, numeric(0), c(3, 8), 1, c(6, 6, 11), numeric(0), 10, 6,
                 numeric(0), c(1, 2, 3, 14), 8, c(0, 6), c(6, 6))
  # time to the first hospitalisation, censored at the end of follow-up
  first <- vapply(d$hosp, function(x) if (length(x)) min(x) else NA_real_, numeric(1))
  d$hosp_first <- ifelse(is.na(first), d$fu, first)
  d$hosp_any <- as.numeric(!is.na(first))
  d$hosp_first[5] <- 1
  d
}

# Reference rules: function(d, a, b) returning c(outcome of a, uninformative flag).
ref_recurrent <- function(events, followup, sign = -1, thr = 0, horizon = Inf, elig = NULL) {
  function(d, a, b) {
    if (!is.null(elig)) {
      e <- d[[elig]][c(a, b)]
      if (anyNA(e) || any(e == 0)) return(c(0, 0))
    }
    fa <- d[[followup]][a]; fb <- d[[followup]][b]
    if (is.na(fa) || is.na(fb)) return(c(0, 0))
    w <- min(fa, fb, horizon)
    x <- (sum(d[[events]][[a]] <= w) - sum(d[[events]][[b]] <= w)) * sign
    c(if (x > thr) 1 else if (x < -thr) -1 else 0, 0)
  }
}

# With a positive threshold, a difference within rounding of it equals it,
# and a censoring at the other's event time plus the threshold is a known win.
gehan <- function(ta, ea, tb, eb, thr, ctie, dir) {
  tol <- if (thr > 0) 2 * .Machine$double.eps * (abs(ta) + abs(tb)) else 0
  if (ea && eb) {
    if (ta == tb) return(c(0, 0))
    if (ta - tb > thr + tol) return(c(dir, 0))
    if (ta - tb < -(thr + tol)) return(c(-dir, 0))
    return(c(0, 0))
  }
  censored_wins <- function(d) if (thr > 0) d > 0 && d >= thr - tol else d > thr || (ctie && d == 0)
  if (!ea && eb) {
    if (censored_wins(ta - tb)) return(c(dir, 0))
    return(c(0, 1))
  }
  if (ea && !eb) {
    if (censored_wins(tb - ta)) return(c(-dir, 0))
    return(c(0, 1))
  }
  c(0, 1)
}

ref_shared_tte <- function(time, event, followup, dir = 1, thr = 0, ctie = TRUE, horizon = Inf) {
  function(d, a, b) {
    x <- d[[time]][c(a, b)]; e <- d[[event]][c(a, b)]; f <- d[[followup]][c(a, b)]
    # past the horizon a subject is known to be event-free up to it
    late <- !is.na(x) & x > horizon
    e[late] <- 0
    x[late] <- horizon
    if (anyNA(c(x, e, f))) return(c(0, 0))
    w <- min(f, horizon)
    gehan(min(x[1], w), e[1] == 1 && x[1] <= w, min(x[2], w), e[2] == 1 && x[2] <= w, thr, ctie,
          dir)
  }
}

ref_numeric <- function(column, thr = 0) {
  function(d, a, b) {
    x <- d[[column]][c(a, b)]
    if (anyNA(x)) return(c(0, 0))
    hi <- thr + if (thr > 0) 2 * .Machine$double.eps * sum(abs(x)) else 0
    c(if (x[1] - x[2] > hi) 1 else if (x[1] - x[2] < -hi) -1 else 0, 0)
  }
}

# Every pair a < b: outcome of a, 1-based deciding level (L + 1 = tie), flag.
ref_pairs <- function(refs, d) {
  n <- nrow(d)
  out <- NULL
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    flag <- 0; g <- 0; lev <- length(refs) + 1
    for (k in seq_along(refs)) {
      r <- refs[[k]](d, a, b)
      flag <- max(flag, r[2])
      if (r[1] != 0) { g <- r[1]; lev <- k; break }
    }
    out <- rbind(out, c(a = a, b = b, W = g, level = lev, flag = flag))
  }
  as.data.frame(out)
}

ref_counts <- function(p, L) {
  list(pairs = tabulate(p$level, L + 1), uninformative = sum(p$flag),
       censored_ties = sum(p$flag == 1 & p$level == L + 1))
}

# Wins, losses and ties of each subject against the other group.
ref_cross <- function(p, group, n) {
  p <- p[group[p$a] != group[p$b], ]
  cs <- matrix(0, n, 3)
  for (k in seq_len(nrow(p))) {
    a <- p$a[k]; b <- p$b[k]; g <- p$W[k]
    cs[a, ] <- cs[a, ] + c(g == 1, g == -1, g == 0)
    cs[b, ] <- cs[b, ] + c(g == -1, g == 1, g == 0)
  }
  cs
}

d <- hf_fixture()
cases <- list(
  list(h = gpc_hierarchy(gpc_recurrent("hosp", "fu")), ref = list(ref_recurrent("hosp", "fu"))),
  list(h = gpc_hierarchy(gpc_recurrent("hosp", "fu", threshold = 1, direction = "higher",
                                       eligible = "elig")),
       ref = list(ref_recurrent("hosp", "fu", sign = 1, thr = 1, elig = "elig"))),
  list(h = gpc_hierarchy(gpc_recurrent("hosp", "fu", horizon = 6), gpc_numeric("qol")),
       ref = list(ref_recurrent("hosp", "fu", horizon = 6), ref_numeric("qol"))),
  list(h = gpc_hierarchy(gpc_tte("death_time", "death", window = "shared", followup = "fu",
                                 censored_tie = "uninformative"),
                         gpc_recurrent("hosp", "fu"), gpc_numeric("qol", threshold = 1)),
       ref = list(ref_shared_tte("death_time", "death", "fu", ctie = FALSE),
                  ref_recurrent("hosp", "fu"),
                  ref_numeric("qol", thr = 1))),
  list(h = gpc_hierarchy(gpc_tte("hosp_first", "hosp_any", window = "shared", followup = "fu",
                                 direction = "longer", threshold = 2),
                         gpc_tte("death_time", "death", window = "shared", followup = "fu",
                                 horizon = 7),
                         gpc_recurrent("hosp", "fu", horizon = 9.5)),
       ref = list(ref_shared_tte("hosp_first", "hosp_any", "fu", thr = 2),
                  ref_shared_tte("death_time", "death", "fu", horizon = 7),
                  ref_recurrent("hosp", "fu", horizon = 9.5)))
)

# Subjects with more events than the vector builds keep in slots (8), in
# runs that start at every lane.
heavy <- function() {
  set.seed(11)
  n <- 37
  e <- data.frame(fu = round(runif(n, 1, 20)), arm = rep(c("A", "B"), length.out = n))
  e$fu[c(5, 30)] <- NA
  e$hosp <- lapply(seq_len(n), function(i) {
    k <- if (i %% 4 == 0) 9 + i %% 7 else rpois(1, 2)
    sort(round(runif(k, 0, if (is.na(e$fu[i])) 20 else e$fu[i])))
  })
  e
}
cases <- c(cases, list(
  list(h = gpc_hierarchy(gpc_recurrent("hosp", "fu")), ref = list(ref_recurrent("hosp", "fu")),
       data = heavy()),
  list(h = gpc_hierarchy(gpc_recurrent("hosp", "fu", threshold = 2, horizon = 12)),
       ref = list(ref_recurrent("hosp", "fu", thr = 2, horizon = 12)), data = heavy())))

test_that("counts per level and cross-group sums equal a plain loop over pairs, on every build", {
  builds <- kv("cpp_outcome_kernel", "")$available
  withr::defer(kv("cpp_outcome_kernel", "auto"))
  for (case in cases) {
    x <- if (is.null(case$data)) d else case$data
    p <- ref_pairs(case$ref, x)
    L <- length(case$h)
    want <- ref_counts(p, L)
    cross <- ref_cross(p, x$arm, nrow(x))
    for (build in builds) {
      kv("cpp_outcome_kernel", build)
      for (threads in 1:2) {
        got <- gpc_counts(case$h, x, group = "arm", threads = threads, blocks = 3)
        label <- sprintf("%s, %d threads, %s", build, threads, format(case$h[[1]]$label))
        expect_identical(got$levels$pairs, as.numeric(want$pairs), label = label)
        expect_identical(got$uninformative, as.numeric(want$uninformative), label = label)
        expect_identical(got$censored_ties, as.numeric(want$censored_ties), label = label)
        expect_equal(unname(got$cross_sums), cross, label = label)
      }
    }
  }
})

test_that("within-stratum counts and the win proportions follow the same pairs", {
  case <- cases[[4]]
  p <- ref_pairs(case$ref, d)
  within <- p[d$site[p$a] == d$site[p$b], ]
  got <- gpc_counts(case$h, d, strata = "site")
  expect_identical(got$levels$pairs, as.numeric(tabulate(within$level, 4)))
  ws <- win_statistics(case$h, d, group = "arm")
  cross <- p[d$arm[p$a] != d$arm[p$b], ]
  b_wins <- sum(ifelse(d$arm[cross$a] == "B", cross$W == 1, cross$W == -1))
  a_wins <- sum(ifelse(d$arm[cross$a] == "A", cross$W == 1, cross$W == -1))
  expect_equal(unname(ws$proportions), c(b_wins, a_wins, sum(cross$W == 0)) / 49)
})

test_that("btd() fits the outcomes of the plain loop, on every engine and path", {
  set.seed(3)
  n <- 40
  fu <- round(runif(n, 2, 10), 1)
  fu[c(4, 17)] <- NA
  e <- data.frame(x = rnorm(n), z = rbinom(n, 1, 0.5), fu = fu,
                  qol = round(rnorm(n), 1))
  e$hosp <- lapply(seq_len(n), function(i) {
    t <- sort(round(runif(rpois(1, 2 + e$z[i]), 0, 10), 0))
    if (is.na(fu[i])) t else t[t <= fu[i]]
  })
  h <- gpc_hierarchy(gpc_recurrent("hosp", "fu"), gpc_numeric("qol", threshold = 0.5))
  p <- ref_pairs(list(ref_recurrent("hosp", "fu"), ref_numeric("qol", 0.5)), e)
  X <- cbind(e$x, e$z)
  opt <- optim(c(0, 0, 0), function(th) -r_loglik(th, X, p$a, p$b, p$W, TRUE), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 500))
  fits <- list(btd(~ x + z, e, h),
               btd(~ x + z, e, h, engine = "reference", path = "compact"),
               btd(~ x + z, e, h, engine = "reference", path = "stream"),
               btd(~ x + z, e, h, threads = 2, blocks = 5),
               btd(~ x + z, e, h,
                   pairs = cbind(p$a, p$b)))
  for (f in fits) expect_equal(unname(coef(f)), opt$par, tolerance = 1e-5)
})

test_that("with one follow-up for all, the rules equal a numeric rule on counts and Gehan's rule", {
  # every analysis, strata and inference included, must then give the same bits
  set.seed(7)
  n <- 60
  e <- data.frame(arm = rep(c("c", "t"), n / 2), site = rep(1:3, length.out = n),
                  time = round(runif(n, 1, 12)), dead = rbinom(n, 1, 0.4), fu = 12)
  e$hosp <- lapply(seq_len(n), function(i) sort(round(runif(rpois(1, 1.5), 0, 12))))
  e$n_hosp <- lengths(e$hosp)
  e$hosp6 <- vapply(e$hosp, function(x) sum(x <= 6), numeric(1))
  recurrent <- gpc_hierarchy(gpc_tte("time", "dead", window = "shared", label = "death"),
                             gpc_recurrent("hosp", "fu", label = "hosp"),
                             gpc_recurrent("hosp", "fu", horizon = 6, label = "hosp6"))
  numeric <- gpc_hierarchy(gpc_tte("time", "dead", label = "death"),
                           gpc_numeric("n_hosp", "lower", label = "hosp"),
                           gpc_numeric("hosp6", "lower", label = "hosp6"))
  # the same sums; the numeric rules are counted, the window rules scanned
  strip <- function(x) {
    x$scoring <- x$evaluation <- x$evaluation_note <- x$scored <- NULL
    x$counts$scoring <- NULL
    x
  }
  expect_identical(strip(win_statistics(recurrent, e, group = "arm", strata = "site")),
                   strip(win_statistics(numeric, e, group = "arm", strata = "site")))
  expect_identical(gpc_counts(recurrent, e, group = "arm")$cross_sums,
                   gpc_counts(numeric, e, group = "arm")$cross_sums)
  f1 <- btd(~ arm, e, recurrent, strata = "site")
  f2 <- btd(~ arm, e, numeric, strata = "site")
  expect_equal(coef(f1), coef(f2), tolerance = 1e-12)
  expect_equal(vcov(f1), vcov(f2), tolerance = 1e-12)
  # a shuffle of the rows changes nothing but the order
  o <- sample(n)
  expect_equal(coef(btd(~ arm, e[o, ], recurrent)), coef(btd(~ arm, e, recurrent)),
               tolerance = 1e-10)
  expect_identical(gpc_counts(recurrent, e[o, ])$levels, gpc_counts(recurrent, e)$levels)
})

test_that("the cluster gives the bits of the in-process scans", {
  cl <- suite_cluster()
  h <- cases[[4]]$h
  expect_identical(gpc_counts(h, d, group = "arm", strata = "site", blocks = 5, cluster = cl),
                   gpc_counts(h, d, group = "arm", strata = "site", blocks = 5))
  expect_identical(win_statistics(h, d, group = "arm", blocks = 5, cluster = cl),
                   win_statistics(h, d, group = "arm", blocks = 5))
  hf <- korvat_hf[1:120, ]
  hh <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_recurrent("hosp_times", "followup"))
  expect_equal(coef(btd(~ arm + age, hf, hh, cluster = cl, blocks = 6)),
               coef(btd(~ arm + age, hf, hh, blocks = 6)), tolerance = 1e-12)
})

test_that("bad recurrent-event data stop with a classed error naming the column and rows", {
  bad <- function(column, rows, value) {
    x <- d
    for (r in rows) x[[column]][[r]] <- value
    x
  }
  h <- gpc_hierarchy(gpc_recurrent("hosp", "fu"))
  cases <- list(
    list(bad("hosp", 4, c(3, 9)), "events column \"hosp\" has event times after the follow-up.*1 row: 4"),
    list(bad("hosp", c(2, 6), -1), "events column \"hosp\" has negative event times.*2 rows: 2, 6"),
    list(bad("hosp", 3, NA_real_), "events column \"hosp\" has missing event times.*row: 3"),
    list(bad("hosp", 3, "1"), "events column \"hosp\" must hold numeric vectors.*row: 3"),
    list(bad("fu", 7, -2), "follow-up column \"fu\" has negative times.*row: 7"),
    list(bad("fu", 8, Inf), "follow-up column \"fu\" has infinite times.*row: 8"),
    list(transform(d, hosp = 1), "events column \"hosp\" must be a list column"),
    list(d[setdiff(names(d), "fu")], "follow-up column \"fu\" is not in `data`")
  )
  for (case in cases)
    expect_error(gpc_counts(h, case[[1]]), case[[2]], class = "korvat_error_data")
  # a shared window reads its follow-up column with the same checks
  expect_error(gpc_counts(gpc_tte("death_time", "death", window = "shared", followup = "fu"),
                          bad("fu", 2, -1)),
               "follow-up column \"fu\" has negative times.*row: 2", class = "korvat_error_data")
})

test_that("event_times() builds the list column and refuses unknown ids with their rows", {
  long <- data.frame(id = c("b", "a", "b", "b"), day = c(40, 15, 10, 10))
  expect_identical(event_times(long, c("a", "b", "c"), time = "day"),
                   list(15, c(10, 10, 40), numeric(0)))
  expect_identical(event_times(korvat_hf_events, korvat_hf$id), korvat_hf$hosp_times)
  expect_error(event_times(long, c("a", "c"), time = "day"),
               "id column \"id\" of `events` holds identifiers not in `subjects` \\(3 rows: 1, 3, 4\\)",
               class = "korvat_error_data")
  errors <- list(
    list(long, c("a", "b"), "time", "column \"time\" is not in `events`"),
    list(transform(long, day = -day), c("a", "b"), "day", "has negative times \\(4 rows"),
    list(transform(long, day = c(1, NA, 2, 3)), c("a", "b"), "day", "has missing times \\(1 row: 2\\)"),
    list(long, c("a", "b", "a"), "day", "`subjects` must identify each row once")
  )
  for (e in errors)
    expect_error(event_times(e[[1]], e[[2]], time = e[[3]]), e[[4]], class = "korvat_error_data")
})

test_that("Kaplan-Meier scoring and a stray followup are refused for what they cannot serve", {
  expect_error(gpc_tte("t", "e", window = "shared", scoring = "km"), class = "korvat_error_km")
  expect_error(gpc_tte("t", "e", followup = "fu"), "window = \"shared\"",
               class = "korvat_error_argument")
  expect_error(gpc_recurrent("hosp", "fu", direction = "longer"), class = "korvat_error_argument")
  expect_error(gpc_recurrent("hosp", "fu", horizon = 0), "positive", class = "korvat_error")
  expect_error(gpc_recurrent("hosp", "fu", threshold = -1), "threshold", class = "korvat_error")
  # the native routines refuse a Kaplan-Meier flag on a shared-window rule
  hd <- korvat:::hierarchy_for_data(cases[[4]]$h, d)
  rules <- hd$rules
  rules[[1]]$km <- TRUE
  expect_error(kv("cpp_km_counts", rules, hd$data, integer(nrow(d)), 1L, 1L),
               "Kaplan-Meier scoring does not apply")
})

test_that("the native routines check the event times before any pair is compared", {
  hd <- korvat:::hierarchy_for_data(gpc_hierarchy(gpc_recurrent("hosp", "fu")), d)
  run <- function(rules, data = hd$data) kv("cpp_stream_counts", rules, data, 1L, 1L)
  ok <- run(hd$rules)
  expect_identical(ok$counts, gpc_counts(gpc_recurrent("hosp", "fu"), d)$levels$pairs)
  with_rule <- function(...) { r <- hd$rules; r[[1]] <- utils::modifyList(r[[1]], list(...)); r }
  first <- hd$rules[[1]]$col + 1
  shifted <- hd$data
  shifted[1, first] <- length(hd$rules[[1]]$times)  # a run that leaves the array
  unsorted <- hd$rules[[1]]$times
  unsorted[1:3] <- unsorted[3:1]
  late <- hd$data
  late[1, hd$rules[[1]]$fu + 1] <- 1  # subject 1 has events at 2 and 5
  expect_error(run(hd$rules, shifted), "row 1: the first event")
  expect_error(run(with_rule(times = unsorted)), "row 1: event times must be ascending")
  expect_error(run(hd$rules, late), "row 1: an event time 5 lies after the follow-up 1")
  expect_error(run(with_rule(times = as.integer(hd$rules[[1]]$times))), "double vector")
  expect_error(run(with_rule(fu = 99L)), "fu 99 lies outside data")
  expect_error(kv("cpp_compact_build", hd$rules, shifted, 1L, 1L), "row 1: the first event")
})

test_that("rules print what they compare", {
  expect_match(printed(gpc_recurrent("hosp", "fu", threshold = 1, horizon = 365)),
               "lower number of events in hosp over the shared follow-up (fu, up to horizon 365) is better by more than 1",
               fixed = TRUE)
  expect_output(print(gpc_tte("t", "e", window = "shared", followup = "fu")),
                "over the shared follow-up \\(fu\\)")
})

test_that("a shared window ending at the earlier time decides as Gehan's rule at threshold 0", {
  own <- gpc_counts(gpc_tte("death_time", "death"), korvat_hf, group = "arm")
  shared <- gpc_counts(gpc_tte("death_time", "death", window = "shared"), korvat_hf,
                       group = "arm")
  expect_identical(shared[c("levels", "uninformative", "censored_ties", "by_group")],
                   own[c("levels", "uninformative", "censored_ties", "by_group")])
  margin <- gpc_counts(gpc_tte("death_time", "death", window = "shared", threshold = 1),
                       korvat_hf[1:100, ])
  expect_identical(margin$levels$pairs[1], 0)
})

test_that("btd(~ .) leaves out the follow-up and list columns, and refuses a list covariate", {
  hf <- korvat_hf[1:80, c("arm", "age", "followup", "death_time", "death", "hosp_times")]
  hf$extra_times <- hf$hosp_times
  h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_recurrent("hosp_times", "followup"))
  expect_identical(names(coef(btd(~ ., hf, h))), c("armactive", "age", "log(delta)"))
  expect_error(btd(~ arm + extra_times, hf, h), class = "korvat_error_formula")
})

test_that("`~ . + x` with x an outcome column expands without a warning from terms()", {
  d <- data.frame(score = c(45.9, 86.5, 31.4, 50.2), age = c(6, 39, 91, 40),
                  arm = factor(c("a", "b", "a", "b")))
  h <- gpc_hierarchy(gpc_numeric("score"))
  expect_no_warning(f <- korvat:::covariate_formula(~ . + score, d, h))
  expect_setequal(all.vars(f), c("age", "arm", "score"))
  expect_setequal(all.vars(korvat:::covariate_formula(~ ., d, h)), c("age", "arm"))
})
