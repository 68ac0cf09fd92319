// The model evaluation that needs only the linear predictors.
//
// With per-subject totals w (wins minus losses) and the number of tied pairs
// T, the log-likelihood over the pairs is
//   1/2 sum_a eta_a w_a + T log(delta) - sum_{pairs} L(f_ab),
// L(f) = log(e^f + e^-f + delta), f = (eta_a - eta_b) / 2, and neither the
// rest of the gradient nor the information involves the outcomes. The pair
// sums run over pairs of groups of identical covariate rows, each weighted by
// m_g m_h; pairs inside a group (f = 0) are a constant added in the merge.
//
// A row block reduces to one record of parameter-space sums:
//   [0] the pair part of the log-likelihood, [1, q] the pair part of the
//   gradient, [1 + q, 1 + q + q^2) the information (column-major).
// Records are merged in block order, so results are the same bits for any
// number of threads and wherever the records were computed.
#ifndef KORVAT_ETA_EVALUATION_H
#define KORVAT_ETA_EVALUATION_H

#include "../third_party/eigen.h"

#include <vector>

#include "totals_design.h"

namespace korvat {

inline int totals_record_width(int q) { return 1 + q + q * q; }

// Per-evaluation quantities shared read-only by every block.
struct EtaPoint {
  Eigen::VectorXd eta;   // K linear predictors
  std::vector<double> u, iu;  // exp(eta / 2) and its reciprocal
  double eta_min, eta_max;
  double log_delta, delta;
  bool use_delta;
  EtaPoint(const TotalsDesign& d, const Eigen::VectorXd& beta, double log_delta, bool use_delta);
};

// Fills records [block_from, block_to) of the row blocks of the K groups
// (row-major, one record per block, width totals_record_width(q)).
void eta_block_records(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int blocks,
                       int block_from, int block_to, int threads, double* records);

// Adds the records of every block into `sum` (width totals_record_width(q))
// in block order, holding a record per thread at a time.
void eta_summed_records(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int blocks,
                        int threads, double* sum);

// Number of row blocks of the K groups for `blocks`.
int eta_block_count(const TotalsDesign& d, int blocks);

// Adds the records (row r at records[r * width]) in block order, then the
// outcome terms and the within-group constants.
void merge_eta_records(const double* records, int n_records, const TotalsDesign& d,
                       const Eigen::VectorXd& beta, double log_delta, bool use_delta,
                       bool need_info, const std::vector<double>& wk, double T, double& loglik,
                       Eigen::VectorXd& grad, Eigen::MatrixXd& info);

}  // namespace korvat

#endif
