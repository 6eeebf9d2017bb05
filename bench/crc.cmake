# SPDX-License-Identifier: MIT
# CRC routines benchmark: bench_crc_micro measures each CRC path in process
# (byte-wise, sliced, folding) over the utility's blocks and short ones.
add_executable(bench_crc_micro ${CMAKE_CURRENT_LIST_DIR}/crc_micro.cpp)
target_link_libraries(bench_crc_micro PRIVATE common)
