// Open-addressing hash map from 64-bit keys to 32-bit values (linear probing, power of
// two capacity). Used for label lookups and the per-pair contact counts, where a
// node-based map would allocate per entry inside the hot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::velmask {

class FlatMap {
public:
    // The one key that can never be stored: labels are non-negative int32 values, so
    // neither a label nor a packed pair of labels reaches it.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    explicit FlatMap(std::size_t expected = 16) { rehash(capacity_for(expected)); }

    std::size_t size() const { return size_; }

    // The value slot of `key`, inserted with `init` when absent.
    std::int32_t& get_or_insert(std::uint64_t key, std::int32_t init) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        std::size_t i = slot_of(key);
        while (slots_[i].key != kEmpty) {
            if (slots_[i].key == key) return slots_[i].value;
            i = (i + 1) & mask_;
        }
        slots_[i].key = key;
        slots_[i].value = init;
        ++size_;
        return slots_[i].value;
    }

    // Pointer to the value of `key`, or nullptr.
    const std::int32_t* find(std::uint64_t key) const {
        std::size_t i = slot_of(key);
        while (slots_[i].key != kEmpty) {
            if (slots_[i].key == key) return &slots_[i].value;
            i = (i + 1) & mask_;
        }
        return nullptr;
    }

    // Calls fn(key, value) for every entry, in slot order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Slot& slot : slots_) {
            if (slot.key != kEmpty) fn(slot.key, slot.value);
        }
    }

private:
    static std::size_t capacity_for(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap *= 2;
        return cap;
    }

    std::size_t slot_of(std::uint64_t key) const {
        // Fibonacci hashing: the high bits of the product are well mixed even for
        // small consecutive keys.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (const Slot& slot : old) {
            if (slot.key == kEmpty) continue;
            std::size_t j = slot_of(slot.key);
            while (slots_[j].key != kEmpty) j = (j + 1) & mask_;
            slots_[j] = slot;
        }
    }

    // Key and value side by side: one cache line read per probe.
    struct Slot {
        std::uint64_t key = kEmpty;
        std::int32_t value = 0;
    };

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace morva::velmask
