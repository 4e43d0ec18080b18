#pragma once
// Kernels built for more than one instruction set in one file. TARNEL_LANES_X86 says whether
// the target is x86 (<immintrin.h> is then included); functions defined between
// TARNEL_AVX2_FMA_BEGIN and TARNEL_AVX2_FMA_END are compiled for AVX2 with FMA and may only be
// called where laneIsaSupported(LaneIsa::avx2Fma) (channel_group.h). Compile time only.

#if defined(__x86_64__) || defined(__i386__)
#define TARNEL_LANES_X86 1
#include <immintrin.h>
#else
#define TARNEL_LANES_X86 0
#endif

#if defined(__clang__)
#define TARNEL_AVX2_FMA_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define TARNEL_AVX2_FMA_END _Pragma("clang attribute pop")
#else
#define TARNEL_AVX2_FMA_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TARNEL_AVX2_FMA_END _Pragma("GCC pop_options")
#endif
