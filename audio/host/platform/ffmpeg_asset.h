#pragma once
// The media asset layer on FFmpeg (libavformat, libavcodec, libswresample): stands in for the
// platform media framework's asset reader. Each reader opens the file afresh, decodes the
// chosen stream and resamples it to the asked rate and channel order; buffers are stamped with
// the stream's own presentation times. Used on the media decode thread.

#include <memory>
#include <string>

#include "audio/host/platform/media_asset.h"

namespace tarnel::audio::platform {

// Opens the local file at path (a plain path: no protocol prefixes are honoured, and only
// regular files are opened); null when it is not a media file FFmpeg can open.
std::unique_ptr<MediaAsset> openFfmpegAsset(std::string const& path);

}  // namespace tarnel::audio::platform
