tarvik_add_test(vellumar_calibration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_calibration_test.cpp
  LIBS vellumar)
