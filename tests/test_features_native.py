"""Runs the native checks of the features loop, voxel index and thread probe."""


def test_native_features_checks(native_check):
    native_check("features_test", timeout=120)


def test_native_team_size_checks(native_check):
    native_check("team_size_test", timeout=60)
