// Compile-time guarantees the whole module relies on: the pair index
// arithmetic assumes 32-bit int subject numbers, 64-bit vector lengths for
// stores of more than 2^31 pairs, and IEEE doubles for the NaN tests of the
// comparator. A platform without them fails here rather than computing
// wrong numbers.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cstdint>
#include <limits>

static_assert(INT_MAX == 2147483647, "subject numbers are 32-bit ints");
static_assert(sizeof(R_xlen_t) == 8, "long vectors need 64-bit lengths");
static_assert(sizeof(int64_t) == 8, "pair indices need 64-bit integers");
static_assert(std::numeric_limits<double>::is_iec559, "missing values are IEEE NaNs");
