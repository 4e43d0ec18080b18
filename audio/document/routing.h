#pragma once
// A routing matrix of the document: rows = output channels, each a list of weights per input
// channel (at most 64 x 64). Plain value; no thread of its own.

#include <vector>

namespace tarnel::audio {

using RoutingMatrix = std::vector<std::vector<double>>;

}  // namespace tarnel::audio
