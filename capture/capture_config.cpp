#include "capture/capture_config.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace tarnel {
namespace {

// Only integers are read, so the library's plain number conversion is enough; its full-precision
// one reads out of bounds on fractions with hundreds of leading zeros.
constexpr unsigned kParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// Parses strict JSON and answers whether the root is an object; otherwise why says what the text
// is instead ("not valid JSON: <fault> at offset <n>", "not a JSON object"). A raw zero byte is
// refused first because RapidJSON would take it as the end of the text.
bool parseObject(const std::string& json, rapidjson::Document& doc, std::string& why) {
  const size_t zero = json.find('\0');
  if (zero != std::string::npos) {
    why = "not valid JSON: a zero byte at offset " + std::to_string(zero);
    return false;
  }
  rapidjson::MemoryStream stream(json.data(), json.size());
  doc.ParseStream<kParseFlags, rapidjson::UTF8<>>(stream);
  if (doc.HasParseError()) {
    std::string fault = rapidjson::GetParseError_En(doc.GetParseError());
    if (!fault.empty() && fault.back() == '.') fault.pop_back();
    if (!fault.empty())
      fault[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(fault[0])));
    why = "not valid JSON: " + fault + " at offset " + std::to_string(doc.GetErrorOffset());
    return false;
  }
  if (!doc.IsObject()) {
    why = "not a JSON object";
    return false;
  }
  return true;
}

bool readString(const rapidjson::Value& object, const char* key, std::string& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsString()) return false;
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// Integers, and numbers with a fraction truncated toward zero; anything outside int32 counts
// as not set.
bool readInt(const rapidjson::Value& object, const char* key, int32_t& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsNumber()) return false;
  const rapidjson::Value& v = it->value;
  if (v.IsInt()) {
    out = v.GetInt();
    return true;
  }
  if (v.IsInt64() || v.IsUint64()) return false;  // integral but outside int32
  const double d = v.GetDouble();
  if (!std::isfinite(d)) return false;
  const double t = std::trunc(d);
  if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  out = static_cast<int32_t>(t);
  return true;
}

}  // namespace

bool parseChannelConfig(const std::string& json, ChannelConfig& out) {
  rapidjson::Document doc;
  std::string why;
  if (!parseObject(json, doc, why)) return false;
  std::string address;
  if (!readString(doc, "address", address)) return false;
  // A zero byte would cut the socket path short, or on Linux turn it into an abstract name.
  if (address.find('\0') != std::string::npos) return false;
  std::string token;
  if (!readString(doc, "token", token)) return false;
  out.address = std::move(address);
  out.token = std::move(token);
  return true;
}

bool parseCaptureRequest(const std::string& json, CaptureRequest& out, std::string& error) {
  rapidjson::Document doc;
  std::string why;
  if (!parseObject(json, doc, why)) {
    error = "The capture request is " + why + ".";
    return false;
  }
  readString(doc, "encoder", out.encoder);
  readString(doc, "kind", out.kind);
  readString(doc, "sourceId", out.sourceId);
  readString(doc, "sourceName", out.sourceName);
  readInt(doc, "frameRate", out.frameRate);
  readInt(doc, "width", out.width);
  readInt(doc, "height", out.height);
  readString(doc, "fit", out.fit);
  readInt(doc, "maxHeight", out.maxHeight);
  readString(doc, "quality", out.quality);
  readString(doc, "ffmpegPath", out.ffmpegPath);
  if (out.frameRate <= 0) out.frameRate = 60;
  if (out.frameRate > 240) out.frameRate = 240;
  return true;
}

}  // namespace tarnel
