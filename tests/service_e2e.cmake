# The service program driven over its real socket by a Python client.
if(TARGET veldrin-service)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME service_e2e
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/service_e2e.py $<TARGET_FILE:veldrin-service>)
    set_tests_properties(service_e2e PROPERTIES TIMEOUT 120)
  endif()
endif()
