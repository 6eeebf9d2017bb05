# Scan benchmarks (detection engine): bench_scan_micro measures the chunk
# search in process; bench_scan runs the scanner over a generated corpus
# beside cat.
add_executable(bench_scan_micro ${CMAKE_CURRENT_LIST_DIR}/scan_micro.cpp)
target_link_libraries(bench_scan_micro PRIVATE detect)
