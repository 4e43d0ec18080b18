/* libframe_relay: copies rendered frames into rings of shared surfaces, checks and reads them
 * back, and shares rings with other processes. The C interface of the shared library,
 * interface version 4. Calls that push jobs (fr_ring_create, fr_ring_grow, fr_ring_destroy,
 * fr_copy_enqueue, fr_shutdown) must come from one thread at a time; the rest from any thread. */
#ifndef FRAMERELAY_FRAME_RELAY_H
#define FRAMERELAY_FRAME_RELAY_H

#include <stdint.h>

#if defined(FR_BUILDING_LIBRARY)
#define FR_API __attribute__((visibility("default")))
#else
#define FR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FR_ABI_VERSION 4

/* A surface reference of this process (what fr_client_surface hands out). */
typedef void* fr_surface_ref;

/* One finished copy, drained with fr_drain (56 bytes). */
typedef struct fr_completion {
  uint64_t jobId;
  int32_t ring;
  int32_t slot;
  int32_t status;      /* 0 copied, 1 ring or slot gone, 2 GPU error, 3 source unusable */
  int32_t markerState; /* 0 not examined, 1 valid, 2 invalid */
  uint32_t marker;     /* 24-bit payload when markerState is 1 */
  uint32_t stripCrc;
  uint64_t enqueueNs;
  uint64_t completeNs;
  uint32_t flags; /* bit 0 strips all zero, bit 1 a strip alpha other than 0 and 255 */
  uint32_t reserved;
} fr_completion;

/* Process statistics (104 bytes). */
typedef struct fr_stats {
  uint64_t enqueued;
  uint64_t completed;
  uint64_t rejectedBusy;
  uint64_t gpuErrors;
  uint64_t deviceRemoved;
  uint64_t invalid;
  int64_t inFlight;
  int64_t oldestInFlightMs;
  uint64_t readbacksOk;
  uint64_t readbackTimeouts;
  uint64_t cachedSources;
  uint64_t ringBytes;
  uint32_t running;
  uint32_t activity;
} fr_stats;

/* The GPU's identity (16 bytes). */
typedef struct fr_device_info {
  uint64_t registryId;
  uint32_t reserved0;
  uint32_t reserved1;
} fr_device_info;

/* Viewing-side statistics (64 bytes). */
typedef struct fr_client_stats {
  uint64_t received;
  uint64_t rejected;
  uint64_t mismatched;
  uint64_t surfacesHeld;
  uint64_t generations;
  uint64_t activeLeases;
  uint64_t leasesBegun;
  uint32_t attached;
  uint32_t reserved;
} fr_client_stats;

/* Core. */
FR_API int fr_abi(void);
FR_API uint64_t fr_now_ns(void);
FR_API int fr_init(char* err, int errLen);
FR_API void fr_shutdown(void);

/* Rings and copies. */
FR_API int fr_ring_create(int width, int height, int slots);
FR_API int fr_ring_grow(int ring, int slots);
FR_API void fr_ring_destroy(int ring);
FR_API uint32_t fr_ring_generation(int ring);
FR_API int fr_ring_slot_in_use(int ring, int slot);
FR_API uint64_t fr_surface_bytes(int width, int height);
FR_API int64_t fr_copy_enqueue(int ring, int slot, const uint8_t* handle, int handleLen,
                               int reserved, int x, int y, int w, int h, int markerRow,
                               int stripSeed);

/* Completions and checksums. */
FR_API int fr_drain(fr_completion* out, int max);
FR_API uint32_t fr_crc8(uint32_t v);
FR_API uint32_t fr_crc32(const uint8_t* data, int len, uint32_t crc);

/* Readback, statistics and device. */
FR_API int fr_readback(int ring, int slot, int64_t jobId, uint8_t* dst, int dstStride, int rows,
                       int timeoutMs);
FR_API void fr_get_stats(fr_stats* out);
FR_API int fr_device_name(char* buf, int len);
FR_API int fr_device_info_get(fr_device_info* out);
FR_API void fr_activity(int on);
FR_API int64_t fr_process_handle_count(void);

/* Monitor sharing, owning side. The unnamed arguments are never read. */
FR_API int fr_mon_start(const char* serviceName, char* err, int errLen);
FR_API void fr_mon_stop(void);
FR_API int fr_mon_take_attach(const uint8_t* token, int tokenLen, int pid);
FR_API int fr_mon_open_peer(intptr_t unused, char* err, int errLen);
FR_API void fr_mon_close_peer(int peer);
FR_API int fr_mon_export(int peer, int ring, uint32_t generation, intptr_t unused1,
                         uint32_t* idsOut, intptr_t unused2, int capacity);
FR_API int fr_mon_peer_state(int peer);

/* Monitor sharing, viewing side. */
FR_API int fr_client_attach(const char* serviceName, const uint8_t* token, int tokenLen,
                            int enginePid, char* err, int errLen);
FR_API void fr_client_detach(void);
FR_API int fr_client_add_handles(void);
FR_API int fr_client_ring_state(int ring, uint32_t generation, int n, const uint32_t* ids);
FR_API int fr_client_surface(int ring, uint32_t generation, int slot, void* out, int outSize);
FR_API int fr_client_use_begin(int ring, uint32_t generation, int slot);
FR_API void fr_client_use_end(int lease);
FR_API void fr_client_drop(int ring, uint32_t generation);
FR_API int fr_client_list(uint64_t* out, int max);
FR_API void fr_client_get_stats(fr_client_stats* out);

/* Test and debug. */
FR_API int fr_test_source_create(int width, int height, const uint8_t* bgra, uint8_t* handleOut);
FR_API void fr_test_source_free(const uint8_t* handle);
FR_API int fr_client_test_surface(int width, int height, const uint8_t* bgra, fr_surface_ref* out);
FR_API void fr_client_test_surface_free(fr_surface_ref* surface);
FR_API int fr_debug_readback_osr(const uint8_t* handle, int handleLen, int x, int y, int w, int h,
                                 uint8_t* dst, int dstStride);

#ifdef __cplusplus
}
#endif

#endif
