"""The row-count guard shared by every entry, at its boundaries (natively: arrays of 2^31
rows cannot be allocated in a test)."""


def test_native_row_limit_checks(native_check):
    native_check("row_limit_test")
