nb_fuzz(mongo_zlib SOURCES ${CMAKE_CURRENT_LIST_DIR}/mongo_zlib.cc DEPS nb_mongo
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mongo_zlib)
