// The app log: $HOME/Library/Logs/Harborview/app.log, one line per call, web addresses masked.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "net/url.h"

namespace base {

// Appends "<seconds since 1970> <masked text with line feeds as ' | '>\n" to the app log. Never fails; does
// nothing without HOME. When the file is larger than 1 MiB it is emptied first. Any thread; lines never interleave.
void log_line(std::string_view text);

// One absolute web address as it goes into the log: credentials in the path (after live/movie/series/timeshift,
// or the first two segments of a short live address "/<user>/<password>/<id>.ts") and the values of the query keys
// token/username/password/pass replaced by "***", in the standard serialisation; "(bad address)" when it does not
// parse.
std::string redact_url(std::string_view url);
// The same for an address already parsed.
std::string redact_url(net::Url url);

// One decoded query pair as redact_url keeps it: the value becomes "***" for the keys "token", "username",
// "password" and "pass" (in any case of letters: "Password" too), otherwise the pair is unchanged.
std::pair<std::string, std::string> redact_query_pair(std::string key, std::string value);

// Every "http://" or "https://" address in the text replaced by redact_url of it (what log_line writes,
// before line feeds are folded).
std::string mask_addresses(std::string_view text);

// The log file's path for the current HOME; empty without HOME.
std::string log_path();

}  // namespace base
