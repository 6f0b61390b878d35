# Warnings are errors in the project's own test builds (scripts/test and scripts/build-windows
# turn PALVEX_WERROR on), and there in our own code only; third-party headers come in as system
# includes. A build from source by anyone else, with whatever compiler, is not stopped by a
# warning. g++ 12's flow-based warnings (maybe-uninitialized, stringop-overflow) misfire on
# std::variant and std::optional once -O3 inlines them, so they stay warnings even there.
option(PALVEX_WERROR "Treat compiler warnings in the project's code as errors" OFF)
function(palvex_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(PALVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=deprecated-declarations>
      $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized -Wno-error=stringop-overflow -Wno-error=restrict>)
  endif()
endfunction()

# Registers a test. LABELS: unit, integration (both also run in the sanitizer build, except those
# labelled xvfb, which start an X server), e2e, fuzz; threads marks the tests of the workers, the
# message ports and the HTTP stack, which also run under ThreadSanitizer (the test's name must be
# its program's target). The crypto strand's tests are not among them: the strand hands its jobs over through
# Qt's thread pool and QFuture, whose locking ThreadSanitizer cannot see in a Qt not built for it,
# so it reports every hand-over; its one-call-at-a-time rule is an assertion instead.
# KEYRING: runs the test inside a private D-Bus session with an unlocked gnome-keyring.
function(palvex_add_test name)
  cmake_parse_arguments(T "KEYRING" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_COMMAND)
    set(T_COMMAND ${name})
  endif()
  # On Windows the protected store is the Credential Manager, which every user has. A Windows
  # program is named by its target so that CTest runs it under the cross-compiling emulator.
  if(WIN32)
    set(T_KEYRING OFF)
    # As the program's main does (keepThreadExitsClean): test programs with a main of their own
    # would otherwise hang or fail at exit under Wine once a thread used a regular expression.
    list(APPEND T_ENVIRONMENT QT_ENABLE_REGEXP_JIT=0)
    list(GET T_COMMAND 0 program)
    if(program MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      list(REMOVE_AT T_COMMAND 0)
      list(INSERT T_COMMAND 0 ${CMAKE_MATCH_1})
    endif()
  endif()
  if(T_KEYRING)
    set(T_COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring ${T_COMMAND})
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # Keys the program keeps for its user (the cookie file's, the crypto library's) stay in the
  # build tree.
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home;${T_ENVIRONMENT}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)
