nb_fuzz(delivery_gob SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_gob.cc DEPS nb_delivery
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/delivery_gob)
