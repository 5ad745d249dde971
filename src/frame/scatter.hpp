// Scatter matrix of difference vectors, accumulated as its six distinct entries in single
// precision (the sum of d d^T, not divided by the count). Every neighbourhood and region
// fit of the package sums through this one type, so they all round alike.
#pragma once

#include <cstddef>

#include <Eigen/Core>

#include "frame/point_cloud.hpp"

namespace morva {

struct ScatterSums {
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
    std::size_t count = 0;

    void add(float dx, float dy, float dz) {
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
        ++count;
    }
    // Adds the difference q - p.
    void add(const Vec3f& q, const Vec3f& p) { add(q[0] - p[0], q[1] - p[1], q[2] - p[2]); }
    void add(const ScatterSums& o) {
        xx += o.xx;
        xy += o.xy;
        xz += o.xz;
        yy += o.yy;
        yz += o.yz;
        zz += o.zz;
        count += o.count;
    }

    Eigen::Matrix3f matrix() const {
        Eigen::Matrix3f m;
        m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        return m;
    }
};

}  // namespace morva
