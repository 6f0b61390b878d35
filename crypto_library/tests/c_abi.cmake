# A plain C11 caller of the public header, linked against the shared library.
add_executable(vorn_c_abi_test ${CMAKE_CURRENT_LIST_DIR}/c_abi_test.c)
set_target_properties(vorn_c_abi_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(vorn_c_abi_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(vorn_c_abi_test PRIVATE vorn_crypto_ffi)
palvex_warnings(vorn_c_abi_test)
palvex_add_test(vorn_c_abi_test LABELS unit ENVIRONMENT "XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/xdg-data")
