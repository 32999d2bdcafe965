# Test programs build with the test kind of precompiled header (cmake/precompiled_headers.cmake),
# and unoptimised in the optimised configurations: the tests exercise the library, which keeps its
# own -O2; a test unit's time goes mostly into generating code for templates (coroutine frames,
# GoogleTest, JSON), which -O0 does in about four fifths of the time -O1 takes.
function(tolvek_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  tolvek_precompiled_headers(${target} test)
endfunction()
