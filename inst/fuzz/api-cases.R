# What the API campaign feeds to korvat's exported functions, and what it
# expects back. Sourced by api-fuzz.R.
#
# The campaign is driven by three tables, so that a new exported function or a
# new argument is covered by adding a line, not a loop:
#   arg_generators  argument name -> function(ctx) giving a value (valid most of
#                   the time, careless otherwise); any function whose formals use
#                   these names is fuzzed without further work.
#   object_makers   class -> function(ctx) building an object of that class, for
#                   the S3 methods registered in NAMESPACE.
#   result_checks   class or function name -> function(res, call) returning the
#                   invariants the result breaks (character(0) when sound).
# Exported functions and methods are read from the installed namespace at run
# time; one without a specific entry in `function_overrides` is called with
# arguments drawn from `arg_generators` by the names of its formals.

# ---- random pieces --------------------------------------------------------

`%||%` <- function(a, b) if (is.null(a)) b else a
one_of <- function(...) {
  x <- list(...)
  x[[sample.int(length(x), 1L)]]
}
# Half the calls are clean (every generator gives its valid value), so that
# results and their invariants are reached; the other half careless.
fuzz_state <- new.env()
fuzz_state$careless <- TRUE

# A valid value with probability 1 - p, otherwise one from `bad`.
mostly <- function(valid, bad, p = 0.2) {
  if (!fuzz_state$careless || runif(1) >= p) return(valid)
  bad[[sample.int(length(bad), 1L)]]
}

# Values any argument may receive by carelessness.
careless_values <- function(n = 3L) list(
  NULL, NA, NA_real_, NA_character_, TRUE, FALSE, 0, -1, 1.5, 1e10, -1e300, Inf, -Inf, NaN,
  .Machine$integer.max, "", "a", c("a", "b"), character(), numeric(), integer(), logical(),
  list(), list(1, "a"), 1:3, c(1, NA), matrix(1:4, 2), factor("a"), as.Date("2020-01-01"),
  complex(real = 1, imaginary = 1), as.raw(1), function(x) x, quote(x), new.env(),
  data.frame(), data.frame(a = 1:2), ~ x, y ~ x)

# One column of n values of a given kind.
column_of <- function(kind, n) {
  switch(kind,
    num = round(rnorm(n, 50, 20), sample(0:2, 1L)),
    int = sample.int(5L, n, TRUE),
    time = round(rexp(n, 1 / 100)) + sample(0:1, 1L),
    event = rbinom(n, 1L, 0.6),
    event_lgl = runif(n) < 0.6,
    event_bad = sample(c(0, 1, 2, -1, 0.5), n, TRUE),
    lgl = runif(n) < 0.5,
    fac = factor(sample(c("a", "b", "c"), n, TRUE)),
    fac2 = factor(sample(c("control", "treatment"), n, TRUE)),
    fac1 = factor(rep("only", n)),
    chr = sample(c("x", "y"), n, TRUE),
    date = as.Date("2020-01-01") + sample(0:1000, n, TRUE),
    difftime = as.difftime(round(runif(n, 0, 400)), units = sample(c("days", "weeks"), 1L)),
    allna = rep(NA_real_, n),
    allna_lgl = rep(NA, n),
    nonfinite = sample(c(1, 2, Inf, -Inf, NaN, NA), n, TRUE),
    huge = sample(c(1e300, -1e300, .Machine$double.xmax, 1e-300, 2^53), n, TRUE),
    neg = -abs(round(rnorm(n, 50, 20))),
    const = rep(1, n),
    matrix = matrix(round(rnorm(2L * n), 1), n, 2L),
    list = I(as.list(seq_len(n))),
    cplx = seq_len(n) + 1i)
}
column_kinds <- c("num", "int", "time", "event", "event_lgl", "event_bad", "lgl", "fac", "fac2",
                  "fac1", "chr", "date", "difftime", "allna", "allna_lgl", "nonfinite", "huge",
                  "neg", "const", "matrix", "list", "cplx")

# The sensible layout of a cohort; the careless one replaces some columns by
# columns of another kind, sprinkles missing values, adds or duplicates names.
base_kinds <- c(t1 = "time", e1 = "event", t2 = "time", e2 = "event_lgl", score = "num",
                elig = "event", arm = "fac2", age = "num", sex = "fac", site = "int")

