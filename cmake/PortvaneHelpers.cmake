# pv_add_test(NAME <target> LABEL <label> [TSAN] SOURCES <files...> LIBS <libs...>)
# Builds one GoogleTest binary and registers its cases with CTest under a subsystem
# label. Under ThreadSanitizer only the suites marked TSAN (tasks and queues) are built
# (target tsan_tests).
add_custom_target(tsan_tests)
function(pv_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(PV_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(label ${T_LABEL})
  if(T_TSAN)
    add_dependencies(tsan_tests ${T_NAME})
    # One label per test: gtest_discover_tests (CMake 3.25) flattens a list of labels
    # into separate property arguments. In the ThreadSanitizer build the TSAN suites
    # are labelled "tsan" instead of their subsystem.
    if(PV_SANITIZE STREQUAL "thread")
      set(label tsan)
    endif()
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
