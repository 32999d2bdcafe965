# Test programs build with the headers every test unit includes precompiled, and at -O1 in the
# optimised configurations: the tests exercise the library, which keeps its own -O2; the test
# units themselves gain little from -O2 but take about half again as long to compile.
function(tolvek_test_program target)
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()