random_data <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 4L, 6L, 10L, 25L, 60L, 150L, 300L), 1L,
              prob = c(2, 2, 4, 4, 4, 6, 10, 10, 8, 3, 1))
  kinds <- base_kinds
  careless <- fuzz_state$careless && runif(1) < 0.6
  if (careless) {
    k <- sample(length(kinds), sample(1:3, 1L))
    kinds[k] <- sample(column_kinds, length(k), TRUE)
  }
  df <- data.frame(row.names = seq_len(n))
  for (nm in names(kinds)) df[[nm]] <- column_of(kinds[[nm]], n)
  if (n > 0L && runif(1) < 0.4) {
    # missing values in a few columns
    for (nm in sample(names(df), sample(1:3, 1L))) {
      v <- df[[nm]]
      if (is.matrix(v) || is.list(v)) next
      v[sample.int(n, max(1L, n %/% 5L))] <- NA
      df[[nm]] <- v
    }
  }
  # each subject's recurrent event times, within its follow-up t1 when t1 is a time
  t1 <- if (is.numeric(df$t1) && is.null(dim(df$t1))) df$t1 else rep(100, n)
  df$hosp <- lapply(seq_len(n), function(i) {
    end <- if (is.finite(t1[i]) && t1[i] >= 0) t1[i] else 100
    sort(floor(runif(rpois(1L, 1.5), 0, end)))
  })
  if (careless && n > 0L && runif(1) < 0.3)
    df$hosp[[sample.int(n, 1L)]] <- one_of(-1, NA_real_, 1e6, "1", c(3, 1))
  if (careless && runif(1) < 0.3) {
    extra <- sample(column_kinds, 1L)
    df[[paste0("x_", extra)]] <- column_of(extra, n)
  }
  if (careless && runif(1) < 0.15) {
    # duplicated names
    k <- sample(length(df), 2L)
    names(df)[k[2]] <- names(df)[k[1]]
  }
  if (n > 1L && runif(1) < 0.1) df <- df[sample.int(n), , drop = FALSE]
  df
}

column_name <- function(ctx, prefer) {
  mostly(prefer, list(sample(names(ctx$data) %||% "x", 1L), "no_such_column", "", NA_character_,
                      c(prefer, prefer), 1, NULL, TRUE), p = 0.12)
}

random_rule <- function(ctx) {
  if (runif(1) < 0.15) return(random_recurrent_rule(ctx))
  tte <- runif(1) < 0.55
  k <- sample(1:2, 1L)
  thr <- mostly(one_of(0, 0, 0.5, 5, 30), list(-1, NA, Inf, "1", c(1, 2), NULL, 1e300), 0.1)
  elig <- if (runif(1) < 0.25) column_name(ctx, "elig") else NULL
  label <- if (runif(1) < 0.1) one_of("a label", "", NA_character_, 3) else NULL
  args <- if (tte) {
    a <- list(time = column_name(ctx, paste0("t", k)), event = column_name(ctx, paste0("e", k)),
              direction = mostly(one_of("longer", "shorter"), list("higher", NA, 1, c("longer", "shorter"))),
              threshold = thr, eligible = elig, label = label)
    if (runif(1) < 0.3)
      a$censored_tie <- mostly(one_of("censored wins", "uninformative"), list("x", NA))
    if (runif(1) < 0.3) a$scoring <- mostly(one_of("gehan", "km"), list("kaplan", 1))
    if (runif(1) < 0.25) a$horizon <- mostly(one_of(50, 200, 1e6), list(0, -5, NA, Inf, "100"))
    if (runif(1) < 0.2) {
      a$window <- mostly("shared", list("own", "both", NA))
      if (runif(1) < 0.5) a$followup <- column_name(ctx, "t1")
    }
    a
  } else {
    list(column = column_name(ctx, one_of("score", "age", "site", "elig")),
         direction = mostly(one_of("higher", "lower"), list("longer", NA, TRUE)),
         threshold = thr, missing = mostly(one_of("tie", "missing wins", "present wins"), list("drop", NA)),
         eligible = elig, label = label)
  }
  args <- args[!vapply(args, is.null, logical(1))]
  fun <- if (tte) korvat::gpc_tte else korvat::gpc_numeric
  # the constructors are fuzzed on their own; here a rule they refuse is replaced
  tryCatch(do.call(fun, args), error = function(e) korvat::gpc_numeric("score"))
}

