// The recording map of the compiled path: pair key (i0 << 32) | i1 -> tape
// index. Open addressing with 16-byte slots (half the size of the core's
// two-key map), which keeps more of a large table in cache; recording spends
// much of its time in these lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavro::dru {

inline uint64_t flat_pair_key(size_t i0, size_t i1) {
  return (static_cast<uint64_t>(i0) << 32) | static_cast<uint64_t>(i1);
}

class FlatPairMap {
 public:
  // The stored tape index, or nullptr.
  const size_t *find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot &s = slots_[i];
      if (s.value == kEmpty) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  // Inserts a key that is not present; `value` is never SIZE_MAX.
  void insert(uint64_t key, size_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow(slots_.empty() ? 64 : 2 * slots_.size());
    place(key, value);
    ++size_;
  }

  void clear() {
    slots_.clear();
    size_ = 0;
    mask_ = 0;
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    uint64_t key = 0;
    size_t value = kEmpty;
  };

  static size_t hash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }

  void place(uint64_t key, size_t value) {
    size_t i = hash(key) & mask_;
    while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{key, value};
  }

  void grow(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot &s : old)
      if (s.value != kEmpty) place(s.key, s.value);
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace tavro::dru
