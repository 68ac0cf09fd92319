# The main analysis of the example trial: counts per level, win statistics by
# arm level by level, a stratified analysis with a permutation p value, a
# Bradley-Terry-Davidson fit with sandwich standard errors, the model's win
# statistics for two covariate profiles, and the plots written to PNG files.
library(korvat)

# The hierarchy: death first (a difference of more than 30 days counts), then
# the non-fatal event, then the quality-of-life change (more than 5 points).
h <- gpc_hierarchy(
  gpc_tte("death_time", "death", threshold = 30, label = "death"),
  gpc_tte("event_time", "event", label = "hospitalisation"),
  gpc_numeric("qol_change", threshold = 5, label = "quality of life")
)
print(h)

# Which level decides the pairs, and how the arms compare level by level.
counts <- gpc_counts(h, korvat_trial, group = "arm")
print(counts)

# Net benefit, win ratio and win odds of treatment against control, per level
# and cumulated over the levels.
ws <- win_statistics(h, korvat_trial, group = "arm")
print(ws)
print(head(as.data.frame(ws)))
# The same numbers the way R's model functions give them, and a table for a
# paper that knitr::kable() prints as it stands.
print(summary(ws))
print(confint(ws, statistic = "win ratio"))
print(format(ws, style = "paper"))

# Pairs compared only within age groups, combined with n1*n2/(n1+n2) weights,
# and a permutation test of no difference within strata.
trial <- korvat_trial
trial$age_group <- cut(trial$age, c(-Inf, 55, 65, Inf), labels = c("<=55", "56-65", ">65"))
set.seed(2024)
ws_strata <- win_statistics(h, trial, group = "arm", strata = "age_group",
                            inference = "permutation", n_perm = 2000)
print(ws_strata)
print(tidy(ws_strata))

# The pair outcomes explained by covariates; exp(coefficient) is the adjusted
# win ratio of a one-unit difference.
fit <- btd(~ arm + age + sex, data = korvat_trial, hierarchy = h)
print(summary(fit))
print(tidy(fit, exponentiate = TRUE))

# The model's win statistics for a treated against a control patient of the
# same age and sex.
profiles <- data.frame(arm = c("treatment", "control"), age = 60, sex = "female")
print(btd_contrast(fit, profiles[1, ], profiles[2, ]))

# Calibration: observed against expected outcome proportions.
cal <- calibration(fit, nbins = 10, bins = "quantile")
print(cal)

write_png <- function(name, width, height, draw) {
  file <- file.path(getwd(), name)
  grDevices::png(file, width = width, height = height, res = 110)
  draw()
  invisible(grDevices::dev.off())
  cat("Plot written to", file, "\n")
}
write_png("korvat-levels.png", 900, 500, function() plot(ws))
write_png("korvat-forest.png", 900, 450, function() plot(ws, type = "forest",
                                                        statistic = "win ratio"))
write_png("korvat-calibration.png", 1000, 500, function() plot(cal))

# The sample size a protocol quotes for the win ratio seen here, from the
# closed form with the pair probabilities of this trial.
print(gpc_sample_size(method = "formula", pilot = ws, statistic = "win ratio"))

# The maraca plot, the Kaplan-Meier curves the scoring sees, and the win ratio
# by sex with its interaction test (ggplot2).
if (requireNamespace("ggplot2", quietly = TRUE)) {
  write_gg <- function(name, plot, width, height) {
    file <- file.path(getwd(), name)
    ggplot2::ggsave(file, plot, width = width, height = height, dpi = 110, bg = "white")
    cat("Plot written to", file, "\n")
  }
  write_gg("korvat-maraca.png", ggplot2::autoplot(ws, type = "maraca"), 7.5, 5)
  write_gg("korvat-km.png", ggplot2::autoplot(ws, type = "km"), 7.5, 4)
  sg <- win_statistics_subgroups(h, korvat_trial, group = "arm", subgroup = "sex")
  print(sg)
  write_gg("korvat-subgroups.png", ggplot2::autoplot(sg, statistic = "win ratio"), 7, 3)
}
