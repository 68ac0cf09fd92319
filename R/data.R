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

#' A simulated heart-failure trial with recurrent hospitalisations
#'
#' Eight hundred patients randomised to placebo or an active drug and followed
#' for one to three years (staggered entry, some withdrawals), with death,
#' recurrent hospitalisations for heart failure up to the end of each
#' patient's follow-up, and the change in the KCCQ quality-of-life score at
#' eight months. A shared frailty makes sicker patients both die sooner and be
#' admitted more often; the drug lowers both rates and improves the score.
#' Simulated by `data-raw/korvat_hf.R` with a fixed seed.
#'
#' `korvat_hf` has one row per patient, with the hospitalisation times in the
#' list column `hosp_times` as [gpc_recurrent()] reads them;
#' `korvat_hf_events` holds the same hospitalisations in long form, one row per
#' admission, as trial databases usually deliver them ([event_times()] turns
#' it into the list column).
#'
#' @format `korvat_hf`: a data frame with 800 rows and 10 columns:
#' \describe{
#'   \item{id}{Patient number.}
#'   \item{arm}{Factor: `placebo` or `active`.}
#'   \item{age}{Age in years at randomisation.}
#'   \item{ef}{Left-ventricular ejection fraction at baseline, per cent.}
#'   \item{followup}{Days of follow-up: to death, withdrawal or the end of the
#'     trial.}
#'   \item{death_time}{Days to death or censoring (equal to `followup`).}
#'   \item{death}{1 = died at `death_time`, 0 = censored.}
#'   \item{n_hosp}{Number of hospitalisations during follow-up.}
#'   \item{kccq_change}{Change in the KCCQ score at eight months (higher is
#'     better); `NA` for patients who died or left before then and for about
#'     one in ten others.}
#'   \item{hosp_times}{List column: each patient's hospitalisation days,
#'     ascending (empty when none); two admissions may fall on the same day.}
#' }
#'
#' `korvat_hf_events`: a data frame with one row per hospitalisation and
#' columns `id` (patient number) and `time` (day of admission).
#' @examples
#' h <- gpc_hierarchy(
#'   gpc_tte("death_time", "death", label = "death"),
#'   gpc_recurrent("hosp_times", "followup", label = "hospitalisations"),
#'   gpc_numeric("kccq_change", threshold = 5, label = "quality of life")
#' )
#' win_statistics(h, korvat_hf, group = "arm")
#'
#' # the list column from the long form
#' identical(event_times(korvat_hf_events, korvat_hf$id), korvat_hf$hosp_times)
"korvat_hf"

#' @rdname korvat_hf
"korvat_hf_events"
