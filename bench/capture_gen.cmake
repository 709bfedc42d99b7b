# The generator of large MongoDB captures for the capture-throughput benchmark.
add_executable(capture_gen ${CMAKE_CURRENT_LIST_DIR}/capture_gen.cc
                           ${CMAKE_CURRENT_LIST_DIR}/capture_gen_messages.cc
                           ${CMAKE_CURRENT_LIST_DIR}/capture_gen_workload.cc)
target_include_directories(capture_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(capture_gen PRIVATE ${NB_WARNINGS})
target_link_libraries(capture_gen PRIVATE PkgConfig::PCAP PkgConfig::BSON PkgConfig::ZLIB)
