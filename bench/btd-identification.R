# Cost of deciding which btd() coefficients the pairs identify: the design
# centred within strata, or within the sets of subjects an explicit pair list
# links (its connected components), then a pivoting QR. Printed beside the
# fit that follows it, with processor time, the load average and the processor.
#   Rscript bench/btd-identification.R
suppressMessages(library(korvat))
cpu <- function(expr) {
  t <- system.time(expr)
  sprintf("wall %6.2f s  cpu %6.2f s", t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
}
cat("processor:", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
    "\nload average:", readLines("/proc/loadavg"), "\n\n")
set.seed(1)
for (m in c(1e6, 1e7)) {
  n <- m / 50
  i <- sample.int(n, m, TRUE); j <- sample.int(n, m, TRUE)
  ok <- i != j
  X <- cbind(x = rnorm(n), z = rbinom(n, 1, 0.5), site = rep(1:10, length.out = n))
  cat(sprintf("explicit pairs, %.0e pairs of %.0e subjects: identification %s\n", m, n,
              cpu(korvat:::design_aliasing(X, pairs = list(i = i[ok], j = j[ok])))))
}
n <- 1e6
X <- cbind(x = rnorm(n), z = rbinom(n, 1, 0.5), site = rep(1:1000, length.out = n))
cat(sprintf("strata, %.0e subjects in 1,000 strata: identification %s\n", n,
            cpu(korvat:::design_aliasing(X, strata = X[, "site"]))))
# beside a fit: 1e6 explicit pairs of 20,000 subjects
n <- 2e4
d <- data.frame(x = rnorm(n), z = rbinom(n, 1, 0.5))
d$y <- round(d$x + rnorm(n), 1)
pr <- cbind(sample.int(n, 1e6, TRUE), sample.int(n, 1e6, TRUE))
pr <- pr[pr[, 1] != pr[, 2], ]
cat(sprintf("btd(~ x + z, pairs = 1e6 pairs): identification %s, whole fit %s\n",
            cpu(korvat:::design_aliasing(as.matrix(d[c("x", "z")]),
                                         pairs = list(i = pr[, 1], j = pr[, 2]))),
            cpu(btd(~ x + z, d, gpc_numeric("y"), pairs = pr, threads = 2, quiet = TRUE))))
