// Open-addressing hash map (linear probing, power-of-two capacity, load factor at most one
// half, no deletion). Key and value sit side by side, so a probe reads one slot; nothing
// is allocated per entry, which keeps it usable inside per-point loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morva {

// splitmix64 finaliser: every output bit depends on every input bit.
inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct MixHash64 {
    std::uint64_t operator()(std::uint64_t k) const { return mix64(k + 0x9E3779B97F4A7C15ULL); }
};

template <class Key, class Value, class Hash>
class FlatMap {
public:
    FlatMap() = default;
    explicit FlatMap(std::size_t expected) { reserve(expected); }

    // Room for `expected` keys without growing.
    void reserve(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        if (cap > slots_.size()) rehash(cap);
    }

    std::size_t size() const { return size_; }

    const Value* find(const Key& key) const {
        if (size_ == 0) return nullptr;
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }

    Value value_or(const Key& key, Value fallback) const {
        const Value* v = find(key);
        return v != nullptr ? *v : fallback;
    }

    // The value of `key`, inserted as `value` when absent, and whether it was inserted.
    std::pair<Value*, bool> try_emplace(const Key& key, const Value& value) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) {
                s = Slot{key, value, true};
                ++size_;
                return {&s.value, true};
            }
            if (s.key == key) return {&s.value, false};
        }
    }

    Value& get_or_insert(const Key& key, const Value& init) { return *try_emplace(key, init).first; }

    // Calls fn(key, value) for every entry, in slot order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Slot& s : slots_) {
            if (s.used) fn(s.key, s.value);
        }
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    std::size_t slot_of(const Key& key) const { return static_cast<std::size_t>(Hash{}(key)) & mask_; }

    void rehash(std::size_t cap) {
        std::vector<Slot> old(cap);
        old.swap(slots_);
        mask_ = cap - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            std::size_t j = slot_of(s.key);
            while (slots_[j].used) j = (j + 1) & mask_;
            slots_[j] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace morva
