// Index spaces of the grower. A chunk works on its members through dense local indices
// 0..m-1; `LocalIndex` maps them to cloud indices and back. The whole cloud is the
// identity case (SeededGrower, global reassignment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frame/flat_map.hpp"
#include "frame/row_limit.hpp"

namespace morva::tarnel {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

class LocalIndex {
public:
    // Every cloud point, local index = cloud index.
    static LocalIndex identity(std::uint32_t n) {
        LocalIndex idx;
        idx.identity_ = true;
        idx.size_ = n;
        return idx;
    }

    // The members (ascending cloud indices) of a cloud of n_total points. Large chunks
    // get a flat array over the cloud, small ones a hash map, so the memory stays
    // proportional to the member count. The result is a view: it holds a reference to
    // `members`, which must outlive it (a copy would cost a second member list per chunk).
    static LocalIndex of_members(const std::vector<std::uint32_t>& members, std::size_t n_total) {
        LocalIndex idx;
        idx.members_ = &members;
        idx.size_ = static_cast<std::uint32_t>(members.size());
        if (n_total <= members.size() * 8) {
            idx.dense_.assign(n_total, kNoIndex);
            for (std::uint32_t l = 0; l < idx.size_; ++l) idx.dense_[members[l]] = l;
        } else {
            idx.hashed_ = true;
            idx.map_.reserve(members.size());
            for (std::uint32_t l = 0; l < idx.size_; ++l) idx.map_.try_emplace(members[l], l);
        }
        return idx;
    }

    std::uint32_t size() const { return size_; }
    bool is_identity() const { return identity_; }

    std::uint32_t global(std::uint32_t l) const { return identity_ ? l : (*members_)[l]; }

    // Local index of cloud point g, or kNoIndex when g is not a member.
    std::uint32_t local(std::uint32_t g) const {
        if (identity_) return g;
        if (!hashed_) return dense_[g];
        return map_.value_or(g, kNoIndex);
    }

private:
    struct Hash32 {
        std::uint32_t operator()(std::uint32_t k) const { return k * 0x9E3779B1u; }
    };
    bool identity_ = false;
    bool hashed_ = false;
    std::uint32_t size_ = 0;
    const std::vector<std::uint32_t>* members_ = nullptr;
    std::vector<std::uint32_t> dense_;
    FlatMap<std::uint32_t, std::uint32_t, Hash32> map_;
};

// A set of local indices with O(1) insert, erase and access by position, so that a
// uniform draw is one array read. Iteration order is the order of `items()`.
class IndexedSet {
public:
    // An empty set over local indices 0..n-1.
    void reset(std::uint32_t n) {
        items_.clear();
        items_.reserve(n);
        pos_.assign(n, kNoIndex);
    }
    void fill_all(std::uint32_t n) {
        reset(n);
        for (std::uint32_t l = 0; l < n; ++l) {
            pos_[l] = l;
            items_.push_back(l);
        }
    }
    void assign(std::uint32_t n, const std::vector<std::uint32_t>& values) {
        reset(n);
        for (std::uint32_t l : values) insert(l);
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(items_.size()); }
    bool empty() const { return items_.empty(); }
    bool contains(std::uint32_t l) const { return pos_[l] != kNoIndex; }
    std::uint32_t at(std::uint32_t k) const { return items_[k]; }
    const std::vector<std::uint32_t>& items() const { return items_; }

    void insert(std::uint32_t l) {
        if (pos_[l] != kNoIndex) return;
        pos_[l] = static_cast<std::uint32_t>(items_.size());
        items_.push_back(l);
    }
    void erase(std::uint32_t l) {
        const std::uint32_t p = pos_[l];
        if (p == kNoIndex) return;
        const std::uint32_t last = items_.back();
        items_[p] = last;
        pos_[last] = p;
        items_.pop_back();
        pos_[l] = kNoIndex;
    }

private:
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> pos_;
};

// Clouds are indexed with unsigned 32-bit values, the last one reserved as "none".
inline void require_indexable(std::size_t n) {
    require_rows_below(n, kRowsBelowUnsigned32, "coords");
}

}  // namespace morva::tarnel
