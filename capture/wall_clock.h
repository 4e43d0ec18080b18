// The program's only clock: wall-clock milliseconds since the Unix epoch, with a fraction.
// Callable from any thread.
#pragma once

namespace tarnel {

double wallClockMs();

}  // namespace tarnel
