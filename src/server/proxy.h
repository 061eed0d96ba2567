// The range proxy "/proxy/<route_token>?url=..." and its playlist rewriting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
