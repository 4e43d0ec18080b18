#pragma once
// The JSON lines of the two list modes of tarnel-audio: the machine's audio devices and the
// applications whose sound can be captured. Main thread; the ports may block while they list.

#include <string>

namespace tarnel::audio {

class CapturePort;
class DevicePort;

// [{"key","name","inputs","outputs","defaultSampleRate","isDefaultInput","isDefaultOutput"},...]
std::string deviceListLine(DevicePort& devices);

// [{"key","name","playing","pids"},...]; "[]" when captures are not available.
std::string applicationListLine(CapturePort& captures);

}  // namespace tarnel::audio
