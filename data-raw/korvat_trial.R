# Generates data/korvat_trial.rda: a simulated two-arm trial of 1,000
# subjects. Run from the package root: Rscript data-raw/korvat_trial.R
set.seed(20261215)
n <- 1000L
arm <- factor(rep(c("control", "treatment"), length.out = n), levels = c("control", "treatment"))
age <- round(rnorm(n, 64, 9))
sex <- factor(sample(c("female", "male"), n, replace = TRUE, prob = c(0.45, 0.55)))
trt <- as.numeric(arm == "treatment")
lp <- 0.03 * (age - 64) + 0.2 * (sex == "male")

# Death: exponential hazards, administrative censoring after 1 to 3 years.
admin <- runif(n, 365, 1095)
death_latent <- rexp(n, rate = exp(-7.2 - 0.3 * trt + lp))
death_time <- round(pmin(death_latent, admin))
death <- as.integer(death_latent <= admin)

# A non-fatal event (hospitalisation), censored by death, by the end of
# follow-up and by its own loss to follow-up.
dropout <- rexp(n, rate = 1 / 1500)
event_latent <- rexp(n, rate = exp(-6.4 - 0.35 * trt + lp))
event_cens <- pmin(death_latent, admin, dropout)
event_time <- round(pmin(event_latent, event_cens))
event <- as.integer(event_latent <= event_cens)

# Change in a quality-of-life score at one year; missing for about 12%.
qol_change <- round(rnorm(n, 2 + 3 * trt - 0.1 * (age - 64), 10), 1)
qol_change[runif(n) < 0.12] <- NA

korvat_trial <- data.frame(id = seq_len(n), arm, age, sex, death_time, death, event_time, event,
                           qol_change)
save(korvat_trial, file = "data/korvat_trial.rda", compress = "xz")
