# SPDX-License-Identifier: MIT
# ARC and ZOO readers benchmark: each reader in process beside nomarch -p
# and lsar -t on the same archives of about 100 MB.
add_executable(bench_arc_zoo ${CMAKE_CURRENT_LIST_DIR}/arc_zoo_bench.cpp)
target_include_directories(bench_arc_zoo PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_arc_zoo PRIVATE platform_archive_formats)
