#include "audio/engine/dsp/block_kernels.h"

#include <cmath>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#define TARNEL_BLOCKS_X86 1
#include <immintrin.h>
#else
#define TARNEL_BLOCKS_X86 0
#endif

namespace tarnel::audio {

namespace blocks_baseline {
namespace {
#define TARNEL_BLOCK_WIDTH 4
#include "audio/engine/dsp/block_kernels.inc"
#undef TARNEL_BLOCK_WIDTH
}  // namespace
}  // namespace blocks_baseline

#if TARNEL_BLOCKS_X86
// AVX2 without FMA: the compiler cannot fuse a multiply and an add in here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace blocks_avx2 {
namespace {
#define TARNEL_BLOCK_WIDTH 8
#include "audio/engine/dsp/block_kernels.inc"
#undef TARNEL_BLOCK_WIDTH
}  // namespace
}  // namespace blocks_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace {

bool avx2Present() noexcept {
#if TARNEL_BLOCKS_X86 && defined(__GNUC__)
  __builtin_cpu_init();  // may run from a static initialiser, before libgcc's own
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

BlockKernels const* blockKernelsFor(BlockIsa isa) noexcept {
  if (isa == BlockIsa::baseline) return &blocks_baseline::kernels;
#if TARNEL_BLOCKS_X86
  if (avx2Present()) return &blocks_avx2::kernels;
#endif
  return nullptr;
}

BlockKernels const& blockKernels() noexcept {
  static BlockKernels const* const best = [] {
    BlockKernels const* k = blockKernelsFor(BlockIsa::avx2);
    return k != nullptr ? k : &blocks_baseline::kernels;
  }();
  return *best;
}

namespace {

// Chooses at start-up, so that no block or worker thread waits on the first choice.
[[maybe_unused]] BlockKernels const& chosenAtStart = blockKernels();

}  // namespace

}  // namespace tarnel::audio
