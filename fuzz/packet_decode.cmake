# The decoder's own sources are compiled into the target so that libFuzzer's coverage
# instrumentation sees them; the decoder needs nothing else of the program.
nb_fuzz(packet_decode
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_decode.cc ${PROJECT_SOURCE_DIR}/src/capture/packet.cc
                ${PROJECT_SOURCE_DIR}/src/net/endpoint.cc
        DEPS PkgConfig::PCAP
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/packet_decode)
