// Plain records shared by the core, the job queue and the backend: a rectangle, one copy job and
// one job-queue entry. Filled on the producer's thread, read on the copy and completion threads.
#pragma once

#include <cstdint>

namespace fr {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

struct CopyJob {
  uint64_t id = 0;
  int32_t ring = 0;
  int32_t slot = 0;
  void* source = nullptr;  // retained by the backend's retainSource
  int32_t reserved = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  int32_t markerRow = 0;  // negative for none
  Rect strip0;
  Rect strip1;
  uint64_t enqueueNs = 0;
};

enum JobKind : int32_t {
  kJobCreateRing = 0,
  kJobGrowRing = 1,
  kJobDestroyRing = 2,
  kJobCopy = 3,
  kJobQuit = 4,
};

struct Job {
  int32_t kind = 0;
  int32_t ring = 0;  // for a quit job: the epoch of the copy thread it ends
  int32_t width = 0;
  int32_t height = 0;
  int32_t slots = 0;
  CopyJob copy;
};

}  // namespace fr
