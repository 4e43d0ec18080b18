#include "audio/host/mac/permissions.h"

#include <algorithm>
#include <vector>

namespace tarnel::audio {

namespace {

char const kFrameworkPath[] = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
char const kPreflightName[] = "TCCAccessPreflight";
char const kRequestName[] = "TCCAccessRequest";
char const kService[] = "kTCCServiceAudioCapture";
char const kResponsibleName[] = "responsibility_get_pid_responsible_for_pid";
char const kFallbackHolder[] = "Tarnel";
constexpr std::uint32_t kPathBytes = 4096;

void ignoreAnswer(bool) {}

}  // namespace

Permissions::Permissions(platform::Privacy& privacy) : privacy_(privacy) {}

Permissions& Permissions::process() {
  static Permissions permissions(platform::linuxPrivacy());
  return permissions;
}

AccessState Permissions::microphoneAccess() {
  switch (privacy_.microphoneStatus()) {
    case platform::kMicrophoneNotDetermined:
      return AccessState::not_determined;
    case platform::kMicrophoneRestricted:
    case platform::kMicrophoneDenied:
      return AccessState::denied;
    case platform::kMicrophoneAuthorized:
      return AccessState::granted;
    default:
      return AccessState::unknown;
  }
}

void* Permissions::tcc() {
  std::call_once(tccOnce_, [this] { tcc_ = privacy_.openLibrary(kFrameworkPath); });
  return tcc_;
}

AccessState Permissions::systemAudioAccess() {
  void* framework = tcc();
  if (framework == nullptr) return AccessState::unknown;
  auto preflight =
      reinterpret_cast<platform::PreflightFn>(privacy_.findSymbol(framework, kPreflightName));
  if (preflight == nullptr) return AccessState::unknown;
  return accessStateFrom(preflight(kService, nullptr));
}

void Permissions::requestMicrophoneAccess() {
  if (privacy_.microphoneStatus() == platform::kMicrophoneNotDetermined) {
    privacy_.requestMicrophone();
  }
}

void Permissions::requestSystemAudioAccess() {
  if (systemAudioAccess() != AccessState::not_determined) return;
  void* framework = tcc();
  auto request =
      reinterpret_cast<platform::RequestFn>(privacy_.findSymbol(framework, kRequestName));
  if (request != nullptr) request(kService, nullptr, &ignoreAnswer);
}

std::string Permissions::permissionHolderName() {
  std::call_once(holderOnce_, [this] { holder_ = findHolder(); });
  return holder_;
}

std::string Permissions::findHolder() {
  auto responsibleFor =
      reinterpret_cast<platform::ResponsibleFn>(privacy_.findSymbol(nullptr, kResponsibleName));
  if (responsibleFor == nullptr) return kFallbackHolder;
  int const self = privacy_.processId();
  int const responsible = responsibleFor(self);
  if (responsible <= 0 || responsible == self) return kFallbackHolder;
  std::vector<char> buffer(kPathBytes);
  int const length = privacy_.processPath(responsible, buffer.data(), kPathBytes);
  if (length <= 0) return kFallbackHolder;
  std::string const path(buffer.data(), std::min<std::size_t>(std::size_t(length), kPathBytes));
  std::size_t const app = path.find(".app/");
  if (app == std::string::npos) return kFallbackHolder;
  std::string const bundlePath = path.substr(0, app + 4);
  std::string name = privacy_.bundleString(bundlePath, "CFBundleDisplayName");
  if (name.empty()) name = privacy_.bundleString(bundlePath, "CFBundleName");
  if (name.empty()) {
    std::size_t const slash = path.rfind('/', app);
    std::size_t const start = slash == std::string::npos ? 0 : slash + 1;
    name = path.substr(start, app - start);
  }
  return name.empty() ? std::string(kFallbackHolder) : name;
}

AccessState microphoneAccess() {
  return Permissions::process().microphoneAccess();
}
AccessState systemAudioAccess() {
  return Permissions::process().systemAudioAccess();
}
void requestMicrophoneAccess() {
  Permissions::process().requestMicrophoneAccess();
}
void requestSystemAudioAccess() {
  Permissions::process().requestSystemAudioAccess();
}
std::string permissionHolderName() {
  return Permissions::process().permissionHolderName();
}

}  // namespace tarnel::audio
