# Build speed: ccache that survives a fresh clone in another folder, and precompiled
# third-party headers (nlohmann/json, asio, fmt, the standard library, GoogleTest)
# shared by every target of one kind instead of parsed again in each translation unit.

# --- ccache -----------------------------------------------------------------------
# base_dir makes the paths below the source folder relative in the cache keys, and
# hash_dir=false keeps the build folder out of them, so a clone elsewhere hits the
# cache; content check because the compiler's mtime changes with every reinstall;
# the sloppiness lets ccache cache compilations that use a precompiled header.
option(PV_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(PV_CCACHE AND CCACHE_PROGRAM)
  set(PV_CCACHE_LAUNCHER
    ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_COMPILERCHECK=content
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PV_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${PV_CCACHE_LAUNCHER})
endif()

# --- linker -----------------------------------------------------------------------
# lld (Debian's lld package) links the large sanitizer and debug binaries several
# times faster than ld.bfd; gold is the fallback that binutils always brings.
set(PV_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd); empty picks lld, then gold")
if(NOT PV_LINKER)
  foreach(candidate lld gold)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -fuse-ld=${candidate} -Wl,--version
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(PV_LINKER ${candidate})
      break()
    endif()
  endforeach()
endif()
if(PV_LINKER)
  add_link_options(-fuse-ld=${PV_LINKER})
endif()

# --- precompiled headers ----------------------------------------------------------
# AUTO: only in unoptimised (Debug) builds. There parsing is a third of a file's time;
# at -O2 code generation dominates, the gain is about 5 %, and GCC 12 then reports
# -Warray-bounds from inside <string> for code that reaches it through the
# precompiled header, which it keeps quiet about otherwise.
set(PV_PCH AUTO CACHE STRING "Precompile the heavy third-party headers: ON, OFF or AUTO (Debug builds)")
if(PV_PCH STREQUAL "AUTO")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(PV_PCH_ON ON)
  else()
    set(PV_PCH_ON OFF)
  endif()
else()
  set(PV_PCH_ON ${PV_PCH})
endif()

set(PV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <stdexcept> <string> <string_view> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <asio/io_context.hpp> <asio/post.hpp>)
set(PV_PCH_TEST_HEADERS ${PV_PCH_HEADERS} <gtest/gtest.h>)


# The precompiled header is only taken when the macros its headers look at are the
# same, so every user gets the definitions the Foundation gives asio and fmt's own.
get_target_property(PV_PCH_DEFS fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
if(NOT PV_PCH_DEFS)
  set(PV_PCH_DEFS "")
endif()
list(APPEND PV_PCH_DEFS ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Applies the shared precompiled header (built with -fPIE, with GoogleTest) to every
# test program defined below `dir`. Libraries keep none: code reached through the
# header emits asio's STB_GNU_UNIQUE statics into every object, which would make
# glibc keep the shared libraries loaded after dlclose.
function(pv_apply_pch dir)
  if(NOT PV_PCH_ON OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  if(NOT TARGET pv_pch_test)
    if(PV_BUILD_TESTS)
      file(WRITE ${PROJECT_BINARY_DIR}/pv_pch/test.cpp "// Builds the test programs' precompiled header.\n")
      add_executable(pv_pch_test ${PROJECT_BINARY_DIR}/pv_pch/test.cpp)
      target_compile_definitions(pv_pch_test PRIVATE ${PV_PCH_DEFS})
      target_link_libraries(pv_pch_test PRIVATE GTest::gtest GTest::gtest_main)
      target_precompile_headers(pv_pch_test PRIVATE ${PV_PCH_TEST_HEADERS})
    endif()
  endif()
  _pv_apply_pch_dir(${dir})
endfunction()

function(_pv_apply_pch_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^pv_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(sources ${t} SOURCES)
    if(NOT sources)
      continue()
    endif()
    set(pch "")
    if(type STREQUAL "EXECUTABLE" AND TARGET pv_pch_test)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        set(pch pv_pch_test)
      endif()
    endif()
    if(pch)
      target_compile_definitions(${t} PRIVATE ${PV_PCH_DEFS})
      target_precompile_headers(${t} REUSE_FROM ${pch})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _pv_apply_pch_dir(${sub})
  endforeach()
endfunction()
