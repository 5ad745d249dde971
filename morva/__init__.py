"""Geometric analysis of 3-D point clouds.

The native modules are imported on demand, for example ``from morva import subsampling``.
"""
