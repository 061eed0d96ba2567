// The converter's provider source (file-ends cache, then ranged requests through the gate) and its subtitle file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>

#include "convert/converter.h"
#include "ends/ends.h"
#include "gate/gate.h"
#include "media/reader.h"
#include "net/text.h"
#include "remux/remux.h"

namespace convert {
namespace {

// A media::ByteReader over a net::Reader: a failure of the body becomes a transport error with its text.
class BodyReader : public media::ByteReader {
 public:
  explicit BodyReader(std::unique_ptr<net::Reader> body) : body_(std::move(body)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (!body_ || buf.empty()) return std::size_t{0};
    try {
      return body_->read(reinterpret_cast<char*>(buf.data()), buf.size());
    } catch (const std::exception& e) {
      return base::transport_error(e.what());
    }
  }

 private:
  std::unique_ptr<net::Reader> body_;
};

// Bytes of a cached file's ends, read where they lie in the cache entry (which the reader keeps alive), then
// (when given) the rest from the provider.
class CachedReader : public media::ByteReader {
 public:
  CachedReader(std::shared_ptr<const ends::Ends> entry, std::string_view bytes, std::unique_ptr<net::Reader> rest)
      : entry_(std::move(entry)), bytes_(bytes), rest_(std::move(rest)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    if (pos_ < bytes_.size()) {
      const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
      std::memcpy(buf.data(), bytes_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_.read(buf);
  }

 private:
  std::shared_ptr<const ends::Ends> entry_;
  std::string_view bytes_;
  std::size_t pos_ = 0;
  BodyReader rest_;
};

// What the cache entry holds of the bytes from `offset` to the end of the file (offset below the total): the
// cached bytes from there, and where the provider's part begins when the cache does not reach the end. This is
// ends::answer_range for an open range, without copying the cached bytes.
struct CachedPart {
  std::string_view bytes;
  std::optional<std::uint64_t> rest_from;
};
std::optional<CachedPart> cached_part(const ends::Ends& e, std::uint64_t offset) {
  if (e.total - 1 < e.head.size()) return CachedPart{std::string_view(e.head).substr(offset), std::nullopt};
  if (offset >= e.tail_start && !e.tail.empty())
    return CachedPart{std::string_view(e.tail).substr(offset - e.tail_start), std::nullopt};
  if (offset < e.head.size()) return CachedPart{std::string_view(e.head).substr(offset), e.head.size()};
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return net::parse_u64(value.substr(slash + 1));
}

base::Result<std::unique_ptr<media::ByteReader>> Net::open(std::uint64_t offset) {
  const std::string range = "bytes=" + std::to_string(offset) + "-";
  if (auto entry = ends::lookup(url_)) {
    if (offset >= entry->total) return std::unique_ptr<media::ByteReader>(new CachedReader(nullptr, {}, nullptr));
    if (auto part = cached_part(*entry, offset)) {
      auto rest = part->rest_from
                      ? std::make_unique<gate::Later>(url_, "bytes=" + std::to_string(*part->rest_from) + "-")
                      : nullptr;
      return std::unique_ptr<media::ByteReader>(new CachedReader(entry, part->bytes, std::move(rest)));
    }
  }
  auto response = gate::fetch_upstream(url_, range);
  if (!response) return response.error();
  if (auto refused = gate::status_error(*response)) return base::transport_error(refused->message);
  if (response->status != 206 && offset != 0)
    return base::transport_error("the provider answered " + std::to_string(response->status) + " to a range request");
  if (auto cr = response->header("content-range"))
    if (auto total = content_range_total(*cr)) size_.store(*total);
  return std::unique_ptr<media::ByteReader>(new BodyReader(std::move(response->body)));
}

std::optional<std::uint64_t> Net::size() {
  if (auto entry = ends::lookup(url_)) return entry->total;
  if (auto s = size_.load(); s != 0) return s;
  return std::nullopt;
}

// ---- subtitle file ----

std::unique_ptr<Subtitles> Subtitles::create(std::string_view session, const media::Track& track) {
  const bool is_ass = track.codec_id == "S_TEXT/ASS" || track.codec_id == "S_TEXT/SSA";
  auto path = remux::subtitle_temp_path(session);
  // Made exclusively: a file or link planted under this name is never written through.
  if (!remux::create_subtitle_file(path)) return nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  static constexpr char kHeader[] = "WEBVTT\n\n";
  if (::write(fd, kHeader, 8) != 8) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Subtitles>(new Subtitles(std::move(path), track.number, is_ass, fd));
}

Subtitles::~Subtitles() {
  remux::schedule_removal(path_);
  ::close(fd_);
}

void Subtitles::write_cue(const media::Frame& frame, std::uint64_t tick_ns) {
  const std::string cue = cue_text(frame, tick_ns, is_ass_);
  if (cue.empty()) return;
  // One write per cue, so a reader of the file sees whole cues; a failure is ignored.
  (void)!::write(fd_, cue.data(), cue.size());
}

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The code points of valid UTF-8 text (the text has been made valid before).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view line) {
  for (char32_t c : code_points(line))
    if (!unicode_space(c)) return false;
  return true;
}

std::string ass_text(const std::string& block) {
  std::size_t at = 0;
  for (int commas = 0; commas < 8; ++commas) {
    at = block.find(',', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  std::string out;
  bool in_block = false;
  for (std::size_t i = at; i < block.size(); ++i) {
    const char c = block[i];
    if (in_block) {
      if (c == '}') in_block = false;
    } else if (c == '{') {
      in_block = true;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  replace_all(out, "\\N", "\n");
  replace_all(out, "\\n", "\n");
  replace_all(out, "\\h", " ");
  return out;
}

}  // namespace

std::string cue_time(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  std::uint64_t t = 0;
  if (ms >= 18446744073709551615.0)
    t = UINT64_MAX;
  else if (ms > 0)
    t = static_cast<std::uint64_t>(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(t / 3600000),
                static_cast<unsigned long long>(t / 60000 % 60), static_cast<unsigned long long>(t / 1000 % 60),
                static_cast<unsigned long long>(t % 1000));
  return buf;
}

std::string cue_text(const media::Frame& frame, std::uint64_t tick_ns, bool is_ass) {
  const double start = static_cast<double>(tick_ns) * static_cast<double>(frame.time) / 1e9;
  const double length =
      frame.duration ? static_cast<double>(tick_ns) * static_cast<double>(*frame.duration) / 1e9 : 4.0;
  std::string text = media::utf8_lossy(frame.data);
  if (is_ass)
    text = ass_text(text);
  else
    replace_all(text, "\r\n", "\n");
  std::string lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + from, nl - from);
    if (!line.empty() && !blank(line)) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    from = nl + 1;
  }
  if (lines.empty() || !(start >= 0)) return {};
  return cue_time(start) + " --> " + cue_time(start + length) + "\n" + lines + "\n\n";
}

}  // namespace convert
