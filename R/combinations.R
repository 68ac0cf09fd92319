# The combinations of features of the analysis functions, and the one place
# that refuses those korvat cannot compute. A refused combination stops with
# a classed error naming it rather than giving a plausible wrong number; the
# table is what the package help shows and what the combination test walks.

# Combinations refused, in the order they are checked, each as list(fun,
# class, when = function(features), message). The features of a call:
# scoring ("gehan" or "km"), strata, pairs (an explicit list), cluster, groups
# (their number), inference, engine ("totals" or "reference") and path (as
# resolved: "compact", "stream" or "pairs").
refused_combinations <- list(
  # the workers scan block ranges of all pairs of one cohort
  list(fun = "btd", class = "korvat_error_cluster",
       when = function(x) x$cluster && (x$engine != "totals" || x$pairs || x$path == "pairs" ||
                                          x$strata),
       message = paste0("`cluster` fits all pairs with the totals engine and no `strata`: use ",
                        "engine = \"totals\" without `pairs` and `strata`, or drop `cluster`")),
  # fractional outcomes need the totals engine's per-subject totals and a
  # covariance pass that scores each pair again
  list(fun = "btd", class = "korvat_error_km",
       when = function(x) x$scoring == "km" && (x$path == "pairs" || x$engine != "totals"),
       message = paste0("Kaplan-Meier scoring is fitted by the totals engine on all pairs: use ",
                        "engine = \"totals\" without `pairs`")),
  list(fun = "btd", class = "korvat_error_km",
       when = function(x) x$scoring == "km" && x$path == "compact",
       message = paste0("`path = \"compact\"` stores whole outcomes only; Kaplan-Meier scoring ",
                        "gives fractional ones: use path = \"stream\"")),
  # cluster-robust sandwiches add the subjects' score sums, which only the
  # totals engine's covariance pass returns
  list(fun = "btd", class = "korvat_error_argument",
       when = function(x) x$cluster_id && (x$engine != "totals" || x$path == "pairs"),
       message = paste0("`cluster_id` needs the sums of each subject's pair scores, which the ",
                        "totals engine on all pairs keeps: use engine = \"totals\" without `pairs`")),
  list(fun = "btd", class = "korvat_error_strata",
       when = function(x) x$strata && (x$engine != "totals" || x$path == "pairs"),
       message = paste0("`strata` needs the totals engine on all pairs: use engine = \"totals\" ",
                        "without `pairs`")),
  # matched sets are the units: a set is compared within itself, so strata
  # would cut it; resampling and relabelling must keep the sets whole
  list(fun = "win_statistics", class = "korvat_error_argument",
       when = function(x) x$match && (x$strata || x$cluster_id),
       message = paste0("`match` compares each matched set within itself: drop `strata` and ",
                        "`cluster_id` (the sets are the units of the standard errors)")),
  list(fun = "win_statistics", class = "korvat_error_argument",
       when = function(x) (x$match || x$cluster_id) && (x$inference != "normal" ||
                                                          x$adjust == "max-z"),
       message = paste0("`match` and `cluster_id` give standard errors with the sets or clusters ",
                        "as units, for inference = \"normal\" (adjust = \"holm\" or ",
                        "\"bonferroni\" for several comparisons); permutation, bootstrap and ",
                        "max-z resample or correlate subjects")),
  list(fun = "win_statistics", class = "korvat_error_km",
       when = function(x) x$match && x$scoring == "km",
       message = paste0("`match`: Kaplan-Meier curves within a matched set of a few subjects are ",
                        "no estimate; use scoring = \"gehan\", or `cluster_id` with the sets as ",
                        "clusters")),
  # the corrections weight Gehan's pairs with censoring curves estimated from
  # the groups as observed: relabelled or matched subjects would need other
  # weights, and Kaplan-Meier scores already use the follow-up past censoring
  list(fun = c("win_statistics", "gpc_sensitivity", "gpc_power"), class = "korvat_error_km",
       when = function(x) x$correction != "none" && x$scoring == "km",
       message = paste0("`correction` weights pairs scored by Gehan's rule; Kaplan-Meier ",
                        "scoring already uses the follow-up beyond censoring: use scoring = ",
                        "\"gehan\" or correction = \"none\"")),
  list(fun = c("win_statistics", "gpc_power"), class = "korvat_error_argument",
       when = function(x) x$correction != "none" && (x$inference != "normal" || x$match),
       message = paste0("`correction` comes with inference = \"normal\" and without `match`: its ",
                        "standard errors carry the estimated weights; the permutation and the ",
                        "bootstrap do not re-estimate them")))

