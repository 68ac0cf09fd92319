# The combinations of features of the analysis functions, and the one place
# that refuses those korvat cannot yet compute right. A refused combination
# stops with a `korvat_error_combination` naming it rather than giving a
# plausible wrong number; the table is what the package help shows and what
# the combination test walks.

# Combinations refused here, each as list(fun, label, when = function(features),
# why): the function, a test on the call's features and the reason given to
# the user. None is refused today beyond the classed refusals of the
# functions themselves (see the package help's table).
unsupported_combinations <- list()

# Stops if the call's features (scoring "gehan"/"km", strata, explicit pairs,
# cluster, number of groups, inference) form a refused combination.
refuse_combination <- function(fun, scoring = "gehan", strata = FALSE, pairs = FALSE,
                               cluster = FALSE, groups = 2L, inference = "normal") {
  x <- list(scoring = scoring, strata = strata, pairs = pairs, cluster = cluster,
            groups = groups, inference = inference)
  for (u in unsupported_combinations) {
    if (u$fun == fun && u$when(x))
      abort(class = "korvat_error_combination", sprintf(
        "%s() does not support %s yet: %s", fun, u$label, u$why))
  }
  invisible()
}

# Every cell of the table: analysis function x hierarchy (`rules`: a time to
# event then a number, "tte"; with recurrent events over the pair's shared
# follow-up between them, "recurrent"; or with a time to event over that
# window, "shared") x scoring of the first time to event x strata x pairs
# (all, or explicit where the function takes them) x where it runs (in
# process, or on a cluster where the function takes one) x groups (two,
# three: the grouping of win statistics, the group factor among a model's
# covariates) x inference (where the function offers a choice) x option (an
# argument away from its default, with "none" for the defaults). The options
# are crossed with the hierarchies, scorings and strata they bear on, in
# process and over all pairs. `refusal` is the class of the error a refused
# cell stops with, NA for a cell that is computed.
combination_table <- function() {
  dims <- list(
    gpc_counts = list(pairs = "all", where = c("process", "cluster"), inference = "normal"),
    win_statistics = list(pairs = "all", where = c("process", "cluster"),
                          inference = c("normal", "permutation", "bootstrap")),
    btd = list(pairs = c("all", "explicit"), where = c("process", "cluster"), inference = "normal"),
    calibration = list(pairs = c("all", "explicit"), where = "process", inference = "normal"))
  rules <- c("tte", "recurrent", "shared")
  scoring <- c("gehan", "km")
  strata <- c("none", "some")
  cells <- do.call(rbind, lapply(names(dims), function(fun) {
    d <- dims[[fun]]
    expand.grid(fun = fun, rules = rules, scoring = scoring, strata = strata, pairs = d$pairs,
                where = d$where, groups = c("two", "three"), inference = d$inference,
                option = "none", stringsAsFactors = FALSE)
  }))
  # each option with the dimensions it acts on: `inclusive = TRUE` on every
  # rule that takes it; km_se with Kaplan-Meier scoring; stratum weights with
  # strata; a multiplicity adjustment over the comparisons of three groups
  # (it acts on the statistics whatever rules gave them); the totals engine's
  # evaluation
  opt <- function(fun, option, scoring = c("gehan", "km"), strata = c("none", "some"),
                  groups = "two", rules = c("tte", "recurrent", "shared"))
    expand.grid(fun = fun, rules = rules, scoring = scoring, strata = strata, pairs = "all",
                where = "process", groups = groups, inference = "normal", option = option,
                stringsAsFactors = FALSE)
  options <- rbind(
    do.call(rbind, lapply(names(dims), function(fun) opt(fun, "inclusive"))),
    opt("win_statistics", "km_se fixed", scoring = "km"),
    opt("win_statistics", c("weights pairs", "weights equal"), strata = "some"),
    opt("win_statistics", c("adjust max-z", "adjust holm", "adjust bonferroni"),
        groups = "three", rules = "tte"),
    opt("btd", c("evaluation exact", "evaluation expansion")))
  cells <- rbind(cells, options)
  rownames(cells) <- NULL
  cells$refusal <- vapply(seq_len(nrow(cells)), function(k) cell_refusal(cells[k, ]), "")
  cells$refusal[cells$refusal == ""] <- NA_character_
  cells
}

# The error class a cell stops with ("" when it is computed), in the order
# the functions check: the rules first, then the cluster, then Kaplan-Meier
# scoring of a fit, then the combinations refused above.
cell_refusal <- function(cell) {
  # "at least" has no Kaplan-Meier probabilities: the rule itself refuses
  if (cell$option == "inclusive" && cell$scoring == "km") return("korvat_error_km")
  fit <- cell$fun %in% c("btd", "calibration")
  if (cell$where == "cluster" && fit && (cell$pairs == "explicit" || cell$strata == "some"))
    return("korvat_error_cluster")
  if (cell$fun == "gpc_counts" && cell$groups == "three") return("korvat_error_group")
  if (fit && cell$scoring == "km" && cell$pairs == "explicit") return("korvat_error_km")
  if (fit && cell$strata == "some" && cell$pairs == "explicit") return("korvat_error_strata")
  x <- list(scoring = cell$scoring, strata = cell$strata == "some",
            pairs = cell$pairs == "explicit", cluster = cell$where == "cluster",
            groups = if (cell$groups == "two") 2L else 3L, inference = cell$inference)
  for (u in unsupported_combinations)
    if (u$fun == cell$fun && u$when(x)) return("korvat_error_combination")
  ""
}
