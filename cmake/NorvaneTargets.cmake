# One folder is one library: its sources are the *.c/*.cpp files beside the CMakeLists.txt,
# its tests the files under tests/. Tests under tests/kernel/ need root or a kernel feature:
# they carry the CTest label "kernel" and run one at a time.

function(norvane_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _sources)
    # A folder whose first sources have not been written yet still offers its headers and links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} norvane_warnings)
  if(NORVANE_TESTS)
    norvane_tests(${name} ${ARG_TEST_LIBS})
  endif()
endfunction()

function(norvane_tests lib)
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB _unit CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.c)
  file(GLOB _kernel CONFIGURE_DEPENDS ${_dir}/kernel/*.cpp ${_dir}/kernel/*.c)
  file(GLOB _support CONFIGURE_DEPENDS ${_dir}/support/*.cpp ${_dir}/support/*.c)
  set(_libs ${lib} ${ARGN})
  if(_support)
    # Compiled once, linked into every test program that needs it (other libraries' ones too).
    add_library(${lib}_test_support OBJECT ${_support})
    target_include_directories(${lib}_test_support PUBLIC ${_dir})
    target_link_libraries(${lib}_test_support PUBLIC ${_libs} GTest::gmock GTest::gtest
                          PRIVATE norvane_warnings)
    target_compile_definitions(${lib}_test_support PRIVATE
      NORVANE_TEST_DATA_DIR="${_dir}/data")
    list(APPEND _libs ${lib}_test_support)
  endif()
  if(_unit)
    _norvane_test_binary(${lib}_tests "${_unit}" "" ${_libs})
  endif()
  if(_kernel)
    _norvane_test_binary(${lib}_kernel_tests "${_kernel}" "kernel" ${_libs})
  endif()
endfunction()

function(_norvane_test_binary target sources label)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main norvane_warnings)
  target_compile_definitions(${target} PRIVATE
    NORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  set(_props TIMEOUT 300)
  if(label)
    list(APPEND _props LABELS ${label} RESOURCE_LOCK kernel RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
