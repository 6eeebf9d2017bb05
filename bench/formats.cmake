# SPDX-License-Identifier: MIT
# Formats benchmark: the LZH reader and the old ZIP methods' decoders in
# process, beside `lha p` and `unzip -p` on the same generated archives.
add_executable(bench_formats ${CMAKE_CURRENT_LIST_DIR}/formats_bench.cpp)
target_include_directories(bench_formats PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_formats PRIVATE platform_archive_formats common)
