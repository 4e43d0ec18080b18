/*
 * Sums seconds and microseconds as one integer, so only the final division can round.
 */
#include "capture/wall_clock.h"

#include <sys/time.h>

namespace tarnel {

double wallClockMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const long long micros = static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
  return static_cast<double>(micros) / 1000.0;
}

}  // namespace tarnel
