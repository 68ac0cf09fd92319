# Closed-form power (gpc_power(method = "formula")) against the simulated
# power on three designs: a continuous outcome without ties (net benefit),
# death within a year with the survivors tied (win ratio), and death then a
# score with a threshold, 2:1 allocation (win odds). The pair probabilities
# are the designs' exact ones (a large simulated trial is not precise enough:
# the win ratio moves by 0.05 with the sampling error of 10^4 subjects per
# group); the simulated power comes from n_sim trials, with its Monte Carlo
# standard error. "from_pilot" plans from one pilot trial of 4n per group, to
# show how much a pilot's own error moves the plan.
#   Rscript bench/power-formula.R [n_sim]
library(korvat)
args <- commandArgs(TRUE)
n_sim <- if (length(args)) as.integer(args[1]) else 1000L
# P(Tc < Tt < 1) for exponential times with rates lt and lc
both_die_t_later <- function(lt, lc) (1 - exp(-lt)) - lt / (lt + lc) * (1 - exp(-(lt + lc)))
exact_p <- function(nm) {
  switch(nm,
    continuous = c(win = pnorm(0.4 / sqrt(2)), loss = 1 - pnorm(0.4 / sqrt(2))),
    death = {
      s0 <- exp(-0.5); s1 <- exp(-0.33)
      c(win = s1 * (1 - s0) + both_die_t_later(0.33, 0.5),
        loss = s0 * (1 - s1) + both_die_t_later(0.5, 0.33))
    },
    composite = {
      s0 <- exp(-0.35); s1 <- exp(-0.25)
      w <- 1 - pnorm((0.5 - 0.3) / sqrt(2)); l <- pnorm((-0.5 - 0.3) / sqrt(2))
      c(win = s1 * (1 - s0) + both_die_t_later(0.25, 0.35) + s0 * s1 * w,
        loss = s0 * (1 - s1) + both_die_t_later(0.35, 0.25) + s0 * s1 * l)
    })
}
designs <- list(
  continuous = list(
    h = gpc_hierarchy(gpc_numeric("y")), statistic = "net benefit", ratio = 1, n = 60,
    gen = function(n, ratio = 1) data.frame(arm = rep(c("c", "t"), c(n, ratio * n)),
                                            y = rnorm(n + ratio * n, rep(c(0, 0.4), c(n, ratio * n))))),
  death = list(
    h = gpc_hierarchy(gpc_tte("time", "dead")), statistic = "win ratio", ratio = 1, n = 150,
    gen = function(n, ratio = 1) {
      m <- n + ratio * n
      t <- rexp(m, rep(c(0.5, 0.33), c(n, ratio * n)))
      data.frame(arm = rep(c("c", "t"), c(n, ratio * n)), time = pmin(t, 1), dead = as.integer(t < 1))
    }),
  composite = list(
    h = gpc_hierarchy(gpc_tte("time", "dead"), gpc_numeric("score", threshold = 0.5)),
    statistic = "win odds", ratio = 2, n = 80,
    gen = function(n, ratio = 1) {
      m <- n + ratio * n
      arm <- rep(c("c", "t"), c(n, ratio * n))
      t <- rexp(m, ifelse(arm == "t", 0.25, 0.35))
      data.frame(arm = arm, time = pmin(t, 1), dead = as.integer(t < 1),
                 score = rnorm(m, ifelse(arm == "t", 0.3, 0)))
    }))
set.seed(1)
rows <- lapply(names(designs), function(nm) {
  d <- designs[[nm]]
  p <- exact_p(nm)
  p <- c(wins = p[["win"]], losses = p[["loss"]], ties = 1 - sum(p))
  t0 <- proc.time()
  f <- gpc_power(n = d$n, method = "formula", p_win = p[["wins"]], p_loss = p[["losses"]],
                 statistic = d$statistic, ratio = d$ratio)
  tf <- (proc.time() - t0)[["elapsed"]]
  # the same from a pilot of the design's size: the pilot's own variance
  pilot <- win_statistics(d$h, d$gen(d$n * 4, d$ratio), group = "arm", ref = "c", threads = 2)
  fp <- gpc_power(n = d$n, method = "formula", pilot = pilot, statistic = d$statistic,
                  ratio = d$ratio)
  t0 <- proc.time()
  s <- gpc_power(d$h, function(n) d$gen(n, d$ratio), n = d$n, group = "arm", ref = "c",
                 n_sim = n_sim, statistic = d$statistic, seed = 7, progress = FALSE, threads = 2)
  ts <- proc.time() - t0
  data.frame(design = nm, statistic = d$statistic, ratio = d$ratio, n_ref = d$n,
             p_win = round(p[["wins"]], 3), p_tie = round(p[["ties"]], 3),
             formula = round(f$power$power, 3), from_pilot = round(fp$power$power, 3),
             simulated = s$power$power,
             mc_se = round(s$power$mc_se, 3),
             z = round((f$power$power - s$power$power) / s$power$mc_se, 2),
             formula_s = round(tf, 3), sim_wall_s = round(ts[["elapsed"]], 1),
             sim_cpu_s = round(ts[["user.self"]] + ts[["sys.self"]], 1))
})
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
cat(sprintf("\nn_sim = %d; load average %s; %s\n", n_sim,
            paste(readLines("/proc/loadavg"), collapse = ""),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
