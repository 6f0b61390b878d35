# `cmake --install` gives a library, header and pkg-config file that a C program builds against.
# The sanitizer build links its runtime into the library, which a plain cc link cannot satisfy.
if(NOT PALVEX_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  palvex_add_test(vorn_install_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_check.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_CURRENT_LIST_DIR}/c_abi_test.c ${CMAKE_C_COMPILER}
    LABELS integration)
endif()
