# A static library of one folder: public headers in include/, private ones in src/.
#
#   kvo_library(<target> SOURCES files... [DEPS targets...] [PRIVATE_DEPS targets...])
function(kvo_library target)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# Unit tests of one folder: every tests/<folder>/*_test.cpp is one GoogleTest
# executable named <prefix>_<file name>, linked with LIBS and the test main.
# Tests may include the folder's private headers (src/).
#
#   kvo_tests(<prefix> <folder> LIBS targets... [NETNS] [LABELS ...] [EXCLUDE names...])
# NETNS runs each test inside a fresh network namespace (scripts/in-netns).
function(kvo_tests prefix folder)
  if(NOT KVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "" "LIBS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT tests)
    message(FATAL_ERROR "no tests in ${CMAKE_CURRENT_SOURCE_DIR}/tests/${folder}")
  endif()
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    if(name IN_LIST T_EXCLUDE)
      continue()
    endif()
    set(exe ${prefix}_${name})
    add_executable(${exe} ${test_source})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${T_LIBS} kvo_test_main)
    if(T_NETNS)
      kvo_register_tests(${exe} NETNS LABELS ${T_LABELS})
    else()
      kvo_register_tests(${exe} LABELS ${T_LABELS})
    endif()
  endforeach()
endfunction()

#   kvo_register_tests(<exe> [NETNS] [LABELS ...] [TIMEOUT s])
function(kvo_register_tests exe)
  cmake_parse_arguments(R "NETNS" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 600)
  endif()
  set(emulator "")
  if(KVO_SANITIZE)
    # Sanitizer settings for the test and every process it starts, through
    # its emulator (a list-valued ENVIRONMENT would be flattened like the
    # labels): see scripts/sanitizer-env.
    list(APPEND emulator ${PROJECT_SOURCE_DIR}/scripts/sanitizer-env
      ${CMAKE_BINARY_DIR}/sanitizer-reports ${KVO_SYMBOLIZER})
  endif()
  if(R_NETNS)
    # Every test (and the listing) runs in a namespace of its own: see scripts/in-netns.
    list(APPEND emulator ${PROJECT_SOURCE_DIR}/scripts/in-netns)
    set(R_LABELS "netns;${R_LABELS}")
  endif()
  if(emulator)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  set(properties TIMEOUT ${R_TIMEOUT})
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    TEST_PREFIX "${exe}.")
  # Labels are set after discovery: gtest_discover_tests writes its
  # properties out flattened, which keeps only the first of several labels.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${R_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
