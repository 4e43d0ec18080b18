// Ring and copy-job helpers shared by the exported ring functions and their tests. Called on
// the producer thread (the one host thread that pushes jobs).
#pragma once

#include "framerelay/state.h"
#include "framerelay/types.h"

namespace fr {

// Places one sample strip (min(w, 32) × 1 pixels) inside a w × h copy rectangle, relative to
// the rectangle; `second` picks the mirrored strip.
Rect stripRect(int w, int h, int seed, bool second);

// Queues the destroy jobs that found the queue full earlier, as room allows.
void flushPendingDestroys(State& s);

}  // namespace fr
