#include "optimizer.h"

#include "../third_party/eigen.h"
#include "../errors/fail.h"  // missing_double(), the value R reads as NA

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvat {

namespace {

double scaled_grad_norm(const Eigen::VectorXd& g, double loglik) {
  return g.cwiseAbs().maxCoeff() / (std::fabs(loglik) + 1.0);
}

// What rounding leaves uncertain in a log-likelihood of this size. It is a
// sum of about |loglik| pair terms of order one, accumulated in long runs, so
// its rounding error grows faster than |loglik| itself: measured on all-pairs
// fits of 2,000 to 4,000 subjects, two evaluations at points a step of 1e-10
// apart differed by 200 to 800 times eps * |loglik|, beyond the rounding of
// a single number. Gains below this bound cannot be told from noise.
double loglik_resolution(double loglik) {
  const double a = std::fabs(loglik) + 1.0;
  return 4.0 * std::numeric_limits<double>::epsilon() * a * std::sqrt(a);
}

bool all_finite(const Eigen::VectorXd& v) {
  for (Eigen::Index k = 0; k < v.size(); ++k)
    if (!std::isfinite(v(k))) return false;
  return true;
}

// g' H^-1 g / 2, the gain of the undamped Newton step on the quadratic model;
// NaN when H cannot be factorised or is not positive definite.
double undamped_gain(const Eigen::MatrixXd& H, const Eigen::VectorXd& g) {
  Eigen::LDLT<Eigen::MatrixXd> ldlt(H);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return missing_double();
  const Eigen::VectorXd d = ldlt.vectorD();
  for (Eigen::Index k = 0; k < d.size(); ++k)
    if (!(d(k) > 0.0)) return missing_double();
  const Eigen::VectorXd s = ldlt.solve(g);
  if (!all_finite(s)) return missing_double();
  return 0.5 * g.dot(s);
}

}  // namespace

OptimResult optimize_btd(const Objective& objective, const Eigen::MatrixXd& X, bool use_delta,
                         const Eigen::VectorXd& beta_start, double log_delta_start, int max_iter,
                         double tol, double lambda_start, std::ostream* trace) {
  const Eigen::Index p = X.cols();
  const Eigen::Index q = p + (use_delta ? 1 : 0);
  OptimResult r;
  r.beta = beta_start;
  r.log_delta = use_delta ? log_delta_start : 0.0;
  double lambda = lambda_start;
  bool converged = false, stalled = false;
  double grad_norm = missing_double();

  Eigen::VectorXd g;
  Eigen::MatrixXd H;
  double loglik = 0.0;
  objective(r.beta, r.log_delta, true, loglik, g, H);
  int n_full_evals = 1;
  int n_iter = 1;

  if (max_iter <= 0) {
    n_iter = max_iter;
  } else {
    Eigen::VectorXd g_c;
    Eigen::MatrixXd H_c;
    for (;;) {
      grad_norm = scaled_grad_norm(g, loglik);
      if (trace && (n_iter <= 3 || n_iter % 10 == 0))
        *trace << "  iter " << n_iter << ": loglik = " << loglik << "  |g| = " << grad_norm
               << "  lambda = " << lambda << "\n";
      if (tol > grad_norm) {
        converged = true;
        break;
      }
      bool accepted = false, at_precision = false;
      double newton_gain = missing_double();
      double loglik_c = 0.0;
      for (int t = 1; t <= 10; ++t) {
        Eigen::MatrixXd Hd = H;
        Hd.diagonal().array() += lambda;
        Eigen::LDLT<Eigen::MatrixXd> ldlt(Hd);
        bool ok = ldlt.info() == Eigen::Success;
        Eigen::VectorXd s;
        if (ok) {
          s = ldlt.solve(g);
          ok = all_finite(s);
        }
        Eigen::VectorXd beta_c;
        double log_delta_c = 0.0;
        if (ok && t == 1) {
          // Gain the quadratic model predicts for the full Newton step. When it
          // is below what the log-likelihood's rounding can resolve, no
          // candidate can show an improvement (on millions of pairs this
          // happens while the scaled gradient is still above tol): the current
          // point is the optimum to the precision of the arithmetic. The
          // undamped step is used because a large damping shrinks every step,
          // and its predicted gain with it, far from any optimum.
          newton_gain = undamped_gain(H, g);
          if (newton_gain >= 0.0 && newton_gain <= loglik_resolution(loglik)) {
            at_precision = true;
            break;
          }
        }
        if (ok) {
          beta_c = r.beta + s.head(p);
          log_delta_c = use_delta ? r.log_delta + s(p) : 0.0;
          ok = all_finite(beta_c) && std::isfinite(log_delta_c);
        }
        if (ok && X.rows() > 0) {
          const Eigen::VectorXd eta_c = X * beta_c;
          ok = !((eta_c.maxCoeff() - eta_c.minCoeff()) * 0.5 > 100.0);
        }
        if (ok) {
          objective(beta_c, log_delta_c, true, loglik_c, g_c, H_c);
          ++n_full_evals;
          double pred = 0.0;
          for (Eigen::Index k = 0; k < q; ++k) pred += s(k) * (lambda * s(k) + g(k));
          pred *= 0.5;
          double rho = 1.0;
          if (pred > 0) {
            ok = std::isfinite(loglik_c) && loglik_c > loglik;
            rho = (loglik_c - loglik) / pred;
          } else {
            ok = loglik_c > loglik && std::isfinite(loglik_c);
          }
          if (ok) {
            r.beta = beta_c;
            r.log_delta = log_delta_c;
            g.swap(g_c);
            H.swap(H_c);
            lambda = std::max(1e-12, lambda * std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3)));
            r.trials_per_iter.push_back(t);
            accepted = true;
            break;
          }
        }
        lambda *= 5.0;
      }
      if (at_precision) {
        converged = true;
        break;
      }
      if (!accepted) {
        r.trials_per_iter.push_back(10);
        stalled = true;
        // Every trial failed although the full step promised less than the
        // relative gain at which an accepted step ends the run (below):
        // rounding hid the gain, the point is at the optimum.
        if (newton_gain >= 0.0 && tol * (std::fabs(loglik) + 1.0) > newton_gain) converged = true;
        break;
      }
      const double rel = (loglik_c - loglik) / (std::fabs(loglik) + 1.0);
      loglik = loglik_c;
      if (tol > rel && 1e-6 > grad_norm) {
        converged = true;
        break;
      }
      ++n_iter;
      if (n_iter > max_iter) {
        n_iter = max_iter;
        break;
      }
    }
  }

  grad_norm = scaled_grad_norm(g, loglik);
  converged = converged || tol > grad_norm || (stalled && 1e-7 > grad_norm);
  r.loglik = loglik;
  r.converged = converged;
  r.n_iter = n_iter;
  r.grad_norm = grad_norm;
  r.lambda_end = lambda;
  r.neg_hessian = H;
  r.n_full_evals = n_full_evals;
  return r;
}

}  // namespace korvat

