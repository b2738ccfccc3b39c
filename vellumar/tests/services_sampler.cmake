tarvik_add_test(vellumar_sampler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_sampler_test.cpp LIBS vellumar)
