# Every byte of a header flipped, not a stride of them: too slow for the sanitizer build.
if(TARGET vorn_crypto_tests)
  palvex_add_test(vorn_hybrid_tamper_exhaustive
    COMMAND vorn_crypto_tests --gtest_filter=HybridTamper.*
    LABELS integration ENVIRONMENT VORN_EXHAUSTIVE_TAMPER=1 TIMEOUT 300)
endif()