random_recurrent_rule <- function(ctx) {
  args <- list(events = column_name(ctx, "hosp"), followup = column_name(ctx, "t1"),
               threshold = mostly(one_of(0, 0, 1, 2), list(-1, NA, "1")),
               direction = mostly(one_of("lower", "higher"), list("longer", NA)))
  if (runif(1) < 0.25) args$eligible <- column_name(ctx, "elig")
  if (runif(1) < 0.25) args$horizon <- mostly(one_of(50, 200), list(0, NA, "100"))
  tryCatch(do.call(korvat::gpc_recurrent, args), error = function(e) korvat::gpc_numeric("score"))
}

random_hierarchy <- function(ctx) {
  rules <- lapply(seq_len(sample(1:4, 1L, prob = c(4, 4, 2, 1))), function(i) random_rule(ctx))
  h <- do.call(korvat::gpc_hierarchy, rules)
  mostly(h, list(rules[[1]], rules, "t1", NULL, list(), structure(list(), class = "gpc_hierarchy"),
                 korvat::gpc_numeric("no_such_column"), h[1], c(h, h)), p = 0.12)
}

random_formula <- function(ctx) {
  terms <- sample(c("arm", "age", "sex", "site", "score", "t1", "e2", "no_such_column",
                    "log(age)", "I(age^2)", "arm:age", "offset(age)", "poly(age, 2)", "."),
                  sample(0:3, 1L, prob = c(1, 5, 3, 1)))
  rhs <- if (length(terms)) paste(terms, collapse = " + ") else "1"
  if (runif(1) < 0.08) rhs <- paste(rhs, "- 1")
  if (runif(1) < 0.05) rhs <- "0"
  f <- stats::as.formula(paste(if (runif(1) < 0.1) "t1" else "", "~", rhs), env = globalenv())
  mostly(f, list("arm + age", NULL, quote(arm), ~ strata(arm), arm ~ ., ~ x_list), p = 0.08)
}

random_group <- function(ctx) {
  n <- nrow(ctx$data)
  mostly(one_of("arm", "arm", "arm", "e1"),
         list(sample(c("a", "b"), n, TRUE), rep(1, n), sample(1:2, n + 1L, TRUE),
              c(NA, sample(1:2, max(n - 1L, 0L), TRUE)), "no_such_column", NA, c("arm", "sex"),
              factor(sample(c("u", "v", "w"), n, TRUE)), ctx$data$arm, 1, list("arm"), "sex",
              "site"), p = 0.3)
}

random_pairs <- function(ctx) {
  n <- nrow(ctx$data)
  m <- sample(0:20, 1L)
  ok <- if (n >= 2L) {
    i <- sample.int(n, m, TRUE); j <- sample.int(n, m, TRUE)
    cbind(i, j)[i != j, , drop = FALSE]
  } else matrix(integer(), 0L, 2L)
  if (runif(1) < 0.6) return(NULL)
  mostly(ok, list(as.data.frame(ok), ok[, 1], cbind(ok, rep(1L, nrow(ok))), ok + n, -ok, ok * 0.5,
                  matrix("1", 2, 2), matrix(NA_integer_, 1L, 2L), cbind(1L, 1L)), p = 0.3)
}

# ---- argument generators, by argument name --------------------------------

