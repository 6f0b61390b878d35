# The modulus known-answer file is stored gzip-compressed.
find_package(ZLIB REQUIRED)
target_link_libraries(vorn_crypto_tests PRIVATE ZLIB::ZLIB)
