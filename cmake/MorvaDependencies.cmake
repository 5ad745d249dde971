# Third-party dependencies, all as imported targets. Eigen and nanoflann come from
# Debian packages; a missing header stops the configure step with the package name.

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
# The binding frame (src/frame/py/) uses a few of pybind11's internals: only the releases it
# was tested with are taken (src/frame/py/binding_version.hpp checks the same range).
find_package(pybind11 3.0.1...<3.2 CONFIG REQUIRED)

find_package(Eigen3 3.4 QUIET NO_MODULE)
if(NOT TARGET Eigen3::Eigen)
  message(FATAL_ERROR
    "Eigen 3.4 headers (Eigen/Dense) not found: install the Debian package libeigen3-dev "
    "(apt-get install libeigen3-dev)")
endif()

# frame/kdtree.hpp is written against the 1.4 series: 1.5 renamed names it uses
# (SearchParams, the index's point order vAcc), so a newer release is refused here rather
# than failing deep in the build. Debian's nanoflann 1.4.3 announces itself as 1.4.2 in its
# CMake config.
find_package(nanoflann 1.4...<1.5 QUIET CONFIG)
if(NOT TARGET nanoflann::nanoflann)
  if(nanoflann_CONSIDERED_VERSIONS)
    list(JOIN nanoflann_CONSIDERED_VERSIONS ", " found_versions)
    list(JOIN nanoflann_CONSIDERED_CONFIGS ", " found_configs)
    message(FATAL_ERROR
      "nanoflann ${found_versions} found (${found_configs}), but morva needs a 1.4.x release "
      "(1.5 renamed names that it uses): install the Debian package libnanoflann-dev of the "
      "1.4 series, or point nanoflann_DIR at the CMake config of a 1.4.x installation")
  endif()
  message(FATAL_ERROR
    "nanoflann headers (nanoflann.hpp) not found: install the Debian package libnanoflann-dev "
    "(apt-get install libnanoflann-dev)")
endif()

find_package(OpenMP REQUIRED COMPONENTS CXX)
