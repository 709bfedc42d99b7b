nb_bench(digest_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_parse.cc DEPS nb_digest)
