// Seeds known to fail while the chunk's remaining set keeps the same members. Growth from
// a seed depends only on the seed and on which points remain, never on the order the set
// holds them in (normals and the seed gate depend on the cloud alone), and an attempt
// that appends no region gives every point it took back. So until points leave the set
// for good, a seed that failed would fail again in the same way: its attempt is kept as
// the log of the set's changes and replayed instead of grown, which leaves the set's
// order exactly as growing would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnel/point_index.hpp"

namespace morva::tarnel {

class FailedSeeds {
public:
    // Seeds of local indices below `members`. At most `log_budget` logged indices are kept
    // in all and `attempt_limit` per attempt, so that an attempt that takes a large region
    // for good logs little; a seed whose log does not fit is still known to fail, and is
    // grown again when drawn. `keep_logs` false keeps no log.
    FailedSeeds(std::uint32_t members, std::size_t log_budget, std::size_t attempt_limit, bool keep_logs)
        : members_(members), budget_(log_budget), attempt_limit_(attempt_limit), keep_logs_(keep_logs) {}

    // The seeds known to fail, all of them in the remaining set.
    std::size_t count() const { return seeds_.size(); }

    // Repeats the kept attempt of `seed` on `remaining`, from the draw's erase on, and
    // returns true; false (nothing done) when no log of it is kept.
    bool replay(std::uint32_t seed, IndexedSet& remaining) const {
        if (log_at_.empty() || log_at_[seed] >= kNoLog) return false;
        const std::uint32_t* it = logs_.data() + log_at_[seed];
        const std::uint32_t* const end = it + 1 + *it;
        for (++it; it != end; ++it) remaining.toggle(*it);
        return true;
    }

    // Starts logging the changes of an attempt, before its seed leaves `remaining`.
    void begin(IndexedSet& remaining) {
        if (!keep_logs_) return;
        start_ = logs_.size();
        logs_.push_back(0);  // the length, set when the log is kept
        remaining.start_log(logs_, std::min(budget_, logs_.size() + attempt_limit_));
    }

    // Ends the attempt of `seed` that begin() started. `unchanged`: the set has all of its
    // members back, so the seed is known to fail (with its log, when complete). Otherwise
    // points left the set for good and everything known is forgotten.
    void end(std::uint32_t seed, IndexedSet& remaining, bool unchanged) {
        bool complete = false;
        if (keep_logs_) {
            remaining.stop_log();
            complete = remaining.log_complete();
        }
        if (!unchanged) {
            for (std::uint32_t s : seeds_) log_at_[s] = kUnknown;
            seeds_.clear();
            logs_.clear();
            return;
        }
        if (log_at_.empty()) log_at_.assign(members_, kUnknown);
        std::uint32_t& at = log_at_[seed];
        if (at == kUnknown) {
            seeds_.push_back(seed);
            at = kNoLog;
        }
        if (!keep_logs_) return;
        if (complete && at == kNoLog) {
            at = static_cast<std::uint32_t>(start_);
            logs_[start_] = static_cast<std::uint32_t>(logs_.size() - start_ - 1);
        } else {
            logs_.resize(start_);
        }
    }

private:
    static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
    static constexpr std::uint32_t kNoLog = 0xFFFFFFFEu;

    std::uint32_t members_;
    std::size_t budget_;
    std::size_t attempt_limit_;
    bool keep_logs_;
    // Per member: where its log starts in logs_, kNoLog (known, no log) or kUnknown;
    // allocated at the first failure that leaves the set as it was.
    std::vector<std::uint32_t> log_at_;
    std::vector<std::uint32_t> seeds_;
    // Kept logs one after another, each its length followed by the logged indices.
    std::vector<std::uint32_t> logs_;
    std::size_t start_ = 0;
};

}  // namespace morva::tarnel
