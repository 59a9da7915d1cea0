# Precompiled headers (KVO_PCH, which the scripts' trees turn on): nearly every
# translation unit parses the same heavy headers (Asio, fmt, nlohmann,
# GoogleTest), several seconds each. Off by default: ccache does not cache a
# compilation that uses a precompiled header unless told to, so a tree built
# through ccache is faster without.
#
# Each library of several sources gets its own, of the heavy headers its
# sources include (so nothing else reaches them). The tests, one source per
# executable, share one: a test compiled with the same flags as it uses it.
# Included last from the top-level CMakeLists.txt, once every target exists.
option(KVO_PCH "Precompile the heavy headers (Asio, fmt, nlohmann, GoogleTest)" OFF)
if(NOT KVO_PCH)
  return()
endif()

set(kvo_pch_heavy_include_regex "^#include <((boost/asio|boost/beast|nlohmann|fmt|gtest|gmock)[^>]*)>")

function(kvo_pch_targets_of dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kvo_pch_targets_of(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The heavy headers that SOURCES of a target in DIR include themselves.
function(kvo_pch_heavy_headers dir out)
  set(headers "")
  foreach(source ${ARGN})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    file(STRINGS ${source} lines REGEX "${kvo_pch_heavy_include_regex}")
    foreach(line ${lines})
      string(REGEX REPLACE "${kvo_pch_heavy_include_regex}.*" "<\\1>" header "${line}")
      list(APPEND headers ${header})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

kvo_pch_targets_of(${PROJECT_SOURCE_DIR} kvo_all_targets)

if(KVO_BUILD_TESTS)
  # Only headers of what every test links (the test main's libraries) go in,
  # and it takes its flags from them.
  file(WRITE ${CMAKE_BINARY_DIR}/kvo_test_pch.cpp "")
  add_library(kvo_test_pch OBJECT ${CMAKE_BINARY_DIR}/kvo_test_pch.cpp)
  target_link_libraries(kvo_test_pch PRIVATE kvo_test_main fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(kvo_test_pch PRIVATE
    <gtest/gtest.h> <fmt/format.h> <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <chrono> <filesystem> <fstream> <functional> <future> <regex> <string> <thread> <vector>)
  get_target_property(kvo_test_pch_options kvo_test_pch COMPILE_OPTIONS)
endif()

foreach(target ${kvo_all_targets})
  get_target_property(type ${target} TYPE)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(type STREQUAL "EXECUTABLE" AND KVO_BUILD_TESTS AND target MATCHES "_test$|^kvo_corvane_e2e_")
    # A test with flags of its own, or another main (whose libraries bring
    # other flags: without GStreamer's, no -pthread), keeps to itself.
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options STREQUAL kvo_test_pch_options AND "kvo_test_main" IN_LIST libs)
      target_precompile_headers(${target} REUSE_FROM kvo_test_pch)
    endif()
  elseif(type STREQUAL "STATIC_LIBRARY")
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count GREATER 1)
      kvo_pch_heavy_headers(${dir} headers ${sources})
      if(headers)
        target_precompile_headers(${target} PRIVATE ${headers})
      endif()
    endif()
  endif()
endforeach()
