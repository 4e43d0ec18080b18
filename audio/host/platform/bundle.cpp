#include "audio/host/platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel::audio::platform {

namespace {

constexpr std::size_t kMaxPlistBytes = 1 << 20;

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// A reader over the text of one property list; every step fails (nullopt/false) at the end of
// the text or on anything it does not understand.
class PlistReader {
 public:
  explicit PlistReader(std::string_view text) : text_(text) {}

  struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // The next tag, after skipping whitespace, text (kept when `text` is set), comments,
  // declarations and processing instructions.
  std::optional<Tag> nextTag(std::string* text = nullptr) {
    for (;;) {
      std::size_t const lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) return std::nullopt;
      if (text != nullptr && !decode(text_.substr(pos_, lt - pos_), *text)) return std::nullopt;
      pos_ = lt;
      std::string_view const rest = text_.substr(pos_);
      if (rest.starts_with("<!--")) {
        if (!skipPast("-->")) return std::nullopt;
      } else if (rest.starts_with("<![CDATA[")) {
        std::size_t const end = text_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return std::nullopt;
        if (text != nullptr) text->append(text_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (rest.starts_with("<?")) {
        if (!skipPast("?>")) return std::nullopt;
      } else if (rest.starts_with("<!")) {
        if (!skipPast(">")) return std::nullopt;
      } else {
        return readTag();
      }
    }
  }

  // Skips the inside of an element whose opening tag was just read, through its closing tag.
  bool skipElement() {
    int depth = 1;
    while (depth > 0) {
      std::optional<Tag> tag = nextTag();
      if (!tag) return false;
      if (tag->closing) {
        --depth;
      } else if (!tag->empty) {
        ++depth;
      }
    }
    return true;
  }

 private:
  bool skipPast(std::string_view end) {
    std::size_t const at = text_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  std::optional<Tag> readTag() {
    std::size_t const gt = text_.find('>', pos_);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view inside = text_.substr(pos_ + 1, gt - pos_ - 1);
    pos_ = gt + 1;
    Tag tag;
    if (inside.starts_with('/')) {
      tag.closing = true;
      inside.remove_prefix(1);
    }
    if (inside.ends_with('/')) {
      tag.empty = true;
      inside.remove_suffix(1);
    }
    std::size_t const end = inside.find_first_of(" \t\r\n");
    tag.name = inside.substr(0, end);
    if (tag.name.empty() || (tag.closing && tag.empty)) return std::nullopt;
    return tag;
  }

  // Character data with its references decoded.
  static bool decode(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '&') {
        out += in[i];
        continue;
      }
      std::size_t const semi = in.find(';', i);
      if (semi == std::string_view::npos) return false;
      std::string_view const name = in.substr(i + 1, semi - i - 1);
      if (name == "amp") {
        out += '&';
      } else if (name == "lt") {
        out += '<';
      } else if (name == "gt") {
        out += '>';
      } else if (name == "quot") {
        out += '"';
      } else if (name == "apos") {
        out += '\'';
      } else if (name.size() >= 2 && name[0] == '#') {
        bool const hex = name[1] == 'x';
        std::string_view const digits = name.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return false;
        std::uint32_t c = 0;
        for (char d : digits) {
          int v;
          if (d >= '0' && d <= '9') {
            v = d - '0';
          } else if (hex && d >= 'a' && d <= 'f') {
            v = d - 'a' + 10;
          } else if (hex && d >= 'A' && d <= 'F') {
            v = d - 'A' + 10;
          } else {
            return false;
          }
          c = c * (hex ? 16 : 10) + std::uint32_t(v);
        }
        appendUtf8(out, c);
      } else {
        return false;
      }
      i = semi;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::string> readFile(std::string const& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, std::size_t(n));
    if (text.size() > limit) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return text;
}

std::map<std::string, std::string> infoOf(std::string const& bundlePath) {
  std::size_t const slash = bundlePath.find_last_not_of('/');
  std::string const trimmed = bundlePath.substr(0, slash == std::string::npos ? 0 : slash + 1);
  if (!trimmed.ends_with(".app")) return {};
  std::optional<std::string> text = readFile(trimmed + "/Contents/Info.plist", kMaxPlistBytes);
  if (!text) return {};
  return readInfoPlist(*text);
}

}  // namespace

std::map<std::string, std::string> readInfoPlist(std::string_view text) {
  PlistReader reader(text);
  std::optional<PlistReader::Tag> tag = reader.nextTag();
  if (tag && tag->name == "plist" && !tag->closing && !tag->empty) tag = reader.nextTag();
  if (!tag || tag->name != "dict" || tag->closing || tag->empty) return {};
  std::map<std::string, std::string> values;
  for (;;) {
    tag = reader.nextTag();
    if (!tag) return {};
    if (tag->closing && tag->name == "dict") return values;
    if (tag->closing || tag->empty || tag->name != "key") return {};
    std::string key;
    tag = reader.nextTag(&key);
    if (!tag || !tag->closing || tag->name != "key") return {};
    tag = reader.nextTag();
    if (!tag || tag->closing) return {};
    if (tag->name == "string") {
      std::string value;
      if (!tag->empty) {
        std::optional<PlistReader::Tag> end = reader.nextTag(&value);
        if (!end || !end->closing || end->name != "string") return {};
      }
      values[key] = std::move(value);
    } else if (!tag->empty && !reader.skipElement()) {
      return {};
    }
  }
}

std::string LinuxBundles::identifier(std::string const& bundlePath) {
  std::map<std::string, std::string> const info = infoOf(bundlePath);
  auto it = info.find("CFBundleIdentifier");
  return it == info.end() ? std::string() : it->second;
}

std::string LinuxBundles::displayName(std::string const& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  std::map<std::string, std::string> const info = infoOf(path);
  auto it = info.find("CFBundleDisplayName");
  if (it != info.end() && !it->second.empty()) return it->second;
  std::size_t const end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t const slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

Bundles& linuxBundles() {
  static LinuxBundles bundles;
  return bundles;
}

std::string FakeBundles::identifier(std::string const& bundlePath) {
  std::lock_guard lock(mutex_);
  ++lookups_[bundlePath];
  auto it = entries_.find(bundlePath);
  return it == entries_.end() ? std::string() : it->second.identifier;
}

std::string FakeBundles::displayName(std::string const& path) {
  std::lock_guard lock(mutex_);
  ++lookups_[path];
  auto it = entries_.find(path);
  return it == entries_.end() ? std::string() : it->second.displayName;
}

void FakeBundles::set(std::string const& path, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_[path] = std::move(entry);
}

int FakeBundles::lookups(std::string const& path) const {
  std::lock_guard lock(mutex_);
  auto it = lookups_.find(path);
  return it == lookups_.end() ? 0 : it->second;
}

}  // namespace tarnel::audio::platform
