# bench_torvek: MB/s of torvek over a 512 MiB file beside cat, zlib's CRC-32,
# cksum, rhash and python3-crcmod, and torvek's peak memory.
find_program(BENCH_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT BENCH_SYSTEM_PYTHON3)
  find_program(BENCH_SYSTEM_PYTHON3 python3)
endif()
if(TARGET torvek AND BENCH_SYSTEM_PYTHON3)
  add_custom_target(bench_torvek
    COMMAND ${BENCH_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/torvek_bench.py $<TARGET_FILE:torvek>
    DEPENDS torvek
    USES_TERMINAL
    COMMENT "Checksum utility throughput and memory")
endif()
