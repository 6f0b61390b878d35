# Every byte of a header flipped, not a stride of them: too slow for the sanitizer build.
# Under Wine each of its decryptions costs a few times more than natively.
if(TARGET vorn_crypto_tests)
  if(CMAKE_CROSSCOMPILING)
    set(tamper_timeout 900)
  else()
    set(tamper_timeout 300)
  endif()
  palvex_add_test(vorn_hybrid_tamper_exhaustive
    COMMAND vorn_crypto_tests --gtest_filter=HybridTamper.*
    LABELS integration ENVIRONMENT VORN_EXHAUSTIVE_TAMPER=1 TIMEOUT ${tamper_timeout})
endif()
