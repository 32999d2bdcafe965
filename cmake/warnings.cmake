# Warnings are errors on our own code only; third-party headers come in as system includes.
# -Wmismatched-new-delete is off: g++ 12 reports it falsely for Asio's coroutine frames, which pair
# their own operator new and delete.
# Under the sanitizers g++ 12 reports -Wmaybe-uninitialized falsely inside Beast's headers (the
# instrumentation defeats its flow analysis); the release build keeps the warning. Under the thread
# sanitizer it also warns (-Wtsan) wherever Asio's reference counts and fenced blocks use
# std::atomic_thread_fence, which the sanitizer does not model: a note about the tool, not a fault.
# At -O3 (the Release build of scripts/bench) g++ 12 reports -Wrestrict falsely inside
# std::string's operator+ where a literal is joined with a string temporary; g++ 13 no longer does.
# With the precompiled headers g++ 12 inlines std::string's copies and resizes differently and
# then reports some of them as reads or writes past the string or past the largest object size
# (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread: a shrinking resize, a copy of a short
# literal) where none can happen, a known fault of its middle end. The sanitizer builds check
# bounds at run time.
# The fuzzing build (clang) reports its warnings without failing on them: the release build with
# g++ is the one that holds the code to them.
function(tolvek_warnings target)
  if(TOLVEK_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-mismatched-new-delete)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict> -Wno-array-bounds
      -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  if(TOLVEK_SANITIZE_KIND)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(TOLVEK_SANITIZE_KIND STREQUAL "thread")
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()
