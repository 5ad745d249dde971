# morva_add_module(<name> [OPENMP] [KDTREE] SOURCES <files...>)
#
# Adds the extension module morva.<name> built from src/<name>/ with the module frame
# (static library morva_frame) compiled in, and installs it into the package folder.
function(morva_add_module name)
  cmake_parse_arguments(ARG "OPENMP;KDTREE" "" "SOURCES" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE morva_frame)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${MORVA_WARNINGS})
  if(ARG_KDTREE)
    target_link_libraries(${name} PRIVATE nanoflann::nanoflann)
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
