// Open-addressing hash map from a key to a uint32 value (linear probing, power-of-two
// capacity, no deletion). Used where the keys are sparse: cell coordinates and the
// member index of small chunks. Dense key ranges use plain index arrays instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morva::tarnel {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

template <class Key, class Hash>
class FlatMap {
public:
    FlatMap() = default;
    explicit FlatMap(std::size_t expected) { reserve(expected); }

    // Sizes the table for `expected` keys at a load factor of at most one half.
    void reserve(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        if (cap > keys_.size()) rehash(cap);
    }

    std::size_t size() const { return size_; }

    // Value stored under `key`, or kNoIndex.
    std::uint32_t find(const Key& key) const {
        if (size_ == 0) return kNoIndex;
        std::size_t i = slot_of(key);
        while (used_[i]) {
            if (keys_[i] == key) return values_[i];
            i = (i + 1) & mask_;
        }
        return kNoIndex;
    }

    // Inserts (key, value) when the key is absent; returns the stored value and whether
    // the insertion happened.
    std::pair<std::uint32_t, bool> emplace(const Key& key, std::uint32_t value) {
        if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.empty() ? 16 : keys_.size() * 2);
        std::size_t i = slot_of(key);
        while (used_[i]) {
            if (keys_[i] == key) return {values_[i], false};
            i = (i + 1) & mask_;
        }
        used_[i] = 1;
        keys_[i] = key;
        values_[i] = value;
        ++size_;
        return {value, true};
    }

private:
    std::size_t slot_of(const Key& key) const {
        return static_cast<std::size_t>(Hash{}(key)) & mask_;
    }

    void rehash(std::size_t cap) {
        std::vector<Key> keys(cap);
        std::vector<std::uint32_t> values(cap);
        std::vector<std::uint8_t> used(cap, 0);
        const std::size_t mask = cap - 1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (!used_[i]) continue;
            std::size_t j = static_cast<std::size_t>(Hash{}(keys_[i])) & mask;
            while (used[j]) j = (j + 1) & mask;
            used[j] = 1;
            keys[j] = keys_[i];
            values[j] = values_[i];
        }
        keys_.swap(keys);
        values_.swap(values);
        used_.swap(used);
        mask_ = mask;
    }

    std::vector<Key> keys_;
    std::vector<std::uint32_t> values_;
    std::vector<std::uint8_t> used_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

struct U64Hash {
    std::uint64_t operator()(std::uint64_t k) const { return mix64(k + 0x9E3779B97F4A7C15ULL); }
};

}  // namespace morva::tarnel
