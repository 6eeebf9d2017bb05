# SPDX-License-Identifier: MIT
# Console benchmark: what drawing costs the scan (the per-file progress line
# and key poll) and how fast the transcript writes its lines.
add_executable(bench_console ${CMAKE_CURRENT_LIST_DIR}/console_bench.cpp)
target_link_libraries(bench_console PRIVATE platform_console)
