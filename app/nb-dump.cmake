# The capture helper: standalone, linked with libpcap only, so that it can be
# installed with just the capture capability.
add_executable(nb-dump ${CMAKE_CURRENT_LIST_DIR}/nb-dump.cc)
target_compile_options(nb-dump PRIVATE ${NB_WARNINGS})
target_include_directories(nb-dump PRIVATE ${PROJECT_SOURCE_DIR}/src)  # header-only helpers
target_link_libraries(nb-dump PRIVATE PkgConfig::PCAP)
include(${PROJECT_SOURCE_DIR}/packaging/package.cmake)
