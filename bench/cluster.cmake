# SPDX-License-Identifier: MIT
# bench_cluster: the parallel-over-ssh recipe on 2 and 3 hosts in network
# namespaces beside one zentrova-collection run on the same 1,000 items
# (needs root; bench/cluster_bench.sh says why it cannot run otherwise).
if(TARGET zentrova-collection AND TARGET zentrova)
  add_custom_target(bench_cluster
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.sh ${CMAKE_BINARY_DIR}
    DEPENDS zentrova zentrova-collection sample
    USES_TERMINAL
    COMMENT "The collection recipe over ssh hosts beside one machine")
endif()
