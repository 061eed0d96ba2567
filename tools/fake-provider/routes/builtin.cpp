// Built-in helper routes of the fake provider.
#include "../fake.h"

// /__redirect?to=<absolute or relative URL>[&code=301|302|307]: one redirect to any address.
FAKE_ROUTE("/__redirect", [](const fake::Request& req) -> std::optional<fake::Reply> {
  auto to = req.param("to");
  if (!to) return fake::Reply::text(400, "missing to\n");
  int code = std::stoi(req.param("code").value_or("302"));
  auto r = fake::Reply::text(code, "redirecting\n");
  r.header("Location", *to);
  r.ranges = false;
  return r;
});

// /__echo: the request line and headers as text (one "Name: value" per line after the request line).
FAKE_ROUTE("/__echo", [](const fake::Request& req) -> std::optional<fake::Reply> {
  std::string text = req.method + " " + req.target + "\n";
  for (const auto& [k, v] : req.headers) text += k + ": " + v + "\n";
  auto r = fake::Reply::text(200, text);
  r.ranges = false;
  return r;
});

// /__amplify[/...]?lines=N[&line=TEXT][&head=TEXT][&nl=0]: an HLS playlist "#EXTM3U" followed by N lines of TEXT
// (default "a"), made on demand: a small request for a large (or, behind a long address, an amplifying) playlist.
// `head` replaces the first line (empty: none), `nl=0` leaves out the line feeds (one long line).
FAKE_ROUTE("/__amplify", [](const fake::Request& req) -> std::optional<fake::Reply> {
  const bool feeds = req.param("nl").value_or("1") != "0";
  std::string head = req.param("head").value_or("#EXTM3U");
  if (!head.empty() && feeds) head += "\n";
  const std::string line = req.param("line").value_or("a") + (feeds ? "\n" : "");
  const uint64_t lines = std::stoull(req.param("lines").value_or("0"));
  fake::Reply r;
  r.body.size = head.size() + lines * line.size();
  r.body.read = [head, line](uint64_t off, char* out, size_t n) {
    for (size_t i = 0; i < n; ++i, ++off)
      out[i] = off < head.size() ? head[off] : line[(off - head.size()) % line.size()];
  };
  r.header("Content-Type", "application/vnd.apple.mpegurl");
  return r;
});
