#pragma once
// Gain matrices between channel layouts: fixed up- and down-mixes, the pan or balance of a
// mono or stereo channel into its mix, and surround placement. Pure functions, called on the
// control thread; the block thread only applies their results.
//
// Rows are output channels, columns input channels. Channel orders: mono M; stereo L R;
// 5.1 L R C LFE Ls Rs; 7.1 L R C LFE Ls Rs (side) Lrs Rrs (rear).

#include <vector>

#include "audio/document/layout.h"

namespace tarnel::audio {

struct Surround;

using Matrix = std::vector<std::vector<double>>;

// Channel count of a layout: mono 1, stereo 2, 5.1 6, 7.1 8, discrete its `channels`,
// source 0, any other kind 2.
int layoutChannels(Layout const& layout);

// A rows x cols matrix of 0.0.
Matrix zeros(int rows, int cols);

// The fixed mix from one layout into another (to's channels rows, from's channels columns).
Matrix layoutMatrix(Layout const& from, Layout const& to);

// A mono channel's constant-power pan, or a stereo channel's balance, into a stereo, 5.1 or
// 7.1 mix (front pair only); every other pair is layoutMatrix(from, to). pan in [-1, 1].
Matrix channelToMixMatrix(Layout const& from, Layout const& to, double pan);

// One or two inputs placed in the surround field of `to` (folded down from 5.1 for mono and
// stereo mixes).
Matrix surroundPanMatrix(int inputs, Layout const& to, Surround const& surround);

// Adds one input, placed at `position` (left -1 .. right 1), `depth` (back -1 .. front 1) and
// `center` (share of the centre speaker), into column `column` of a 5.1 or 7.1 matrix.
void placeAt(Matrix& m, int column, double position, double depth, double center, bool sevenOne);

}  // namespace tarnel::audio
