// R's interrupt poll for the scans' waves (driver/parallel_scan.h).
//
// R_CheckUserInterrupt() jumps out on an interrupt, and raises an error when
// a time limit of setTimeLimit() has passed. Run under R's unwind protection,
// the jump becomes a C++ exception; the routine's wrapper resumes it once the
// C++ frames (and the records they own) are gone, so R sees the interrupt or
// the time-limit error as from any R function.
#include <Rcpp.h>
#include <Rcpp/unwindProtect.h>

#include "../driver/parallel_scan.h"
#include "call_frame.h"

namespace {

// R sees a user interrupt on every call of R_CheckUserInterrupt(), but looks
// at the clock for its time limits on every fifth call only (and then at most
// every 50 ms): a scan that looks once a wave would stop up to five waves past
// the limit. Five calls in a row make every look a look at the clock too.
const int kCallsPerClockLook = 5;

SEXP poll_interrupt(void*) {
  for (int i = 0; i < kCallsPerClockLook; ++i) R_CheckUserInterrupt();
  return R_NilValue;
}

void poll_r_interrupt() { Rcpp::unwindProtect(&poll_interrupt, nullptr); }

// set when the library is loaded, before any routine runs
const bool poll_set = (korvat::set_interrupt_poll(&poll_r_interrupt), true);

}  // namespace

// The waits of the cluster code (socketSelect() on the workers' connections)
// look for neither interrupts nor time limits; this runs the check between
// two waits, and right before a message is read or written, so that a time
// limit passed while waiting stops the call there and not halfway through
// the message (R checks it while reading a socket too). Never skipped.
void cpp_check_interrupt() { poll_r_interrupt(); }

Rcpp::NumericVector cpp_wave_log(bool reset) {
  const korvat::WaveLog log = korvat::wave_log();
  if (reset) korvat::reset_wave_log();
  return Rcpp::NumericVector::create(Rcpp::Named("waves") = log.waves,
                                     Rcpp::Named("longest") = log.longest,
                                     Rcpp::Named("resumed") = log.resumed);
}

// Returns the length before the change.
double cpp_set_wave_seconds(double seconds) {
  const double before = korvat::wave_seconds();
  korvat::set_wave_seconds(seconds);
  return before;
}
