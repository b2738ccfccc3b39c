tarvik_add_test(vellumar_steps_lease_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_lease_test.cpp ${CMAKE_CURRENT_LIST_DIR}/services_step_ops_test.cpp
  LIBS vellumar)
