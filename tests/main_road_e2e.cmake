# The main road through the real program over its socket, driven from Python.
if(TARGET veldrin-service)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME main_road_e2e
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/main_road_e2e.py $<TARGET_FILE:veldrin-service>)
    set_tests_properties(main_road_e2e PROPERTIES TIMEOUT 180)
  endif()
endif()
