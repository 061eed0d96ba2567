// The subtitle route and the pieces the conversion routes share: query reading, the temporary WebVTT file's
// name, its exclusive creation and its removal after use.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "remux/remux.h"
#include "server/context.h"

namespace remux {
namespace {

std::atomic<long long> g_removal_delay_ms{120'000};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<net::Url> parse_request_url(std::string_view target) {
    return net::Url::parse("http://x" + std::string(target));
}

std::optional<std::string> query_param(const std::optional<net::Url>& url, std::string_view key) {
    if (!url) return std::nullopt;
    for (auto& [name, value] : url->query_pairs())
        if (name == key) return value;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
    return parse_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_u64(const std::optional<std::string>& text) {
    return parse_unsigned<std::uint64_t>(text);
}

std::filesystem::path subtitle_temp_path(std::string_view session_id) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir / ("velvetcast-subs-" + std::string(session_id) + ".vtt");
}

std::string create_subtitle_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

void set_removal_delay(std::chrono::milliseconds delay) { g_removal_delay_ms = delay.count(); }
std::chrono::milliseconds removal_delay() { return std::chrono::milliseconds(g_removal_delay_ms.load()); }

void remove_later(std::filesystem::path path) {
    std::this_thread::sleep_for(removal_delay());
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void schedule_removal(std::filesystem::path path) {
    try {
        std::thread(remove_later, std::move(path)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the file stays; the next start of the system's temporary-file cleaning takes it.
    }
}

std::string new_session_id() {
    std::uint8_t bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::memset(bytes, 0, sizeof bytes);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return server::hex_string(bytes);
}

void serve_subtitles(net::RequestPtr request, const std::string& url) {
    const auto parsed = parse_request_url(url);
    const auto id = query_param(parsed, "id");
    bool valid = id && id->size() == 16;
    if (valid)
        for (char c : *id) valid = valid && is_hex(c);
    if (!valid) return server::respond_text(std::move(request), 400, "Missing or invalid id");
    const std::uint64_t from = parse_u64(query_param(parsed, "from")).value_or(0);

    const int fd = ::open(subtitle_temp_path(*id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return server::respond_text(std::move(request), 404, "No subtitles");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (from > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0)
        return server::respond_text(std::move(request), 500, "Could not read the subtitles");
    std::string body;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return server::respond_text(std::move(request), 500, "Could not read the subtitles");
        if (n == 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    const std::uint64_t length = body.size();
    net::Headers headers = {
        server::header("Content-Type", "text/vtt; charset=utf-8"),
        server::header("Cache-Control", "no-store"),
        server::header("X-Next", std::to_string(from + length)),
        server::header("Access-Control-Expose-Headers", "X-Next"),
    };
    request->respond(200, headers, std::make_unique<net::BytesReader>(std::move(body)), length);
}

}  // namespace remux
