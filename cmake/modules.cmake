# A static library of one folder: public headers in include/, private ones
# beside its sources in src/<FOLDER>, which is its private include root alone:
# another library cannot reach them, so a layer that includes another's
# internals fails to compile instead of only linking more. Without FOLDER
# (sources directly in src/) a library has no private root.
#
#   kvo_library(<target> [FOLDER folder] SOURCES files... [DEPS targets...] [PRIVATE_DEPS targets...])
function(kvo_library target)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(L_FOLDER)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/${L_FOLDER})
  endif()
  target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# Unit tests of one folder: every tests/<folder>/*_test.cpp is one GoogleTest
# executable named <prefix>_<file name>, linked with LIBS and the test main
# (kvo_test_main, which initialises GStreamer; MAIN names another, such as
# kvo_test_main_plain). Tests may include the folder's private headers (src/<folder>).
#
#   kvo_tests(<prefix> <folder> LIBS targets... [MAIN target] [NETNS] [LABELS ...] [EXCLUDE names...])
# NETNS runs each test inside a fresh network namespace (scripts/in-netns).
function(kvo_tests prefix folder)
  if(NOT KVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "MAIN" "LIBS;LABELS;EXCLUDE" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN kvo_test_main)
  endif()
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
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} ${T_MAIN})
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
  # The build lists each executable's tests. A listing takes a fraction of a
  # second, but a tree built at the lowest priority beside other work (as
  # .ci/run builds the clang tree) may wait long for a processor.
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 600
    PROPERTIES ${properties}
    TEST_PREFIX "${exe}.")
  # Labels are set after discovery: gtest_discover_tests writes its
  # properties out flattened, which keeps only the first of several labels.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${R_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
