"""The body of tarnel: what it registers, in which order, with which arguments."""

import re

from morva import tarnel


def test_registrations_in_order():
    names = [k for k in vars(tarnel) if not k.startswith("__")]
    assert names == ["_TarnelProgress", "Progress", "SeededGrower", "estimate_parameters",
                     "segment_planar_regions"]
    assert tarnel.__doc__ == "Planar tarnel module"


def arguments(doc):
    """(name, default) pairs of the first line of a generated signature."""
    first = doc.strip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    parts = re.split(r", (?=\w+: )", inside)
    return [(p.split(":")[0], p.split(" = ")[1] if " = " in p else "") for p in parts]


def test_signatures_name_every_argument_with_its_default():
    assert arguments(tarnel.SeededGrower.__init__.__doc__) == [
        ("self", ""), ("coords", ""), ("normals", "None"), ("normal_mode", "'compute'"), ("params", "{}")]
    assert arguments(tarnel.SeededGrower.grow.__doc__) == [("self", ""), ("seed_index", "")]
    assert arguments(tarnel.estimate_parameters.__doc__) == [
        ("coords", ""), ("sample_size", "50000"), ("seed", "0")]
