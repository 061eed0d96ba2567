// The range proxy "/proxy/<route_token>?url=..." and its playlist rewriting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"
#include "net/url.h"

namespace server {

// The route: the provider's answer for `url` (from the file-ends cache when it can), playlists rewritten.
void serve_proxy(const base::HelperContext& context, net::RequestPtr request);

// proxy_path + "?url=" + the form-encoded absolute URL of `text` resolved against `base`; the text unchanged when
// it cannot be resolved.
std::string proxied_url(const net::Url& base, std::string_view proxy_path, std::string_view text);

// One playlist line as sent: URI lines and the URI="..." values of tag lines proxied, everything else unchanged.
std::string rewrite_playlist_line(std::string_view line, const net::Url& base, std::string_view proxy_path);

// A whole playlist text rewritten line by line (joined with "\n", no final line feed); unchanged when `final_url`
// does not parse.
std::string rewrite_playlist(std::string_view text, std::string_view final_url, std::string_view proxy_path);

// The most of a playlist body that is read (the rest is left unread).
inline constexpr std::uint64_t kPlaylistLimit = 64ull * 1024 * 1024;

// A playlist body turned into the text the page gets, in pieces as the provider's body is read: when the text
// starts with "#EXTM3U" (after white space and a byte-order mark, which is kept), every line rewritten as
// rewrite_playlist does; otherwise the text unchanged. Invalid UTF-8 becomes U+FFFD either way. What one playlist
// may become is bounded (entry address length, lines, output size and growth): beyond that, Step::TooLarge.
class PlaylistRewriter {
 public:
  PlaylistRewriter(std::unique_ptr<net::Reader> body, std::string_view final_url, std::string proxy_path);
  enum class Step { More, End, TooLarge };
  // Appends at least `want` bytes of the text to `out` (More), or the rest of it (End).
  Step produce(std::string& out, std::size_t want);
  // Why the rewriting ended with TooLarge, as a phrase ("more than 1,000,000 lines").
  const std::string& failure() const { return failure_; }
  void cancel() { body_->cancel(); }

 private:
  bool read_more();
  bool decide();
  Step put_line(std::string& out, std::string_view bytes, bool ended);
  Step pass_on(std::string& out, std::size_t want);
  Step fail(std::string why);

  std::unique_ptr<net::Reader> body_;
  std::optional<net::Url> base_;
  std::string proxy_path_;
  std::string pending_;      // bytes read and not yet turned into text (a playlist: at most a line and a read)
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // how far pending_ is known to hold no line feed
  std::uint64_t read_ = 0, written_ = 0;
  std::size_t lines_ = 0;
  bool input_ended_ = false, decided_ = false, rewriting_ = false, bom_ = false, done_ = false;
  std::string failure_;
};

// The body of a media answer: counts the bytes passed on and writes the end line when dropped.
class CountedBody : public net::Reader {
 public:
  CountedBody(std::string label, std::unique_ptr<net::Reader> inner)
      : label_(std::move(label)), start_(std::chrono::steady_clock::now()), inner_(std::move(inner)) {}
  ~CountedBody() override;
  std::size_t read(char* buf, std::size_t n) override;
  void cancel() override { inner_->cancel(); }
  std::optional<std::size_t> read_ready(char* buf, std::size_t n) override;
  std::optional<std::size_t> read_into(net::Sink& sink, std::size_t n) override;

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<net::Reader> inner_;
  std::uint64_t total_ = 0;
};

}  // namespace server
