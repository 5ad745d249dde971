// Union by rank with full path compression over the ids 0..n-1. On equal ranks the root
// of the second argument goes under the root of the first, whose rank then grows.
#pragma once

#include <cstdint>
#include <vector>

namespace morva {

class DisjointSets {
public:
    explicit DisjointSets(std::uint32_t n) : parent_(n), rank_(n, 0) {
        for (std::uint32_t i = 0; i < n; ++i) parent_[i] = i;
    }

    // Root of v's set; every id on the walked path is re-pointed at the root.
    std::uint32_t find(std::uint32_t v) {
        std::uint32_t root = v;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[v] != root) {
            const std::uint32_t next = parent_[v];
            parent_[v] = root;
            v = next;
        }
        return root;
    }

    // Joins the sets of a and b; false when they were one set already.
    bool unite(std::uint32_t a, std::uint32_t b) {
        const std::uint32_t ra = find(a);
        const std::uint32_t rb = find(b);
        if (ra == rb) return false;
        if (rank_[ra] < rank_[rb]) {
            parent_[ra] = rb;
        } else {
            parent_[rb] = ra;
            if (rank_[ra] == rank_[rb]) ++rank_[ra];
        }
        return true;
    }

private:
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint32_t> rank_;
};

}  // namespace morva
