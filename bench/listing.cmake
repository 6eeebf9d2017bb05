# SPDX-License-Identifier: MIT
# Listing memory benchmark: one folder of many long-named entries, listed
# through the DOS services; the bytes each entry costs at the peak and the
# walk's time, beside another build of the same benchmark when given.
add_executable(bench_listing ${CMAKE_CURRENT_LIST_DIR}/listing_bench.cpp)
target_link_libraries(bench_listing PRIVATE platform)
