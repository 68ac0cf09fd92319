# The main analysis of the example trial: counts per level, win statistics by
# arm, a Bradley-Terry-Davidson fit with sandwich standard errors and its
# calibration plot.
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

# Net benefit, win ratio and win odds of treatment against control.
ws <- win_statistics(h, korvat_trial, group = "arm")
print(ws)

# The pair outcomes explained by covariates.
fit <- btd(~ arm + age + sex, data = korvat_trial, hierarchy = h)
print(summary(fit))
print(confint(fit))

# Calibration: observed against expected outcome proportions.
cal <- calibration(fit, nbins = 10)
print(cal)
png_file <- file.path(getwd(), "korvat-calibration.png")
grDevices::png(png_file, width = 700, height = 700, res = 110)
plot(cal)
invisible(grDevices::dev.off())
cat("Calibration plot written to", png_file, "\n")
