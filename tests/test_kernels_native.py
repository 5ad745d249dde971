"""Runs the native checks of the geometry kernels and the cell key."""


def test_native_kernel_checks(native_check):
    native_check("kernels_test")
