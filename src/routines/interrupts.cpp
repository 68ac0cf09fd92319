// R's interrupt poll for the scans' waves (driver/parallel_scan.h).
//
// R_CheckUserInterrupt() jumps out on an interrupt, and raises an error when
// a time limit of setTimeLimit() has passed. Run under R's unwind protection,
// the jump becomes a C++ exception; the routine's wrapper resumes it once the
// C++ frames (and the records they own) are gone, so R sees the interrupt or
// the time-limit error as from any R function.
#include <Rcpp.h>
#include <Rcpp/unwindProtect.h>

#include <string>

#include "../driver/parallel_scan.h"
#include "args.h"
#include "call_frame.h"
#include "housekeeping.h"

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
// look for neither interrupts nor time limits; "check_interrupt" runs the
// check between two waits, and right before a message is read or written, so
// that a time limit passed while waiting stops the call there and not halfway
// through the message (R checks it while reading a socket too). Never skipped.
// "release_threads": after a call the runtime's idle threads would otherwise
// spin for a while waiting for the next region, taking a processor that a
// busy machine needs. "idle_processors": the processors online less the
// runnable tasks other than this one (/proc/loadavg, Linux); where that
// cannot be read, every processor. "wave_seconds" returns the length before
// the change.
SEXP cpp_housekeeping(Rcpp::List args) {
  const korvat::RoutineArgs a(args);
  const std::string task = a.get<std::string>("task");
  if (task == "release_threads") {
    korvat::release_threads();
    return R_NilValue;
  }
  if (task == "check_interrupt") {
    poll_r_interrupt();
    return R_NilValue;
  }
  if (task == "idle_processors") return Rcpp::wrap(korvat::idle_processors());
  if (task == "wave_log") {
    const bool reset = a.get<bool>("reset", false);
    const korvat::WaveLog log = korvat::wave_log();
    if (reset) korvat::reset_wave_log();
    return Rcpp::NumericVector::create(Rcpp::Named("waves") = log.waves,
                                       Rcpp::Named("longest") = log.longest,
                                       Rcpp::Named("resumed") = log.resumed);
  }
  if (task == "wave_seconds") {
    const double seconds = a.get<double>("seconds");
    const double before = korvat::wave_seconds();
    korvat::set_wave_seconds(seconds);
    return Rcpp::wrap(before);
  }
  if (task == "outcome_kernel") return housekeeping_outcome_kernel(a.get<std::string>("which"));
  if (task == "totals_kernel") return Rcpp::wrap(housekeeping_totals_kernel());
  if (task == "row_blocks") {
    const int n = a.get<int>("n");
    return housekeeping_row_blocks(n, a.get<int>("blocks"));
  }
  Rcpp::stop("task must be one of \"release_threads\", \"idle_processors\", \"check_interrupt\", "
             "\"wave_log\", \"wave_seconds\", \"outcome_kernel\", \"totals_kernel\" or "
             "\"row_blocks\", not \"%s\"", task.c_str());
}
