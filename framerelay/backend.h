// The GPU interface the core drives: ring surfaces, copies, readback and the queries behind the
// exported functions. Ring operations and copy run on the copy thread; copy completes each job
// through fr::complete on any thread; the queries run on the host's calling threads.
#pragma once

#include <cstdint>
#include <string>

#include "framerelay/types.h"

namespace fr {

class Backend {
 public:
  // Never called: the backend lives until the process ends.
  virtual ~Backend() = default;

  // Prepares the device; false with a message in `err`.
  virtual bool init(std::string& err) = 0;
  // The device's name, empty without a device.
  virtual std::string deviceName() = 0;

  // The host's pushing thread, before fr_ring_create or fr_ring_grow queues its job: makes the
  // surfaces of slots `from` to `to` - 1 of the ring, which that job then takes (jobs run in
  // queue order), so that a ring that cannot get every surface is refused as a whole. False,
  // with nothing kept, when any of them cannot be made. By default the job makes them itself.
  virtual bool reserveSlots(int ring, int width, int height, int from, int to) {
    (void)ring, (void)width, (void)height, (void)from, (void)to;
    return true;
  }
  // The host's pushing thread: gives back the last reservation of the ring, whose job could not
  // be queued.
  virtual void cancelReservation(int ring) { (void)ring; }

  // Copy thread: replaces the ring's surfaces with `slots` new ones and a new generation.
  virtual void createRing(int ring, int width, int height, int slots) = 0;
  // Copy thread: adds surfaces until the ring has `slots`; nothing for a ring not held.
  virtual void growRing(int ring, int slots) = 0;
  // Copy thread: releases the ring's surfaces; nothing for a ring not held.
  virtual void destroyRing(int ring) = 0;
  // Copy thread: performs the copy and calls fr::complete exactly once for the job.
  virtual void copy(const CopyJob& job) = 0;

  // Copy thread, after each pass: true asks for a short idle wait.
  virtual bool poll() { return defaultPollResult(); }
  // Not called by the core.
  virtual uint64_t completionEvent() { return defaultPollResult(); }
  // Copy thread, at most every 500 ms: drops stale cached sources.
  virtual void sweep(uint64_t nowNs) = 0;

  virtual uint64_t cachedSources() = 0;
  virtual uint64_t ringBytes() = 0;
  // Allocation size of one ring surface; needs no device.
  virtual uint64_t surfaceBytes(int width, int height) = 0;
  // Copies at most `rows` rows of the slot into `dst`, never more than `dstStride` bytes a row:
  // 0 ok, 1 timed out, any other value a failure.
  virtual int readback(int ring, int slot, uint64_t value, uint8_t* dst, int dstStride,
                       int rows) = 0;

  // A retained source for the surface the handle names; null when unusable.
  virtual void* retainSource(const uint8_t* handle, int handleLen) = 0;
  // Releases a retained source; null is ignored.
  virtual void dropSource(void* source) = 0;
  // CPU copy of a source rectangle: 0 or 2.
  virtual int debugReadSource(void* source, Rect rect, uint8_t* dst, int dstStride) = 0;
  virtual void activity(bool on) = 0;
  virtual int testSourceCreate(int width, int height, const uint8_t* bgra, uint8_t* handleOut) = 0;
  virtual void testSourceFree(const uint8_t* handle) = 0;

  // Never block: 0 for a ring not held.
  virtual uint32_t ringGeneration(int ring) = 0;
  // 1 or 0; -1 when the answer would need a wait.
  virtual int slotInUse(int ring, int slot) = 0;
  // Retains up to `max` slot surfaces in slot order with their ids: count, -1 for a ring not
  // held, -2 when it would have to wait.
  virtual int ringSurfaces(int ring, void** surfacesOut, uint32_t* idsOut, int max) = 0;
  virtual int ringHandles(int ring, void* process, bool flag, uint64_t* out, int max) {
    (void)ring;
    (void)process;
    (void)flag;
    (void)out;
    (void)max;
    return -1;
  }
  // False without a device.
  virtual bool deviceInfo(uint64_t& registryId, uint32_t& a, uint32_t& b) = 0;

 private:
  static bool defaultPollResult() { return false; }
};

// Makes the process's backend (the copy-engine backend unless a test installed a factory).
Backend* makeBackend();

}  // namespace fr
