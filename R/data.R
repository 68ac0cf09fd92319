#' A simulated two-arm trial
#'
#' One thousand subjects randomised to control or treatment, followed for one
#' to three years, with death, a non-fatal event censored by death and its
#' own loss to follow-up, and a change in a quality-of-life score. Simulated by
#' `data-raw/korvat_trial.R` with a fixed seed; treatment lowers both hazards
#' and improves quality of life.
#'
#' @format A data frame with 1,000 rows and 9 columns:
#' \describe{
#'   \item{id}{Subject number.}
#'   \item{arm}{Factor: `control` or `treatment`.}
#'   \item{age}{Age in years at randomisation.}
#'   \item{sex}{Factor: `female` or `male`.}
#'   \item{death_time}{Days to death or censoring.}
#'   \item{death}{1 = died at `death_time`, 0 = censored.}
#'   \item{event_time}{Days to the first non-fatal event or censoring.}
#'   \item{event}{1 = event at `event_time`, 0 = censored.}
#'   \item{qol_change}{Change in a quality-of-life score at one year (higher
#'     is better); `NA` when not measured.}
#' }
#' @examples
#' head(korvat_trial)
#' table(korvat_trial$arm, korvat_trial$death)
"korvat_trial"
