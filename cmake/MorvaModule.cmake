# morva_add_module(<name> [OPENMP] [EIGEN] [GEOMETRY] SOURCES <files...>)
#
# Adds the extension module morva.<name> built from src/<name>/ and installs it into the
# package folder. Every module gets the frame's core and Python-facing helpers; the rest
# is linked only where asked for:
#   EIGEN     Eigen headers, for modules with their own dense algebra
#   GEOMETRY  plane fits, normals and the KD-tree wrapper (brings Eigen and nanoflann)
#   OPENMP    the OpenMP runtime, found beside the package first
function(morva_add_module name)
  cmake_parse_arguments(ARG "OPENMP;EIGEN;GEOMETRY" "" "SOURCES" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE morva_core morva_py)
  target_compile_options(${name} PRIVATE ${MORVA_WARNINGS})
  if(ARG_EIGEN)
    target_link_libraries(${name} PRIVATE Eigen3::Eigen)
  endif()
  if(ARG_GEOMETRY)
    target_link_libraries(${name} PRIVATE morva_geometry)
  endif()
  if(ARG_OPENMP)
    # The toolchain links with --as-needed by default, which drops the OpenMP runtime from
    # a module that has no parallel region of its own; every OpenMP module keeps it as a
    # dependency all the same, so they all load the one runtime at import (from
    # morva.libs when it is shipped there). The other libraries on the line are needed
    # anyway, so turning the option off for the module adds only the runtime.
    target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
    target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
    # The OpenMP runtime may ship in a library folder beside the package; the
    # normal loader lookup stays in place behind it.
    set_target_properties(${name} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../../morva.libs"
      BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION morva)
endfunction()