arg_generators <- list(
  data = function(ctx) mostly(ctx$data, list(tryCatch(as.matrix(ctx$data), error = function(e) matrix(1, 2, 2)), list(a = 1), NULL, "data",
                                             data.frame(), ctx$data[0, , drop = FALSE]), 0.08),
  hierarchy = function(ctx) ctx$hierarchy,
  formula = function(ctx) random_formula(ctx),
  group = function(ctx) random_group(ctx),
  strata = function(ctx) mostly(NULL, list("site", "sex", "arm", "no_such_column",
                                            sample(1:3, nrow(ctx$data), TRUE), NA, ~ site), 0.3),
  cluster = function(ctx) mostly(NULL, list("x", 1), 0.05),
  subset = function(ctx) mostly(NULL, list(rep(c(TRUE, FALSE, NA), length.out = nrow(ctx$data)),
                                           seq_len(min(6L, nrow(ctx$data))), c(1, 1), 0, NA,
                                           "arm"), 0.3),
  contrasts = function(ctx) mostly(NULL, list(list(arm = "contr.sum"), list(age = "contr.sum"),
                                              "contr.sum", list(arm = "contr.none")), 0.2),
  pairs = function(ctx) random_pairs(ctx),
  threads = function(ctx) mostly(one_of(NULL, 1, 2), list(0, -1, NA, 1.5, 1e9, "2", c(1, 2)), 0.3),
  blocks = function(ctx) mostly(one_of(NULL, 1, 3, 7L), list(0, -2, NA, 2.5, 1e7, "3", Inf), 0.3),
  ties = function(ctx) mostly(TRUE, list(FALSE, FALSE, NA, "yes", 1, c(TRUE, FALSE))),
  path = function(ctx) mostly(one_of("auto", "compact", "stream"),
                              list("pairs", "fast", NA, 1, c("compact", "stream"))),
  engine = function(ctx) mostly(one_of("totals", "reference"), list("quick", NA, 2)),
  control = function(ctx) mostly(korvat::btd_control(), list(
    korvat::btd_control(max_iter = 1), korvat::btd_control(max_iter = 0),
    korvat::btd_control(tile = 1), korvat::btd_control(tol = 0),
    list(max_iter = 5), NULL, "fast")),
  na.action = function(ctx) mostly("na.omit", list("na.exclude", "na.fail", "na.pass", stats::na.omit,
                                                   NULL, "drop", 1)),
  quiet = function(ctx) mostly(TRUE, list(FALSE, NA, "no")),
  conf.level = function(ctx) mostly(0.95, list(0.5, 0.999, 0, 1, 1.5, -0.1, NA, "95%", c(0.9, 0.95))),
  level = function(ctx) mostly(0.95, list(0.5, 0, 1, 1.5, NA, "0.9", c(0.9, 0.95))),
  nbins = function(ctx) mostly(one_of(1, 5, 10, 20L), list(0, -1, NA, 2.5, 1e6, 1e7, "5", Inf)),
  digits = function(ctx) mostly(one_of(1, 3, 7), list(0, -1, NA, 30, "3")),
  type = function(ctx) one_of("sandwich", "model", "link", "probabilities", "bogus", NA, 1),
  parm = function(ctx) one_of(1, 2, 1:2, "arm", "armtreatment", "age", "log(delta)", "nope", 0, 99,
                              NA, -1, TRUE),
  newdata = function(ctx) mostly(NULL, list(ctx$data, ctx$data[seq_len(min(3L, nrow(ctx$data))), ],
                                            ctx$other_data(), data.frame(), "new", list(age = 1)), 0.7),
  newdata2 = function(ctx) mostly(ctx$data[seq_len(min(1L, nrow(ctx$data))), , drop = FALSE],
                                  list(ctx$data, NULL, ctx$other_data(), data.frame(), 1), 0.5),
  max_iter = function(ctx) mostly(one_of(1, 20, 100), list(0, -1, NA, 1.5, 1e10, "10")),
  tol = function(ctx) mostly(one_of(1e-8, 1e-4), list(0, -1, NA, Inf, "small")),
  lambda_start = function(ctx) mostly(one_of(1e-3, 1), list(0, -1, NA, Inf)),
  verbose = function(ctx) mostly(FALSE, list(TRUE, NA, 1)),
  tile = function(ctx) mostly(one_of(1, 16, 256), list(0, -1, NA, 1e10, 2.5)),
  column = function(ctx) column_name(ctx, one_of("score", "age")),
  time = function(ctx) column_name(ctx, "t1"),
  event = function(ctx) column_name(ctx, "e1"),
  eligible = function(ctx) mostly(NULL, list("elig", "no_such_column", NA_character_, 1, ""), 0.4),
  label = function(ctx) mostly(NULL, list("label", "", NA_character_, 1, c("a", "b")), 0.4),
  direction = function(ctx) one_of("higher", "lower", "longer", "shorter", "up", NA, 1),
  threshold = function(ctx) mostly(one_of(0, 1, 30), list(-1, NA, Inf, "1", c(1, 2), NULL)),
  missing = function(ctx) one_of("tie", "missing wins", "present wins", "drop", NA),
  censored_tie = function(ctx) one_of("censored wins", "uninformative", "x", NA),
  scoring = function(ctx) one_of("gehan", "km", "km", "kaplan", NA),
  horizon = function(ctx) mostly(NULL, list(100, 1e6, 0, -1, NA, Inf, "100", c(1, 2)), 0.5),
  object = function(ctx) ctx$fit(),
  x = function(ctx) ctx$fit(),
  R = function(ctx) mostly(one_of(10, 50), list(0, -1, NA, 1e9, "10"), 0.3),
  B = function(ctx) mostly(one_of(10, 50), list(0, -1, NA, 1e9, "10"), 0.3),
  seed = function(ctx) mostly(1, list(NA, "a", -1), 0.2),
  by = function(ctx) one_of("level", "group", NULL, NA, "nope")
)

