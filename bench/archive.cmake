# SPDX-License-Identifier: MIT
# Archive drive benchmark: the scanner over a ZIP, a 7z, a tar and an ISO of
# one generated tree, beside the folder itself.
if(TARGET zentrova)
  add_executable(bench_archive ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
  target_include_directories(bench_archive PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(bench_archive zentrova)
  target_compile_definitions(bench_archive PRIVATE ZENTROVA_PATH="$<TARGET_FILE:zentrova>")
endif()
