# The modulus known-answer file is stored gzip-compressed.
find_package(ZLIB REQUIRED)
target_link_libraries(vorn_crypto_tests PRIVATE ZLIB::ZLIB)

# Secret-independent control flow and memory access of the KEM, checked by valgrind. Not in the
# builds with assertions (Debug, the sanitizers): the checks of coefficient ranges branch on
# secret values by design.
find_program(VALGRIND valgrind)
if(VALGRIND AND TARGET vorn_mlkem AND NOT PALVEX_SANITIZE AND NOT PALVEX_TSAN AND NOT CMAKE_CROSSCOMPILING
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  get_target_property(vorn_mlkem_type vorn_mlkem TYPE)
  if(NOT vorn_mlkem_type STREQUAL "INTERFACE_LIBRARY")
    add_executable(ml_kem_constant_time ${CMAKE_CURRENT_SOURCE_DIR}/ml_kem_constant_time.cpp)
    target_link_libraries(ml_kem_constant_time PRIVATE vorn_mlkem)
    palvex_warnings(ml_kem_constant_time)
    palvex_add_test(ml_kem_constant_time
      COMMAND ${VALGRIND} -q --error-exitcode=3 $<TARGET_FILE:ml_kem_constant_time>
      LABELS integration TIMEOUT 300)
  endif()
endif()
