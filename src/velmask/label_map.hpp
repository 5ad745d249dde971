// Map from a label, or a pair of labels packed into 64 bits, to a region index or a
// contact count: label lookups and per-pair counts sit in the hot loops.
#pragma once

#include <cstdint>

#include "frame/flat_map.hpp"

namespace morva::velmask {

using LabelMap = FlatMap<std::uint64_t, std::int32_t, MixHash64>;

}  // namespace morva::velmask
