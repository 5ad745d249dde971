// The one value of pi and the degree/radian conversions built on it. Both conversions
// multiply first and divide second, so their float results are fixed.
#pragma once

namespace morva {

inline constexpr float kPi = 3.1415927f;

inline constexpr float degrees_to_radians(float degrees) { return degrees * kPi / 180.0f; }

inline constexpr float radians_to_degrees(float radians) { return radians * 180.0f / kPi; }

}  // namespace morva
