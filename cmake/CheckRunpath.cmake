# Test: every deliverable, as built and as installed, finds libraries only through
# absolute or $ORIGIN-relative RPATH/RUNPATH entries. The loader resolves an empty
# or relative entry against the folder the program is started in.
#
#   cmake -DBUILT=<files> -DBUILD_DIR=<build tree> -DPREFIX=<scratch folder>
#         -DINSTALLED=<files below the prefix> -P CheckRunpath.cmake
cmake_minimum_required(VERSION 3.25)

set(faults "")
function(check file)
  if(NOT EXISTS "${file}")
    list(APPEND faults "${file}: missing")
    set(faults "${faults}" PARENT_SCOPE)
    return()
  endif()
  file(READ_ELF "${file}" RPATH rpath RUNPATH runpath CAPTURE_ERROR error)
  if(error)
    list(APPEND faults "${file}: ${error}")
  endif()
  foreach(kind rpath runpath)
    if("${${kind}}" STREQUAL "")
      continue()
    endif()
    # Empty entries stay list elements (and fail the test below).
    string(REPLACE ":" ";" entries "${${kind}}")
    string(REPLACE ";" ":" shown "${${kind}}")
    foreach(entry IN LISTS entries)
      if(NOT entry MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        list(APPEND faults "${file}: ${kind} \"${shown}\" has the entry \"${entry}\"")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS BUILT)
  check("${file}")
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed:\n${output}")
endif()
foreach(file IN LISTS INSTALLED)
  check("${PREFIX}/${file}")
endforeach()
file(REMOVE_RECURSE "${PREFIX}")

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "checked: ${BUILT};${INSTALLED}")
