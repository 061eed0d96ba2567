/*
 * Holds a converter between two requests: parking moves its ownership into a mutex-guarded table,
 * taking moves it out again. Age is checked only on taking, as no timer runs here.
 */
#include "convert/sessions.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace convert {

namespace {

using TimePoint = base::TimePoint;
using base::now;

struct Parked {
  ConverterBox converter;
  TimePoint parked;
};

std::mutex SESSIONS;
std::unordered_map<std::string, Parked>& table() {
  static std::unordered_map<std::string, Parked> t;
  return t;
}

// With SESSIONS held: drops the converters parked 90 whole seconds ago or more.
void evict_old_sessions(std::unordered_map<std::string, Parked>& t, TimePoint at) {
  std::erase_if(t, [&](const auto& kv) {
    // The cast truncates: 89.9 s counts as 89 and stays, 90.0 s goes.
    return std::chrono::duration_cast<std::chrono::seconds>(at - kv.second.parked) >= std::chrono::seconds(90);
  });
}

}  // namespace

void clear_sessions() {
  std::lock_guard<std::mutex> lock(SESSIONS);
  table().clear();
}

std::optional<ConverterBox> take_session(const std::string& id) {
  auto at = now();
  std::lock_guard<std::mutex> lock(SESSIONS);
  auto& t = table();
  // Runs before the lookup, so an expired converter is not returned even when its id matches.
  evict_old_sessions(t, at);
  auto it = t.find(id);
  if (it == t.end()) return std::nullopt;
  ConverterBox c = std::move(it->second.converter);
  t.erase(it);
  return c;
}

void park_session(const std::string& id, ConverterBox converter) {
  auto at = now();
  std::lock_guard<std::mutex> lock(SESSIONS);
  auto& t = table();
  // Destroys the previous converter, whatever its id, under the lock; the emplace then meets no
  // duplicate key.
  t.clear();
  t.emplace(id, Parked{std::move(converter), at});
}

std::size_t parked_count() {
  std::lock_guard<std::mutex> lock(SESSIONS);
  // Expired converters still count until another call removes them.
  return table().size();
}

}  // namespace convert
