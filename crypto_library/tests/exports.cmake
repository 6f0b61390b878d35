# The shared library's exported names are exactly those of its export list. With a system
# liboqs the OQS_* names come from that library instead, so the check applies to our own KEM.
if(TARGET vorn_mlkem AND NOT PALVEX_FUZZ)
  get_target_property(vorn_mlkem_type vorn_mlkem TYPE)
  if(NOT vorn_mlkem_type STREQUAL "INTERFACE_LIBRARY")
    palvex_add_test(vorn_exports_test
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exports_check.sh $<TARGET_FILE:vorn_crypto_ffi>
        ${PROJECT_SOURCE_DIR}/crypto_library/ffi/exports.map
        ${PROJECT_SOURCE_DIR}/crypto_library/include/vorn_crypto_ffi.h
        ${PROJECT_SOURCE_DIR}/crypto_library/crypto/ml_kem/include/oqs/oqs.h
      LABELS unit)
  endif()
endif()
