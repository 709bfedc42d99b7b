nb_bench(packet_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_decode.cc DEPS nb_capture)
target_compile_definitions(bench_packet_decode PRIVATE NB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
