# SPDX-License-Identifier: MIT
# Scan benchmarks (detection engine): bench_scan_micro measures the chunk
# search in process; bench_scan runs the scanner over a generated corpus
# beside cat.
add_executable(bench_scan_micro ${CMAKE_CURRENT_LIST_DIR}/scan_micro.cpp)
target_link_libraries(bench_scan_micro PRIVATE detect)

if(TARGET zentrova)
  add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp)
  target_link_libraries(bench_scan PRIVATE detect)
  add_dependencies(bench_scan zentrova)
  target_compile_definitions(bench_scan PRIVATE
    ZENTROVA_PATH="$<TARGET_FILE:zentrova>"
    SCAN_CORPUS_DIR="${CMAKE_BINARY_DIR}/scan-corpus"
    REAL_CORPUS_DIR="${CMAKE_BINARY_DIR}/real-corpus")
endif()