# Extra arguments through `...`, for functions and methods that take them. The
# plot methods pass them on as graphical parameters, for R to check.
dots_values <- function(ctx, plot = FALSE) {
  if (plot) one_of(list(), list(), list(col = "red"), list(cex = 2))
  else one_of(list(), list(), list(), list(bogus = 1), list(1), list(col = "red"))
}

# ---- objects for methods, by class ------------------------------------------

object_makers <- list(
  btd = function(ctx) ctx$fit(),
  summary.btd = function(ctx) summary(ctx$fit(), type = one_of("sandwich", "model")),
  btd_calibration = function(ctx) {
    fit <- ctx$fit()
    nbins <- min(one_of(1, 4, 10), max(1, fit$n * (fit$n - 1) / 2))
    korvat::calibration(fit, nbins = nbins)
  },
  gpc_counts = function(ctx) tryCatch(
    korvat::gpc_counts(ctx$hierarchy, ctx$data, group = if (runif(1) < 0.5) "arm"),
    korvat_error = function(e) korvat::gpc_counts(korvat::gpc_numeric("score"), fallback_data())),
  gpc_win_statistics = function(ctx) tryCatch(
    korvat::win_statistics(ctx$hierarchy, ctx$data, group = "arm"),
    korvat_error = function(e) korvat::win_statistics(korvat::gpc_numeric("score"), fallback_data(),
                                                      group = "arm")),
  summary.gpc_win_statistics = function(ctx) summary(object_makers$gpc_win_statistics(ctx)),
  gpc_power = function(ctx) korvat::gpc_power(n = one_of(10, c(20, 40)), method = "formula",
                                              p_win = 0.5, p_loss = 0.3,
                                              statistic = one_of("net benefit", "win ratio")),
  gpc_power_formula = function(ctx) object_makers$gpc_power(ctx),
  gpc_sensitivity = function(ctx) korvat::gpc_sensitivity(
    korvat::gpc_hierarchy(korvat::gpc_tte("t1", "e1", label = "t1"), korvat::gpc_numeric("score")),
    fallback_data(), group = "arm", thresholds = list(t1 = c(0, 30))),
  gpc_subgroups = function(ctx) korvat::win_statistics_subgroups(
    korvat::gpc_numeric("age"), fallback_data(), group = "arm", subgroup = "sex"),
  gpc_over_time = function(ctx) korvat::win_statistics_over_time(
    korvat::gpc_tte("t1", "e1"), fallback_data(), group = "arm", times = c(200, 400)),
  gpc_rule = function(ctx) random_rule(ctx),
  gpc_hierarchy = function(ctx) {
    h <- ctx$hierarchy
    if (inherits(h, "gpc_hierarchy")) h else do.call(korvat::gpc_hierarchy, list(random_rule(ctx)))
  })

fallback_data <- function() {
  d <- get("korvat_trial", envir = asNamespace("korvat"))[1:40, ]
  data.frame(t1 = d$death_time, e1 = d$death, t2 = d$event_time, e2 = d$event == 1,
             score = d$qol_change, elig = 1, arm = d$arm, age = d$age, sex = d$sex, site = 1L)
}

# The context of one call: a data frame, a hierarchy on it, and a fit made on
# demand (from this data when it fits, from a small sound cohort otherwise).
new_context <- function() {
  fuzz_state$careless <- runif(1) < 0.5
  ctx <- new.env()
  ctx$data <- random_data()
  ctx$hierarchy <- random_hierarchy(ctx)
  ctx$other_data <- function() {
    if (is.null(ctx$other)) ctx$other <- random_data()
    ctx$other
  }
  ctx$fit <- function() {
    if (is.null(ctx$fit_obj)) {
      f <- tryCatch(suppressWarnings(korvat::btd(random_formula(ctx), ctx$data, ctx$hierarchy,
                                                 ties = runif(1) < 0.8, quiet = TRUE,
                                                 path = one_of("auto", "compact", "stream"))),
                    error = function(e) NULL)
      if (is.null(f)) {
        d <- fallback_data()
        f <- suppressWarnings(korvat::btd(~ arm + age, d, korvat::gpc_hierarchy(
          korvat::gpc_tte("t1", "e1"), korvat::gpc_numeric("score")), quiet = TRUE,
          ties = runif(1) < 0.8))
      }
      ctx$fit_obj <- f
    }
    ctx$fit_obj
  }
  ctx
}

