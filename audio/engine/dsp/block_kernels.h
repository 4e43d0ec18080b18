#pragma once
// Vector kernels of the blocks every mix runs once per block (true peak, detector levels, level
// meter sums, the limiter's per-frame steps), built once for the baseline instruction set and
// once for AVX2, the best chosen at start-up. The AVX2 kernels use no fused multiply-add and keep
// every sum's order, so both give the bits of the plain per-sample formulas. Kernels: block
// thread; blockKernels and blockKernelsFor: any thread.

namespace tarnel::audio {

enum class BlockIsa {
  baseline,  // SSE2 on x86-64, plain vector code elsewhere
  avx2,
};

struct BlockKernels {
  // The largest |y| over 4 oversampled phases of x[0..count), count >= 1: y[p] = the sum over
  // t = 0..11, in that order, of taps[p][t] x x[n - t], where x[-11..-1] are history[0..10].
  // `taps` holds each coefficient 8 times: taps[(12 p + t) 8 + lane].
  float (*truePeak)(float const* taps, float const* history, float const* x, int count) noexcept;
  // level[i] = the largest |channels[c][at + i]| over the channels (0 with none), i < len.
  void (*peakLevels)(float const* const* channels, int channelCount, int at, int len,
                     float* level) noexcept;
  // Level meters of n channels, frames >= 1: *peak[c] = the largest of *peak[c] and every
  // |x[c][k]|; the squares (in double) go into four partial sums, frame k into sum k mod 4 and
  // frames past the last whole group of four into sum 0, which are added pairwise, then to
  // *sumSq[c].
  void (*levelSums)(float const* const* x, int n, int frames, float** peak,
                    double** sumSq) noexcept;
  // Limiter targets, per frame: level[i] = ceiling / level[i] where level[i] > ceiling, else 1.
  void (*limiterTargets)(float* level, int len, float ceiling) noexcept;
  // Limiter gains, per frame: g[i] = float(min(sums[i] / lookahead, 1)); returns the smallest
  // of `smallest` and the g[i] (a NaN leaves it, as std::min(smallest, g) does).
  float (*limiterGains)(double const* sums, int len, double lookahead, float* g,
                        float smallest) noexcept;
  // Delay with a gain: x[j] = ring[j] x g[j], ring[j] = the old x[j], for j < n (no overlap).
  void (*delayGain)(float* ring, float* x, float const* g, int n) noexcept;
};

// The kernels of the best instruction set this processor runs.
BlockKernels const& blockKernels() noexcept;
// The kernels of `isa`, or null when this processor cannot run them.
BlockKernels const* blockKernelsFor(BlockIsa isa) noexcept;

}  // namespace tarnel::audio
