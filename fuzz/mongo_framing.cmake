nb_fuzz(mongo_framing SOURCES ${CMAKE_CURRENT_LIST_DIR}/mongo_framing.cc DEPS nb_mongo
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mongo_framing)