# ---- per-function argument lists ------------------------------------------

# Draws an argument list for `fun` from the generators, by formal name:
# arguments without a default almost always, the others half the time.
draw_args <- function(fun, ctx, method_class = NULL, method_generic = NULL) {
  fm <- formals(fun)
  args <- list()
  for (nm in names(fm)) {
    if (nm == "...") {
      args <- c(args, dots_values(ctx, plot = identical(method_generic, "plot")))
      next
    }
    # required arguments are always given: leaving one out is R's own error,
    # which names the argument
    required <- identical(fm[[nm]], quote(expr = ))
    if (!required && runif(1) > 0.5) next
    gen <- if (!is.null(method_class) && nm %in% c("object", "x") &&
               !is.null(object_makers[[method_class]])) object_makers[[method_class]]
           else arg_generators[[nm]]
    choices <- formal_choices(fm[[nm]])
    val <- if (!is.null(choices) && !nm %in% c("object", "x")) {
      # an argument with a vector of choices as default: one of them, mostly
      mostly(sample(choices, 1L), list("bogus", NA, 1, "", choices[1:min(2L, length(choices))],
                                       toupper(choices[1])), p = 0.25)
    } else if (is.null(gen)) {
      cv <- careless_values(nrow(ctx$data))
      cv[[sample.int(length(cv), 1L)]]
    } else gen(ctx)
    args[nm] <- list(val)  # keeps NULL
  }
  args
}

# The choices of an argument whose default is c("a", "b", ...), or NULL.
formal_choices <- function(default) {
  if (!is.call(default) || !identical(default[[1]], as.name("c"))) return(NULL)
  v <- tryCatch(eval(default, baseenv()), error = function(e) NULL)
  if (is.character(v) && length(v) > 1L) v else NULL
}

# Functions whose arguments need more than the table.
function_overrides <- list(
  gpc_hierarchy = function(ctx) {
    rules <- lapply(seq_len(sample(0:4, 1L)), function(i) random_rule(ctx))
    if (runif(1) < 0.2) rules <- c(rules, list(one_of("rule", 1, NULL, list(), ctx$data)))
    rules
  },
  korvat_threads = function(ctx) list(),
  # a design of the context's data (with its missing values), or a careless one
  btd.fit = function(ctx) {
    d <- ctx$data
    f <- random_formula(ctx)
    x <- tryCatch(stats::model.matrix(f, stats::model.frame(f, d, na.action = stats::na.pass)),
                  error = function(e) NULL)
    if (is.null(x) || nrow(x) != nrow(d)) x <- cbind(u = stats::runif(nrow(d)), v = seq_len(nrow(d)))
    x <- mostly(x, list(as.data.frame(x), x[-1, , drop = FALSE], x[, 0, drop = FALSE], unname(x),
                        "x", x > 0))
    args <- list(x = x, hierarchy = ctx$hierarchy, data = arg_generators$data(ctx),
                 strata = mostly(NULL, list(sample(1:3, nrow(d), TRUE), "site", NA), 0.3),
                 weights = mostly(NULL, list(rep(1, nrow(d)), rep(2, nrow(d)), 1, NA), 0.2),
                 pairs = mostly(NULL, list(random_pairs(ctx)), 0.3),
                 ties = arg_generators$ties(ctx), control = arg_generators$control(ctx),
                 quiet = TRUE)
    args[runif(length(args)) > 0.2 | names(args) %in% c("x", "hierarchy", "data")]
  })

# ---- result checks ---------------------------------------------------------

in01 <- function(x) all(is.na(x) | (x >= -1e-12 & x <= 1 + 1e-12))
near <- function(a, b, tol = 1e-8) isTRUE(all.equal(as.numeric(a), as.numeric(b), tolerance = tol))

