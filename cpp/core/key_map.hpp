// An open-addressing hash map from a 64-bit key (a pair key: two 32-bit ids or
// flat indices) to a small value; the pair memos of the queries.
//
// Slots hold just the key and the value, so a lookup touches one cache line
// and a table takes 16 bytes per slot for 8-byte values (node-based maps take
// some 40 per entry). All-ones marks an empty slot; the one key equal to it is
// kept aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavro {

template <class V>
class KeyMap {
 public:
  V *find(uint64_t key) {
    if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot &s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmpty) return nullptr;
    }
  }
  const V *find(uint64_t key) const { return const_cast<KeyMap *>(this)->find(key); }

  // Inserts or overwrites.
  void put(uint64_t key, V value) { *slot_of(key) = std::move(value); }

  // Inserts when the key is absent; a present key keeps its value.
  void insert(uint64_t key, V value) {
    const size_t before = size_;
    V *slot = slot_of(key);
    if (size_ != before) *slot = std::move(value);
  }

  // Room for n keys without growing.
  void reserve(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) grow(capacity);
  }

  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    mask_ = 0;
    has_empty_key_ = false;
  }

  size_t size() const { return size_; }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);
  struct Slot {
    uint64_t key = kEmpty;
    V value{};
  };

  static size_t hash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }

  // The value slot of `key`, entered (value-initialised) when absent.
  V *slot_of(uint64_t key) {
    if (key == kEmpty) {
      if (!has_empty_key_) {
        has_empty_key_ = true;
        empty_key_value_ = V{};
        ++size_;
      }
      return &empty_key_value_;
    }
    if (2 * (size_ + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot &s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmpty) {
        s.key = key;
        s.value = V{};
        ++size_;
        return &s.value;
      }
    }
  }

  void grow(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (Slot &s : old) {
      if (s.key == kEmpty) continue;
      size_t i = hash(s.key) & mask_;
      while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  bool has_empty_key_ = false;
  V empty_key_value_{};
};

}  // namespace tavro
