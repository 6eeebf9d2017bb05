# SPDX-License-Identifier: MIT
# DOS services benchmark: a directory walk with find first/next, opens and
# reads over a folder drive, and the memory the walk keeps.
add_executable(bench_dos ${CMAKE_CURRENT_LIST_DIR}/dos_bench.cpp)
target_link_libraries(bench_dos PRIVATE platform)