check_counts <- function(res) {
  out <- character()
  n <- res$n
  # with strata only the pairs within a stratum are compared: the totals are
  # sums over strata, and the cross-group totals can only be bounded by n1 * n2
  stratified <- !is.null(res$strata)
  all_pairs <- if (identical(res$pairs, "across groups")) {
    # win_statistics() counts the pairs across its two groups (within strata)
    if (stratified) sum(res$strata$pairs) else prod(table(res$group))
  } else if (stratified) sum(res$strata$n * (res$strata$n - 1) / 2) else n * (n - 1) / 2
  if (!near(res$n_pairs, all_pairs)) out <- c(out, "n_pairs is not the number of pairs compared")
  if (!near(sum(res$levels$pairs), res$n_pairs)) out <- c(out, "level counts do not add up to n_pairs")
  if (any(res$levels$pairs < 0)) out <- c(out, "negative count")
  if (!in01(res$levels$proportion)) out <- c(out, "proportion outside [0, 1]")
  if (res$censored_ties > res$uninformative || res$uninformative > res$n_pairs)
    out <- c(out, "censored ties exceed uninformative pairs, or those exceed all pairs")
  if (!is.null(res$by_group)) {
    tab <- table(res$group)
    cross <- prod(tab)
    total <- sum(as.matrix(res$by_group[, -1]))
    if (if (stratified) total > cross + 1e-8 else !near(total, cross))
      out <- c(out, "cross-group counts do not add up to n1 * n2")
    other <- ifelse(as.integer(res$group) == 1L, tab[[2]], tab[[1]])
    if (if (stratified) any(rowSums(res$cross_sums) > other + 1e-8)
        else !near(rowSums(res$cross_sums), other))
      out <- c(out, "a subject's wins, losses and ties do not add up to the other group's size")
  }
  out
}

check_winstats <- function(res) {
  # the counts come with two groups only
  out <- if (is.null(res$counts)) character() else check_counts(res$counts)
  e <- res$estimates
  p <- res$proportions
  if (!in01(p) || !near(sum(p), 1)) out <- c(out, "proportions outside [0, 1] or not adding to 1")
  if (any(e$std.error < 0, na.rm = TRUE)) out <- c(out, "negative standard error")
  if (!in01(e$p.value)) out <- c(out, "p value outside [0, 1]")
  ok <- !is.na(e$lower) & !is.na(e$upper) & !is.na(e$estimate)
  if (any(e$lower[ok] > e$estimate[ok] * (1 + 1e-12) + 1e-12 |
          e$upper[ok] < e$estimate[ok] * (1 - 1e-12) - 1e-12))
    out <- c(out, "an interval does not contain its estimate")
  if (!near(e$estimate[1], p[["wins"]] - p[["losses"]])) out <- c(out, "net benefit is not wins - losses")
  out
}

check_btd <- function(res) {
  out <- character()
  cf <- coef(res)
  if (any(is.nan(cf) | is.infinite(cf))) out <- c(out, "non-finite coefficient")
  for (type in c("sandwich", "model")) {
    V <- vcov(res, type = type)
    if (!identical(dim(V), c(length(cf), length(cf)))) out <- c(out, paste(type, "vcov has the wrong shape"))
    else {
      # a singular fit has warned that its variances are not reliable; the
      # sandwich's middle term is not positive definite by construction, and
      # btd() warns (korvat_warning_sandwich) and reports NA errors for it
      if (type == "model" && !isTRUE(res$singular) && any(diag(V) < -1e-10, na.rm = TRUE))
        out <- c(out, paste(type, "variance negative"))
      # a nearly singular information (a tie parameter running off to zero,
      # say) leaves rounding noise of the inverse in the sandwich: checked
      # only where the model covariance is reasonably conditioned
      cond_ok <- all(is.finite(res$vcov_model)) &&
        tryCatch(rcond(res$vcov_model) > 1e-8, error = function(e) FALSE)
      if (cond_ok && !near(V, t(V), 1e-6)) out <- c(out, paste(type, "vcov not symmetric"))
    }
  }
  if (!is.na(res$loglik) && res$loglik > 1e-8) out <- c(out, "positive log-likelihood")
  if (!identical(nobs(res), res$n)) out <- c(out, "nobs differs from n")
  out
}

check_calibration <- function(res) {
  out <- character()
  b <- res$bins
  if (any(b$pairs < 0)) out <- c(out, "negative pairs in a bin")
  used <- b[b$pairs > 0, , drop = FALSE]
  for (k in grep("^(observed|expected)_", names(used)))
    if (!in01(used[[k]])) out <- c(out, paste(names(used)[k], "outside [0, 1]"))
  if (!in01(res$by_level$observed) || !in01(res$by_level$expected))
    out <- c(out, "concordance outside [0, 1]")
  out
}

