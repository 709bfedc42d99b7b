nb_fuzz(tcp_reassembly SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_reassembly.cc DEPS nb_tcp
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/tcp_reassembly)
