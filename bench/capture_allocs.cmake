nb_bench(capture_allocs SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_allocs.cc DEPS nb_tcp)
