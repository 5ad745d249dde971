# morva_add_module(<name> [OPENMP] [EIGEN] [GEOMETRY]
#                  ALGORITHMS <files...> BINDINGS <files...>)
#
# Adds the extension module morva.<name> from src/<name>/ and installs it into the package
# folder. The module is built in two parts:
#   morva_<name>_algorithms  a static library of the native work (ALGORITHMS): it sees no
#                            pybind11 or Python header, so it cannot touch Python objects,
#                            and the native checks of tests/cpp link it as it is
#   <name>                   the module itself (BINDINGS: argument checks, result building,
#                            registration), linked against the library above and the
#                            frame's Python-facing helpers
# Every module gets the frame's core; the rest is linked only where asked for:
#   EIGEN     Eigen headers, for modules with their own dense algebra
#   GEOMETRY  plane fits, normals and the KD-tree wrapper (brings Eigen and nanoflann)
#   OPENMP    the OpenMP runtime, found beside the package first
include(CheckIPOSupported)
check_ipo_supported(RESULT MORVA_IPO LANGUAGES CXX)

function(morva_add_module name)
  cmake_parse_arguments(ARG "OPENMP;EIGEN;GEOMETRY" "" "ALGORITHMS;BINDINGS" ${ARGN})
  set(algorithms morva_${name}_algorithms)
  add_library(${algorithms} STATIC ${ARG_ALGORITHMS})
  target_link_libraries(${algorithms} PUBLIC morva_core)
  target_compile_options(${algorithms} PRIVATE ${MORVA_WARNINGS})
  # Optimised across files like the module's own sources (pybind11 links modules with
  # link-time optimisation in optimised builds).
  set_target_properties(${algorithms} PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION_RELEASE ${MORVA_IPO}
    INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ${MORVA_IPO})
  if(ARG_EIGEN)
    target_link_libraries(${algorithms} PUBLIC Eigen3::Eigen)
  endif()
  if(ARG_GEOMETRY)
    target_link_libraries(${algorithms} PUBLIC morva_geometry)
  endif()
  if(ARG_OPENMP)
    target_link_libraries(${algorithms} PUBLIC OpenMP::OpenMP_CXX)
  endif()

  pybind11_add_module(${name} MODULE ${ARG_BINDINGS})
  target_link_libraries(${name} PRIVATE ${algorithms} morva_py)
  target_compile_options(${name} PRIVATE ${MORVA_WARNINGS})
  if(ARG_OPENMP)
    # The toolchain links with --as-needed by default, which drops the OpenMP runtime from
    # a module that has no parallel region of its own; every OpenMP module keeps it as a
    # dependency all the same, so they all load the one runtime at import (from
    # morva.libs when it is shipped there). The other libraries on the line are needed
    # anyway, so turning the option off for the module adds only the runtime.
    target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
    # The OpenMP runtime may ship in a library folder beside the package; the
    # normal loader lookup stays in place behind it.
    set_target_properties(${name} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../../morva.libs"
      BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION morva)
endfunction()
