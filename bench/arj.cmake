# SPDX-License-Identifier: MIT
# ARJ decoding benchmark: the project's reader beside `arj t` on the same
# archives of every method.
add_executable(bench_arj ${CMAKE_CURRENT_LIST_DIR}/arj_bench.cpp)
target_include_directories(bench_arj PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_arj PRIVATE platform_archive_formats)
