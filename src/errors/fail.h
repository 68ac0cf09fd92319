// The error the numeric core throws on input it cannot take. The core knows
// nothing of R: a routine's wrapper (routines/registry.cpp) turns this error
// into the R condition of the package's own checks, so R sees the same class
// and message whichever layer refused.
#ifndef KORVAT_FAIL_H
#define KORVAT_FAIL_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvat {

class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

namespace detail {
template <class T>
inline const T& format_arg(const T& x) { return x; }
inline const char* format_arg(const std::string& s) { return s.c_str(); }
}  // namespace detail

// Throws InputError with a printf-style message; std::string arguments go to
// %s as they are. Arguments must match their conversions exactly (an int for
// %d, a double for %g or %f).
template <class... Args>
[[noreturn]] inline void fail(const char* format, const Args&... args) {
  char buf[1024];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
  std::snprintf(buf, sizeof buf, format, detail::format_arg(args)...);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  throw InputError(buf);
}

[[noreturn]] inline void fail(const char* message) { throw InputError(message); }

// R's missing integer, as it arrives in an int.
const int kMissingInt = INT_MIN;

// R's missing double (a NaN whose low word is 1954), for results that R reads
// as NA rather than NaN.
inline double missing_double() {
  const uint64_t bits = 0x7FF00000000007A2ULL;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// "NA" for R's missing integer, else the number.
inline std::string int_or_na(int x) { return x == kMissingInt ? std::string("NA") : std::to_string(x); }

}  // namespace korvat

#endif
