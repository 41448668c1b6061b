# The service program driven over its real socket by Python clients, one test
# per tests/*_e2e.py.
if(TARGET veldrin-service)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    file(GLOB e2e_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_e2e.py)
    foreach(script IN LISTS e2e_scripts)
      get_filename_component(name ${script} NAME_WE)
      add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} $<TARGET_FILE:veldrin-service>)
      # Only a hang ends a run: the desktop files hold many sessions each,
      # and a machine whose every core is busy runs them several times slower.
      set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
    endforeach()
  endif()
endif()
