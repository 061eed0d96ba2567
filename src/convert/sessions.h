// SESSIONS: the table of parked converters (at most one), kept for the page's request for the next piece.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace convert {

struct Converter;  // the in-process converter; defined by its own header

// Owns one converter. Dropping it releases everything the converter holds (provider source, demuxer state,
// subtitle writer). The converter creates it with its own deleter, e.g.
//   ConverterBox(new Converter(...), [](Converter* c) { delete c; })
using ConverterBox = std::unique_ptr<Converter, void (*)(Converter*)>;

// Drops every parked converter.
void clear_sessions();

// Drops parked converters older than 90 s (by base::now), then removes and returns the one parked under exactly `id`.
std::optional<ConverterBox> take_session(const std::string& id);

// Empties the table and parks `converter` under `id` with the current time.
void park_session(const std::string& id, ConverterBox converter);

// How many converters are parked (tests and diagnostics).
std::size_t parked_count();

}  // namespace convert
