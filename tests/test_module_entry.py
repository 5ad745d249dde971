"""What Python sees of the module entry and the binding layer's conversions."""

import importlib
import sys

import numpy as np
import pytest

MODULES = ["tarnel", "subsampling", "velmask", "quorrin", "features"]


@pytest.mark.parametrize(
    "name, doc",
    [("tarnel", "Planar tarnel module"), ("subsampling", "Spatial subsampling utilities"),
     ("velmask", "Planar region merging for instance fields"),
     ("quorrin", "Plane-only RANSAC segmentation"),
     ("features", "Point cloud feature utilities")],
)
def test_module_is_the_native_extension_with_its_doc(name, doc):
    mod = importlib.import_module(f"morva.{name}")
    assert mod.__doc__ == doc
    assert mod.__file__.endswith(".so")
    assert mod.__spec__.name == f"morva.{name}"


@pytest.mark.parametrize("name", MODULES)
def test_second_import_returns_the_same_module_and_classes(name):
    full = f"morva.{name}"
    first = importlib.import_module(full)
    attrs = {k: v for k, v in vars(first).items() if not k.startswith("__")}
    del sys.modules[full]
    second = importlib.import_module(full)
    assert second is first
    for key, value in attrs.items():
        assert getattr(second, key) is value
    assert importlib.reload(second) is first


def test_tarnel_progress_alias():
    from morva import tarnel

    assert tarnel.Progress is tarnel._TarnelProgress
    assert tarnel.Progress.__name__ == "_TarnelProgress"
    assert type(tarnel.Progress()) is type(tarnel._TarnelProgress())


def test_subsampling_keyword_arguments_and_conversions():
    from morva import subsampling

    pts = [[0, 0, 0], [0.5, 0, 0]]
    by_position = subsampling.spatial_subsample_mask(pts, 1.0)
    by_keyword = subsampling.spatial_subsample_mask(min_distance=1.0, coords=pts)
    assert by_position.tolist() == by_keyword.tolist() == [True, False]
    # a NumPy scalar and an int convert to float
    assert subsampling.spatial_subsample_mask(pts, np.float64(1.0)).tolist() == [True, False]
    assert subsampling.spatial_subsample_mask(pts, 1).tolist() == [True, False]


@pytest.mark.parametrize(
    "call",
    [
        lambda s, t: s.spatial_subsample_mask([[0, 0, 0]], "1.0"),
        lambda s, t: s.spatial_subsample_mask([[0, 0, 0]], None),
        lambda s, t: s.spatial_subsample_mask(object(), 1.0),
        lambda s, t: s.spatial_subsample_mask([[0, 0, 0]]),
        lambda s, t: s.spatial_subsample_mask([[0, 0, 0]], 1.0, coords=[[0, 0, 0]]),
        lambda s, t: t.Progress().reset(2**63),
        lambda s, t: t.Progress().reset(1.0),
        lambda s, t: t.Progress().reset("1"),
        lambda s, t: t.Progress().reset(),
    ],
    ids=["str-float", "none-float", "object-array", "missing", "duplicate", "int64-overflow",
         "float-int", "str-int", "missing-total"],
)
def test_wrong_argument_types_raise_type_error(call):
    from morva import subsampling, tarnel

    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(subsampling, tarnel)


def test_generated_signatures_name_the_arguments():
    from morva import subsampling, tarnel

    sig = subsampling.spatial_subsample_mask.__doc__
    assert sig.startswith("spatial_subsample_mask(coords:")
    assert "min_distance:" in sig and "bool" in sig
    assert tarnel.Progress.reset.__doc__.startswith("reset(self: morva.tarnel._TarnelProgress, total:")


def _calls():
    """One cheap call per module that takes a progress object."""
    from morva import features, quorrin, tarnel, velmask

    pts = np.zeros((4, 3), np.float32)
    pts[:, 0] = np.arange(4)
    vh = features.compute_voxel_hash(pts, 1.0)
    return {
        "tarnel": (tarnel, lambda p: tarnel.segment_planar_regions(pts, progress=p)),
        "quorrin": (quorrin, lambda p: quorrin.segment_planes(pts, progress=p)),
        "velmask": (velmask, lambda p: velmask.merge_planar_regions(pts, np.zeros(4, np.int32), {}, p)),
        "features": (features, lambda p: features.compute_pcd_features(1.0, 1.0, pts, vh, p)),
    }


PROGRESS_MODULES = ["tarnel", "quorrin", "velmask", "features"]


@pytest.mark.parametrize("owner", PROGRESS_MODULES + ["plain-object"])
@pytest.mark.parametrize("caller", PROGRESS_MODULES)
def test_progress_objects_are_accepted_only_by_their_own_module(caller, owner, capfd):
    calls = _calls()
    call = calls[caller][1]
    progress = object() if owner == "plain-object" else calls[owner][0].Progress()
    if caller == owner:
        call(progress)
        assert progress.total() > 0
        return
    # velmask converts its progress argument inside the call
    expected = RuntimeError if caller == "velmask" else TypeError
    with pytest.raises(expected):
        call(progress)
    if owner != "plain-object":
        assert progress.total() == 0
    capfd.readouterr()


@pytest.mark.parametrize("name", PROGRESS_MODULES)
def test_progress_class_has_no_instance_dict_and_a_subclass_is_accepted(name, capfd):
    module, call = _calls()[name]
    with pytest.raises(AttributeError):
        module.Progress().extra = 1

    class Sub(module.Progress):  # not final
        pass

    progress = Sub()
    progress.extra = 1  # the Python subclass has its own attribute dict
    call(progress)
    assert progress.done() == progress.total() > 0
    capfd.readouterr()
