nb_fuzz(mongo_opmsg SOURCES ${CMAKE_CURRENT_LIST_DIR}/mongo_opmsg.cc DEPS nb_mongo
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mongo_opmsg)
