// The unweighted fast row of the eta-only evaluation on vector units, built
// for the portable instruction set and, on x86-64 with GCC or Clang, for AVX2
// + FMA and AVX-512 too; the widest the processor supports is picked once at
// run time (KORVAT_KERNEL = "portable", "avx2" or "avx512" forces one, e.g.
// for the same bits on workers whose processors differ).
#ifndef KORVAT_ETA_SIMD_H
#define KORVAT_ETA_SIMD_H

#include <cstdint>

namespace korvat {

struct EtaRow;

struct FastRowArgs {
  const double* u;   // exp(eta / 2) per group
  const double* iu;  // its reciprocal
  const double* xc;  // covariates, column-major, column stride K
  int64_t K;
  int p;
  double ug, iug, delta;
  int h0, h1;
  double* col_grad;
  double* col_weight;
  double* col_cross;
  double* row_cov;  // p sums, written
};

// The largest p the vector rows take; wider designs use the scalar row.
const int kMaxVectorCovariates = 16;

typedef void (*FastRowFn)(const FastRowArgs& a, EtaRow& row);

FastRowFn pick_fast_row(bool use_delta, bool need_info);

// "portable", "avx2" or "avx512": the variant pick_fast_row uses.
const char* eta_kernel_name();

}  // namespace korvat

#endif
