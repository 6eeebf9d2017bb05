# SPDX-License-Identifier: MIT
# bench_collection: zentrova-collection at -j $(nproc) beside -j 1 over 1,000
# floppy images and 1,000 ZIPs made at run time, and a ZIP member beside a
# loose file of the same size.
if(TARGET zentrova-collection AND TARGET zentrova)
  add_executable(bench_collection ${CMAKE_CURRENT_LIST_DIR}/collection_bench.cpp)
  target_link_libraries(bench_collection PRIVATE sigdb)
  add_dependencies(bench_collection zentrova zentrova-collection)
  target_compile_definitions(bench_collection PRIVATE
    ZENTROVA_PATH="$<TARGET_FILE:zentrova>"
    COLLECTION_PATH="$<TARGET_FILE:zentrova-collection>")
endif()
