# Generates data/korvat_hf.rda and data/korvat_hf_events.rda: a simulated
# heart-failure trial of 800 patients with death, recurrent hospitalisations
# over varying follow-up and a quality-of-life score.
# Run from the package root: Rscript data-raw/korvat_hf.R
set.seed(20261216)
n <- 800L
arm <- factor(rep(c("placebo", "active"), length.out = n), levels = c("placebo", "active"))
trt <- as.numeric(arm == "active")
age <- round(rnorm(n, 70, 9))
ef <- round(runif(n, 15, 40))  # ejection fraction, per cent
lp <- 0.025 * (age - 70) - 0.03 * (ef - 28)

# A shared frailty makes the sicker patients both die sooner and be admitted
# more often, as in real heart-failure cohorts.
frailty <- rgamma(n, shape = 2, rate = 2)

# Follow-up ends at death, at the administrative end (staggered entry: one to
# three years) or at withdrawal.
admin <- runif(n, 365, 1095)
withdrawal <- rexp(n, rate = 1 / 5000)
death_latent <- rexp(n, rate = frailty * exp(-8.0 - 0.25 * trt + lp))
end <- pmin(death_latent, admin, withdrawal)
followup <- round(end)
death <- as.integer(death_latent <= pmin(admin, withdrawal))

# Hospitalisations for heart failure: a Poisson process with the patient's
# rate, stopped at the end of follow-up; times in whole days, so two
# admissions may share a day.
hosp_rate <- frailty * exp(-6.7 - 0.3 * trt + lp)
hosp_times <- lapply(seq_len(n), function(i) {
  t <- cumsum(rexp(30, hosp_rate[i]))
  round(t[t <= end[i]])
})
n_hosp <- lengths(hosp_times)

# Change in the KCCQ score (0-100, higher is better) at eight months; missing
# for patients who died or left before then, and for about one in ten others.
kccq_change <- round(rnorm(n, 2 + 4 * trt - 2 * n_hosp, 12))
kccq_change[followup < 240 | runif(n) < 0.1] <- NA

korvat_hf <- data.frame(id = seq_len(n), arm, age, ef, followup, death_time = followup, death,
                        n_hosp, kccq_change)
korvat_hf$hosp_times <- hosp_times
korvat_hf_events <- data.frame(id = rep(seq_len(n), n_hosp),
                               time = unlist(hosp_times, use.names = FALSE))
save(korvat_hf, file = "data/korvat_hf.rda", compress = "xz")
save(korvat_hf_events, file = "data/korvat_hf_events.rda", compress = "xz")
