"""Runs the native checks of tarnel's building blocks (voxel components, chunk grids,
refit schedule, seed draw, clamps, reconciliation, leftovers, grower, the normals of the
single-region grower)."""


def test_native_tarnel_checks(native_check):
    native_check("tarnel_test")
