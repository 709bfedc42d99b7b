nb_fuzz(digest_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_parser.cc DEPS nb_digest
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/digest_parser)
