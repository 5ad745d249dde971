// Seeds known to fail while the chunk's remaining set keeps the same members. Growth from
// a seed depends only on the seed and on which points remain, never on the order the set
// holds them in (normals and the seed gate depend on the cloud alone), and an attempt
// that appends no region gives every point it took back. So until points leave the set
// for good, a seed that failed that way would fail again; once every remaining seed is
// such a seed, no further attempt can change the regions or which points are left.
#pragma once

#include <cstdint>
#include <vector>

namespace morva::tarnel {

class FailedSeeds {
public:
    // Seeds of local indices below `members`.
    explicit FailedSeeds(std::uint32_t members) : members_(members) {}

    // The seeds known to fail, all of them in the remaining set.
    std::uint32_t count() const { return static_cast<std::uint32_t>(seeds_.size()); }

    // Records an attempt from `seed`. `unchanged`: the set has all of its members back,
    // so the seed is known to fail. Otherwise points left the set for good and every seed
    // known so far may grow differently now: all are forgotten.
    void note(std::uint32_t seed, bool unchanged) {
        if (!unchanged) {
            for (std::uint32_t s : seeds_) marked_[s] = 0;
            seeds_.clear();
            return;
        }
        // Chunks whose every attempt takes points for good never allocate the marks.
        if (marked_.empty()) marked_.assign(members_, 0);
        if (marked_[seed]) return;
        marked_[seed] = 1;
        seeds_.push_back(seed);
    }

private:
    std::uint32_t members_;
    std::vector<std::uint8_t> marked_;   // one per member, 1 while known to fail
    std::vector<std::uint32_t> seeds_;   // the marked members, to clear them in their count
};

}  // namespace morva::tarnel
