# The bare libpcap read loop the capture-throughput benchmark compares against.
add_executable(pcap_read_floor ${CMAKE_CURRENT_LIST_DIR}/pcap_read_floor.cc)
target_compile_options(pcap_read_floor PRIVATE ${NB_WARNINGS})
target_link_libraries(pcap_read_floor PRIVATE PkgConfig::PCAP)
