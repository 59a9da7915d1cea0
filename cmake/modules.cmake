# One static library per module: corvane_<module> from src/<module>.cpp and
# src/<module>_*.cpp, so a module builds (and its tests run) on its own.
#
#   kvo_module(<lib> <module> [DEPS targets...])
function(kvo_module lib module)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/${module}.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/${module}_*.cpp)
  set(target ${lib}_${module})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Unit tests of a module: every tests/<module>*_test.cpp is one GoogleTest
# executable linked with the module.
#
#   kvo_module_tests(<lib> <module> [LIBS targets...] [NETNS] [LABELS ...])
# NETNS runs each test inside a fresh network namespace (scripts/in-netns).
function(kvo_module_tests lib module)
  if(NOT KVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${module}*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    set(exe ${lib}_${name})
    add_executable(${exe} ${test_source})
    target_link_libraries(${exe} PRIVATE ${lib}_${module} ${T_LIBS} kvo_test_main)
    kvo_register_tests(${exe} ${T_NETNS} LABELS ${T_LABELS})
  endforeach()
endfunction()

#   kvo_register_tests(<exe> [NETNS] [LABELS ...] [TIMEOUT s])
function(kvo_register_tests exe)
  cmake_parse_arguments(R "NETNS" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 600)
  endif()
  if(R_NETNS)
    # Every test (and the listing) runs in a namespace of its own: see scripts/in-netns.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns)
    set(R_LABELS "netns;${R_LABELS}")
  endif()
  set(properties TIMEOUT ${R_TIMEOUT} LABELS "${R_LABELS}")
  if(KVO_SANITIZE)
    # GLib's slice allocator and its one-time globals would drown real leaks.
    list(APPEND properties ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/lsan.supp:fast_unwind_on_malloc=0\;G_SLICE=always-malloc")
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    TEST_PREFIX "${exe}.")
endfunction()

# Tests of the shared runtime pieces: tests/{channel,poison_lock,...}_test.cpp.
function(kvo_runtime_tests)
  if(NOT KVO_BUILD_TESTS)
    return()
  endif()
  foreach(name channel async_mutex poison_lock blocking_pool spawn panic error json_text platform log_dispatch)
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_test.cpp)
    if(EXISTS ${src})
      add_executable(corvane_${name}_test ${src})
      target_link_libraries(corvane_${name}_test PRIVATE corvane_runtime kvo_test_main)
      kvo_register_tests(corvane_${name}_test)
    endif()
  endforeach()
endfunction()

# Session tests need GStreamer and WebRTC: each runs in its own network namespace.
function(kvo_sessions_tests)
  if(NOT KVO_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/streaming_session*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_manager*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    add_executable(corvane_${name} ${test_source})
    target_link_libraries(corvane_${name} PRIVATE corvane_sessions $<TARGET_NAME_IF_EXISTS:kvo_testing_camera> $<TARGET_NAME_IF_EXISTS:kvo_testing_signaling> $<TARGET_NAME_IF_EXISTS:kvo_testing_certs> kvo_test_main)
    kvo_register_tests(corvane_${name} NETNS LABELS media)
  endforeach()
endfunction()
