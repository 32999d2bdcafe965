# Warnings are errors on our own code only; third-party headers come in as system includes.
# -Wmismatched-new-delete is off: g++ 12 reports it falsely for Asio's coroutine frames, which pair
# their own operator new and delete.
function(tolvek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-mismatched-new-delete)
endfunction()