check_probabilities <- function(res) {
  if (!is.data.frame(res)) return("probabilities are not a data frame")
  out <- character()
  if (!in01(as.matrix(res))) out <- c(out, "probability outside [0, 1]")
  s <- rowSums(res)
  if (any(!is.na(s) & abs(s - 1) > 1e-8)) out <- c(out, "probabilities do not add to 1")
  out
}

check_confint <- function(res, call) {
  if (!is.matrix(res) || ncol(res) != 2L) return("confint is not a two-column matrix")
  est <- coef(call$args$object)[rownames(res)]
  ok <- !is.na(res[, 1]) & !is.na(res[, 2])
  if (any(res[ok, 1] > est[ok] + 1e-10 | res[ok, 2] < est[ok] - 1e-10))
    return("an interval does not contain its estimate")
  character()
}

result_checks <- list(
  gpc_counts = function(res, call) check_counts(res),
  gpc_win_statistics = function(res, call) check_winstats(res),
  btd = function(res, call) check_btd(res),
  btd_calibration = function(res, call) check_calibration(res),
  summary.btd = function(res, call) {
    se <- c(res$coefficients[, 2], if (!is.null(res$tie)) res$tie[, 2])
    if (any(se < 0, na.rm = TRUE)) "negative standard error" else character()
  },
  logLik = function(res, call) if (!is.na(res) && res > 1e-8) "positive log-likelihood" else character(),
  confint.btd = check_confint,
  predict.btd = function(res, call) {
    if (is.data.frame(res)) check_probabilities(res)
    else if (!is.numeric(res)) "predict did not return numbers" else character()
  },
  vcov.btd = function(res, call) {
    # only the model covariance must be positive: see check_btd()
    if (identical(call$args$type, "model") && !isTRUE(call$args$object$singular) &&
        any(diag(res) < -1e-10, na.rm = TRUE))
      "negative variance" else character()
  })

check_result <- function(res, call) {
  f <- result_checks[[call$name]] %||% result_checks[[class(res)[1]]]
  if (is.null(f)) character() else f(res, call)
}

# Every callable of the installed package, by the name the campaign uses:
# exported functions by name, S3 methods as "generic.class".
api_callables <- function() {
  ns <- asNamespace("korvat")
  ex <- sort(getNamespaceExports("korvat"))
  ex <- ex[vapply(ex, function(e) is.function(get(e, envir = ns)), logical(1))]
  s3 <- getNamespaceInfo("korvat", "S3methods")
  methods <- if (length(s3)) paste(s3[, 1], s3[, 2], sep = ".") else character()
  out <- lapply(ex, function(e) list(name = e, fun = get(e, envir = ns), class = NULL,
                                      generic = NULL))
  for (k in seq_along(methods)) {
    out[[length(out) + 1L]] <- list(name = methods[k], fun = get(s3[k, 3], envir = ns),
                                    class = s3[k, 2], generic = s3[k, 1])
  }
  names(out) <- vapply(out, `[[`, "", "name")
  out[!duplicated(names(out))]
}

# How a method is called: through its generic, so dispatch is exercised.
callable_function <- function(entry) {
  if (is.null(entry$generic)) return(entry$fun)
  g <- entry$generic
  if (g == "plot") return(function(...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(...)
  })
  # autoplot() is ggplot2's generic, registered when ggplot2 loads: the plot
  # is built as well, which runs every layer's computation
  if (g == "autoplot") return(function(...) {
    if (!requireNamespace("ggplot2", quietly = TRUE)) return(entry$fun(...))
    ggplot2::ggplot_build(ggplot2::autoplot(...))
  })
  get(g, mode = "function")
}

make_api_call <- function(entry) {
  ctx <- new_context()
  args <- if (!is.null(function_overrides[[entry$name]])) function_overrides[[entry$name]](ctx)
          else draw_args(entry$fun, ctx, entry$class, entry$generic)
  if (!is.null(entry$class)) {
    first <- names(formals(entry$fun))[1]
    if (is.null(args[[first]]) || !inherits(args[[first]], entry$class)) {
      args[[first]] <- object_makers[[entry$class]](ctx)
    }
    args <- c(args[first], args[names(args) != first])
  }
  list(name = entry$name, args = args)
}
