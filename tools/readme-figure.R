# The figure of the home page (README.md and the site's index):
# man/figures/README-levels.png, the win statistics of the example trial
# level by level. Rscript tools/readme-figure.R, with korvat installed.
suppressPackageStartupMessages(library(korvat))
h <- gpc_hierarchy(
  gpc_tte("death_time", "death", threshold = 30, label = "death"),
  gpc_tte("event_time", "event", label = "hospitalisation"),
  gpc_numeric("qol_change", threshold = 5, label = "quality of life")
)
ws <- win_statistics(h, korvat_trial, group = "arm")
dir.create(file.path("man", "figures"), showWarnings = FALSE, recursive = TRUE)
grDevices::png(file.path("man", "figures", "README-levels.png"), width = 900, height = 500, res = 110)
plot(ws)
invisible(grDevices::dev.off())
