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
