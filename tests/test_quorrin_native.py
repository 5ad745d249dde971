"""Runs the native checks of quorrin's engine pieces (sample draw, adaptive iteration
count, largest cluster, normal estimate, extraction reports)."""


def test_native_quorrin_checks(native_check):
    native_check("quorrin_test")
