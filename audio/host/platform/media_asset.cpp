#include "audio/host/platform/media_asset.h"

#include <algorithm>
#include <limits>

namespace tarnel::audio::platform {

std::int64_t timeOnScale(MediaTime t, std::int32_t rate) {
  if (!t.numeric || t.scale <= 0) return 0;
  // 128-bit product: a 64-bit value times a 32-bit rate cannot overflow it.
  __int128 const num = __int128(t.value) * rate;
  __int128 const den = t.scale;
  __int128 q = num / den;
  __int128 const r = num % den;
  if (2 * (r < 0 ? -r : r) >= den) q += num < 0 ? -1 : 1;
  __int128 const hi = std::numeric_limits<std::int64_t>::max();
  return std::int64_t(std::clamp(q, -hi - 1, hi));
}

}  // namespace tarnel::audio::platform
