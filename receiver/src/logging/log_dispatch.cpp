// Dispatch of log events to the installed facility and to live test captures.
#include "corvane/logging/logging.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace corvane::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

// Allocated once and never destroyed (as is captures() below): threads that
// outlive main, GStreamer's among them, may still log while exit handlers run.
std::atomic<std::shared_ptr<Facility>>& facility_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Facility>>();
  return *slot;
}

struct Captures {
  std::mutex mutex;
  std::vector<std::shared_ptr<Capture::State>> live;
  std::atomic<int> count{0};
};

Captures& captures() {
  static auto* c = new Captures();
  return *c;
}

}  // namespace

bool install_facility(std::shared_ptr<Facility> facility) {
  std::shared_ptr<Facility> expected;
  return facility_slot().compare_exchange_strong(expected, std::move(facility));
}

Route route(Level level, std::string_view target) {
  Route r;
  r.capture = captures().count.load(std::memory_order_relaxed) > 0;
  if (auto f = facility_slot().load(); f && f->enabled(level, target)) r.facility = std::move(f);
  return r;
}

void deliver(const Route& route, Level level, std::string_view target, std::string_view message) {
  if (route.facility) route.facility->write(level, target, message);
  if (!route.capture) return;
  auto& c = captures();
  std::vector<std::shared_ptr<Capture::State>> live;
  {
    std::lock_guard lock(c.mutex);
    live = c.live;
  }
  for (auto& s : live) {
    std::lock_guard lock(s->mutex);
    s->records.push_back(Record{level, std::string(target), std::string(message)});
  }
}

bool enabled(Level level, std::string_view target) { return static_cast<bool>(route(level, target)); }

void write(Level level, std::string_view target, std::string_view message) {
  deliver(route(level, target), level, target, message);
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  c.live.push_back(state_);
  c.count.fetch_add(1);
}

Capture::~Capture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  std::erase(c.live, state_);
  c.count.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<Record> Capture::find(std::string_view needle, std::optional<Level> level,
                                  std::optional<std::string_view> target) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) {
    if (level && r.level != *level) continue;
    if (target && r.target != *target) continue;
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace corvane::log
