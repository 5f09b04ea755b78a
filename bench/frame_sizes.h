// The frame sizes the frame benchmarks run at, each an I420 or NV12 frame
// (the same bytes: a full-size luma plane and half as much chroma), and the
// label that names a row's size.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

// Bytes of a 4:2:0 frame.
inline size_t _T_FrameBytes(int aWidth, int aHeight) { return size_t(aWidth) * size_t(aHeight) * 3 / 2; }

// Arguments w, h and nv12 (0: I420) of each row: full HD and 4K of each
// format.
inline void _T_FrameSizes(benchmark::internal::Benchmark* aBench) {
  aBench->ArgNames({"w", "h", "nv12"});
  for (int nv12 : {0, 1}) {
    aBench->Args({1920, 1080, nv12});
    aBench->Args({3840, 2160, nv12});
  }
  aBench->Unit(benchmark::kMicrosecond)->MinTime(0.5);
}

inline void _T_Label(benchmark::State& aState) {
  aState.SetLabel(std::to_string(aState.range(0)) + "x" + std::to_string(aState.range(1)) +
                  (aState.range(2) ? " NV12" : " I420"));
}
