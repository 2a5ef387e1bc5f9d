/*
 * Process-wide least-recently-used cache of compiled query results, guarded by one mutex.
 * result_key gives a key only for the built-in PNormMetric. find_result looks that key up and
 * moves a hit to the most recent end. keep_result replaces any entry with the same key, then
 * evicts from the oldest end until both bounds hold. Entries hold shared pointers, so a result
 * already handed out stays valid after it is evicted.
 */
#include "result_cache.hpp"

#include <cstring>
#include <mutex>
#include <utility>

#include "metric_slot.hpp"

namespace tavro::dru {

namespace {

// Bounds of the cache: at most this many results and bytes of gradient pools.
constexpr size_t kMaxEntries = 16;
constexpr size_t kMaxBytes = size_t(64) << 20;

// Keys compare the metric's numbers by bit pattern, so 0.0 and -0.0 give different keys.
uint64_t bits_of(double x) {
  uint64_t out;
  std::memcpy(&out, &x, sizeof out);
  return out;
}

size_t bytes_of(const CachedResult &r) {
  return sizeof(CachedResult) + (r.sum1.size() + r.cat1.size()) * sizeof(double);
}

struct Entry {
  ResultKey key;
  std::shared_ptr<const CachedResult> result;
};

struct Cache {
  std::mutex mutex;
  std::vector<Entry> entries;  // most recently used last
  size_t bytes = 0;

  void erase_at(size_t i) {
    bytes -= bytes_of(*entries[i].result);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

Cache &cache() {
  static Cache *instance = new Cache();  // never destroyed: no teardown order at exit
  return *instance;
}

}  // namespace

std::optional<ResultKey> result_key(const CompiledCircuit &c0, const CompiledCircuit &c1,
                                    nb::handle metric) {
  const PNormMetric *pnorm = builtin_pnorm(metric);
  if (!pnorm) return std::nullopt;
  return ResultKey{c0.serial, c1.serial, bits_of(pnorm->metric_p()), bits_of(pnorm->scale_factor())};
}

std::shared_ptr<const CachedResult> find_result(const ResultKey &key, bool need_grads) {
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The search runs from the most recent end. A hit that lacks gradients when they are needed
  // returns null and keeps its place.
  for (size_t i = c.entries.size(); i-- > 0;) {
    if (!(c.entries[i].key == key)) continue;
    if (need_grads && !c.entries[i].result->has_grads) return nullptr;
    Entry hit = std::move(c.entries[i]);
    c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
    c.entries.push_back(std::move(hit));
    return c.entries.back().result;
  }
  return nullptr;
}

void keep_result(const ResultKey &key, std::shared_ptr<const CachedResult> result) {
  const size_t size = bytes_of(*result);
  if (size > kMaxBytes) return;
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (size_t i = c.entries.size(); i-- > 0;)
    if (c.entries[i].key == key) c.erase_at(i);
  // Eviction makes room for the new entry: with 16 entries held, the oldest is dropped so that the
  // push leaves 16. The byte bound is checked with the new result's size already included.
  while (!c.entries.empty() && (c.entries.size() >= kMaxEntries || c.bytes + size > kMaxBytes))
    c.erase_at(0);
  c.entries.push_back(Entry{key, std::move(result)});
  c.bytes += size;
}

nb::dict result_cache_info() {
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  nb::dict out;
  out["entries"] = c.entries.size();
  out["bytes"] = c.bytes;
  return out;
}

void clear_result_cache() {
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.clear();
  c.bytes = 0;
}

}  // namespace tavro::dru
