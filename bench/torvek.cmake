# SPDX-License-Identifier: MIT
# bench_torvek: MB/s of torvek over a 512 MiB file beside cat, zlib's CRC-32,
# cksum, rhash and python3-crcmod, and torvek's peak memory; beside torvek,
# the same program forced onto each other CRC path (BENCH_CRC_PATH).
find_program(BENCH_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT BENCH_SYSTEM_PYTHON3)
  find_program(BENCH_SYSTEM_PYTHON3 python3)
endif()
if(TARGET torvek AND BENCH_SYSTEM_PYTHON3)
  add_executable(bench_torvek_crc_path ${PROJECT_SOURCE_DIR}/checksum/torvek_main.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/torvek_crc_path.cpp)
  target_link_libraries(bench_torvek_crc_path PRIVATE checksum)
  add_custom_target(bench_torvek
    COMMAND ${BENCH_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/torvek_bench.py $<TARGET_FILE:torvek>
            --crc-paths $<TARGET_FILE:bench_torvek_crc_path>
    DEPENDS torvek bench_torvek_crc_path
    USES_TERMINAL
    COMMENT "Checksum utility throughput and memory")
endif()
