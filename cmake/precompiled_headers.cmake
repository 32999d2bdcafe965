# Precompiled headers: one header set (cmake/pch.hpp; the test programs add GoogleTest's on top in
# cmake/test_pch.hpp) for every target. GCC and clang take a precompiled header only in a unit
# compiled with the options it was made with, so the targets fall into kinds by their options
# (the library's, the test programs' -O1, the fuzzing build's two levels): the first target of a
# kind compiles the header and the others of that kind reuse it, so that a clean build compiles
# it once per kind instead of once per program.
#
# A header used wrongly is not silent: CMake adds -Winvalid-pch, which -Werror makes an error.
function(tolvek_precompiled_headers target kind)
  # The fuzzing build builds only the fuzz targets: they bring kinds of their own, so that they
  # do not wait for the release library's header.
  if(TOLVEK_FUZZ AND NOT kind MATCHES "^fuzz")
    return()
  endif()
  get_property(owner GLOBAL PROPERTY TOLVEK_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY TOLVEK_PCH_OWNER_${kind} ${target})
  if(kind STREQUAL "test")
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp)
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  endif()
endfunction()
