// The working copies and checks of a fit over all pairs (all_pairs_model.h).
#include "all_pairs_model.h"

#include "../errors/fail.h"
#include "../errors/checks.h"

namespace korvat {

AllPairsDesign prepare_all_pairs_design(const Eigen::Map<Eigen::MatrixXd>& X, int64_t coef_len,
                                        const char* coef_name, bool use_delta) {
  if (X.rows() < 2) fail("need at least 2 subjects");
  check_model_shape(X.rows(), X.cols(), use_delta);
  check_coef_length(coef_len, X.cols(), coef_name);
  AllPairsDesign d;
  // Assigning the map copies the caller's matrix, so the centring below changes only this copy.
  d.Xc = X;
  center_columns(d.Xc);
  // Taken after centring, so both layouts hold the same values: the objective gets its linear
  // predictor from Xc and passes Xr to the pair loop.
  d.Xr = row_major_copy(d.Xc);
  return d;
}

void check_data_rows(int data_rows, Eigen::Index n) {
  if (data_rows != n)
    fail("data must have one row per row of X (%d), not %d", static_cast<int>(n), data_rows);
}

void check_codes_length(int64_t len, Eigen::Index n) {
  // Held in 64 bits because pairs outgrow an int long before subjects do: 70000 rows give 70000 *
  // 69999 / 2 = 2449965000 pairs, above 2^31 - 1.
  const int64_t N = pair_count(n);
  if (static_cast<int64_t>(len) != N)
    fail("codes must hold n(n-1)/2 = %.0f bytes for the %d rows of X, not %.0f",
         static_cast<double>(N), static_cast<int>(n), static_cast<double>(len));
}

}  // namespace korvat
