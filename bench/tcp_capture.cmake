nb_bench(tcp_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_capture.cc DEPS nb_tcp)
