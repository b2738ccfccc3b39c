tarvik_add_test(vellumar_device_kernels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_kernels_test.cpp
  LIBS vellumar)
tarvik_add_test(vellumar_device_layer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_layer_test.cpp
  LIBS vellumar)
tarvik_add_test(vellumar_device_blob_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_blob_test.cpp
  LIBS vellumar)
