# The compiler itself: co_await on a temporary with a destructor, built with
# the project's flags and Asio's coroutine settings (from vd-async).
if(NOT VD_TESTS)
  return()
endif()
add_executable(toolchain-co-await-temporary ${CMAKE_CURRENT_LIST_DIR}/toolchain/co_await_temporary.cpp)
target_link_libraries(toolchain-co-await-temporary PRIVATE vd-async)
# -O2 even in Debug builds: the miscompilation shows with optimisation.
target_compile_options(toolchain-co-await-temporary PRIVATE -O2)
set_target_properties(toolchain-co-await-temporary PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME toolchain.co_await_temporary COMMAND toolchain-co-await-temporary)
