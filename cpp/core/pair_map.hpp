// An open-addressing hash map from a pair of 64-bit keys (node addresses, node
// ids or flat indices) to a value; the memo and tape tables of the queries.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tavro {

template <class V>
class PairMap {
 public:
  const V *find(uint64_t a, uint64_t b) const {
    if (slots_.empty()) return nullptr;
    // Linear probing; the loop ends because put keeps at least half the slots unused.
    for (size_t i = hash(a, b) & mask_;; i = (i + 1) & mask_) {
      const Slot &s = slots_[i];
      if (!s.used) return nullptr;
      if (s.a == a && s.b == b) return &s.value;
    }
  }

  // Inserts or overwrites.
  void put(uint64_t a, uint64_t b, V value) {
    // Grows before the load passes one half: the ninth entry in 16 slots grows the table to 32.
    if (2 * (size_ + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = hash(a, b) & mask_;; i = (i + 1) & mask_) {
      Slot &s = slots_[i];
      if (!s.used) {
        s = Slot{a, b, std::move(value), true};
        ++size_;
        return;
      }
      if (s.a == a && s.b == b) {
        s.value = std::move(value);
        return;
      }
    }
  }

  void reserve(size_t n) {
    // Capacity stays a power of two so that mask_ works; n = 20 gives 64, the least such capacity
    // of at least 40.
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) grow(cap);
  }

  void clear() {
    // With slots_ empty, find returns null and the next put grows the table to 16.
    slots_.clear();
    size_ = 0;
    mask_ = 0;
  }

  size_t size() const { return size_; }
  // Bytes held.
  size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint64_t a = 0, b = 0;
    // Unused slots default-construct their value, so V must be default-constructible.
    V value{};
    bool used = false;
  };

  static size_t hash(uint64_t a, uint64_t b) {
    uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<size_t>(x);
  }

  void grow(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    // put counts the entries back into size_; a doubled or reserved capacity never triggers a grow
    // inside grow.
    size_ = 0;
    for (Slot &s : old)
      if (s.used) put(s.a, s.b, std::move(s.value));
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace tavro