# The features of a call, with the defaults of a call that sets none.
combination_features <- function(scoring = "gehan", strata = FALSE, pairs = FALSE,
                                 cluster = FALSE, groups = 2L, inference = "normal",
                                 engine = "totals", path = "stream", match = FALSE,
                                 cluster_id = FALSE, adjust = "none", correction = "none")
  list(scoring = scoring, strata = strata, pairs = pairs, cluster = cluster, groups = groups,
       inference = inference, engine = engine, path = path, match = match,
       cluster_id = cluster_id, adjust = adjust, correction = correction)

# The first refused combination a call of `fun` with these features meets, or NULL.
refused_combination <- function(fun, x) {
  for (u in refused_combinations) if (fun %in% u$fun && u$when(x)) return(u)
  NULL
}

# Stops if the call's features form a refused combination.
refuse_combination <- function(fun, ...) {
  u <- refused_combination(fun, combination_features(...))
  if (!is.null(u)) abort(u$message, class = u$class)
  invisible()
}

# Every cell of the table: analysis or reporting function x hierarchy (`rules`: a time to
# event then a number, "tte"; with recurrent events over the pair's shared
# follow-up between them, "recurrent"; or with a time to event over that
# window, "shared") x scoring of the first time to event x strata x pairs
# (all, or explicit where the function takes them) x where it runs (in
# process, or where the function takes a `cluster`, on a parallel cluster
# and on the workers of a future plan) x groups (two,
# three: the grouping of win statistics, the group factor among a model's
# covariates) x inference (where the function offers a choice) x option (an
# argument away from its default, with "none" for the defaults). The options
# are crossed with the hierarchies, scorings and strata they bear on, in
# process and over all pairs. `refusal` is the class of the error a refused
# cell stops with, NA for a cell that is computed. The reporting functions
# (pair_scores(), gpc_sensitivity(), gpc_power(), btd_contrast() of a btd()
# fit, influence() of win statistics) take the dimensions they have: no
# strata for pair_scores(), no cluster for it nor for gpc_sensitivity().
combination_table <- function() {
  both <- c("none", "some")
  anywhere <- c("process", "cluster", "future")
  dims <- list(
    gpc_counts = list(pairs = "all", where = anywhere, inference = "normal"),
    win_statistics = list(pairs = "all", where = anywhere,
                          inference = c("normal", "permutation", "bootstrap")),
    btd = list(pairs = c("all", "explicit"), where = anywhere, inference = "normal"),
    calibration = list(pairs = c("all", "explicit"), where = "process", inference = "normal"),
    pair_scores = list(pairs = c("all", "explicit"), where = "process", inference = "normal",
                       strata = "none"),
    gpc_sensitivity = list(pairs = "all", where = "process", inference = "normal"),
    gpc_power = list(pairs = "all", where = anywhere, inference = "normal"),
    btd_contrast = list(pairs = c("all", "explicit"), where = anywhere,
                        inference = "normal"),
    influence = list(pairs = "all", where = anywhere, inference = "normal"))
  rules <- c("tte", "recurrent", "shared")
  scoring <- c("gehan", "km")
  cells <- do.call(rbind, lapply(names(dims), function(fun) {
    d <- dims[[fun]]
    expand.grid(fun = fun, rules = rules, scoring = scoring, strata = d$strata %||% both,
                pairs = d$pairs, where = d$where, groups = c("two", "three"),
                inference = d$inference, option = "none", stringsAsFactors = FALSE)
  }))
  # each option with the dimensions it acts on: `inclusive = TRUE` on every
  # rule that takes it; km_se with Kaplan-Meier scoring; stratum weights with
  # strata; a multiplicity adjustment over the comparisons of three groups
  # (it acts on the statistics whatever rules gave them); the totals engine's
  # evaluation; the censoring corrections of the first rule, whatever rules
  # follow it
  opt <- function(fun, option, scoring = c("gehan", "km"), strata = c("none", "some"),
                  groups = "two", rules = c("tte", "recurrent", "shared"))
    expand.grid(fun = fun, rules = rules, scoring = scoring, strata = strata, pairs = "all",
                where = "process", groups = groups, inference = "normal", option = option,
                stringsAsFactors = FALSE)
  efron <- function(fun, where = "process", inference = "normal", strata = c("none", "some"))
    expand.grid(fun = fun, rules = "tte", scoring = "km", strata = strata, pairs = "all",
                where = where, groups = "two", inference = inference, option = "km_efron",
                stringsAsFactors = FALSE)
  # a competing event on the first rule, scored from cumulative incidence curves
  competing <- function(fun, where = "process", inference = "normal", strata = c("none", "some"))
    expand.grid(fun = fun, rules = "tte", scoring = "km", strata = strata, pairs = "all",
                where = where, groups = "two", inference = inference, option = "km_competing",
                stringsAsFactors = FALSE)
  options <- rbind(
    do.call(rbind, lapply(names(dims), function(fun)
      opt(fun, "inclusive", strata = dims[[fun]]$strata %||% both))),
    opt("win_statistics", "km_se fixed", scoring = "km"),
    opt("win_statistics", c("weights pairs", "weights equal", "weights subjects"),
        strata = "some"),
    # clusters and matched sets: the fixture's families of one subject per group
    opt("win_statistics", "cluster_id family"),
    opt("win_statistics", "match family", strata = "none"),
    opt("btd", "cluster_id family"),
    opt("gpc_sensitivity", c("weights pairs", "weights equal"), strata = "some"),
    opt("win_statistics", c("adjust max-z", "adjust holm", "adjust bonferroni"),
        groups = "three", rules = "tte"),
    opt("btd", c("evaluation exact", "evaluation expansion")),
    # Kaplan-Meier scoring with Efron's tail (scoring = "km_efron"), through
    # each analysis that scores by the curves, on a cluster and resampled too
    efron("gpc_counts"), efron("btd"), efron("pair_scores", strata = "none"), efron("influence"),
    efron("win_statistics", where = anywhere,
          inference = c("normal", "permutation", "bootstrap")),
    # competing events scored from cumulative incidence curves (status 0, 1, 2
    # with scoring = "km"), through the same analyses
    competing("gpc_counts"), competing("btd"), competing("pair_scores", strata = "none"),
    competing("influence"),
    competing("win_statistics", where = anywhere,
              inference = c("normal", "permutation", "bootstrap")),
    opt("win_statistics", c("correction ipcw", "correction uninformative"),
        groups = c("two", "three")),
    # inverse probability weights from a Cox model of the censoring times
    opt("win_statistics", "correction ipcw censoring", groups = c("two", "three")),
    opt("gpc_sensitivity", c("correction ipcw", "correction uninformative",
                             "correction ipcw censoring")),
    opt("gpc_power", c("correction ipcw", "correction uninformative",
                       "correction ipcw censoring")))
  cells <- rbind(cells, options)
  rownames(cells) <- NULL
  cells$refusal <- vapply(seq_len(nrow(cells)), function(k) cell_refusal(cells[k, ]), "")
  cells$refusal[cells$refusal == ""] <- NA_character_
  cells
}

