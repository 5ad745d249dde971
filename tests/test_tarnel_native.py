"""Builds and runs the native checks of tarnel's building blocks (voxel components,
chunk grids, refit schedule, seed draw, clamps, reconciliation, leftovers, grower, the
normals of the single-region grower)."""

TARNEL_SOURCES = ["voxel_components.cpp", "region_growth.cpp", "chunk_grower.cpp", "chunking.cpp",
                  "leftovers.cpp", "neighbour_regions.cpp", "reconcile.cpp", "spatial_order.cpp", "seeded_grower.cpp"]


def test_native_tarnel_checks(native_check):
    native_check("tarnel_test", [f"tarnel/{name}" for name in TARNEL_SOURCES])
