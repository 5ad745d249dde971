"""Runs the native checks of the features loop and voxel index."""


def test_native_features_checks(native_check):
    native_check("features_test", timeout=120)