# The error class a cell stops with ("" when it is computed), in the order
# the functions check: the rules first, then the group argument, then the
# combinations refused above.
cell_refusal <- function(cell) {
  # "at least" has no Kaplan-Meier probabilities: the rule itself refuses
  if (cell$option == "inclusive" && cell$scoring == "km") return("korvat_error_km")
  # a grouping of two levels only: the group argument itself refuses
  if (cell$fun %in% c("gpc_counts", "gpc_sensitivity") && cell$groups == "three")
    return("korvat_error_group")
  # a simulated trial of three groups: the check of what `generate` returns
  if (cell$fun == "gpc_power" && cell$groups == "three") return("korvat_error_generate")
  # a calibration and a contrast inherit the pairs, strata and scoring of their fit
  fun <- if (cell$fun %in% c("calibration", "btd_contrast")) "btd" else cell$fun
  u <- refused_combination(fun, combination_features(
    scoring = cell$scoring, strata = cell$strata == "some", pairs = cell$pairs == "explicit",
    cluster = cell$where != "process", groups = if (cell$groups == "two") 2L else 3L,
    inference = cell$inference, path = if (cell$pairs == "explicit") "pairs" else "stream",
    match = startsWith(cell$option, "match "), cluster_id = startsWith(cell$option, "cluster_id "),
    correction = if (startsWith(cell$option, "correction "))
                   sub(" .*", "", sub("correction ", "", cell$option)) else "none"))
  if (is.null(u)) "" else u$class
}
