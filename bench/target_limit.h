// ZAV_BENCH_MAX_TARGET=avx2 (or sse4) keeps the dispatched kernels at or below that instruction
// set, to see what a machine without AVX-512 (or without AVX2) gets. Call before any dispatch.
#pragma once

#include <hwy/targets.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zav::bench {

// Disables every target better than the one named; returns it, or 0 when not limited.
inline int64_t limit_targets() {
  const char* name = std::getenv("ZAV_BENCH_MAX_TARGET");
  if (name == nullptr || *name == '\0') return 0;
  const std::string wanted = name;
  int64_t target = 0;
  if (wanted == "avx2") target = HWY_AVX2;
  else if (wanted == "sse4") target = HWY_SSE4;
  if (target == 0) {
    std::printf("ZAV_BENCH_MAX_TARGET: unknown target \"%s\" (avx2 or sse4); not limited\n", name);
    return 0;
  }
  hwy::DisableTargets(target - 1);
  std::printf("kernels limited to %s\n", hwy::TargetName(target));
  return target;
}

}  // namespace zav::bench
