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
    target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
    # The OpenMP runtime may ship in a library folder beside the package; the
    # normal loader lookup stays in place behind it.
    set_target_properties(${name} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../../morva.libs"
      BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION morva)
endfunction()
