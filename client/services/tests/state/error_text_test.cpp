// The texts users see for the services' own errors.
#include <api/ApiException.h>
#include <crypto_bindings/CryptoBindings.h>
#include <format/ErrorMessage.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace palvex {
namespace {

// Each case pairs an exception with two expected texts: what errorTextOf gives, naming the
// exception kind and its status or code ("null" when there is no status), and what errorMessageOf
// shows the user.
TEST(ErrorText, ServiceAndCryptoErrors) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* textForm;
    const char* shown;
  };
  // The cases expect the shown text to be the bare message only when that message is a single
  // non-empty line; for example "<html>\n</html>" with 502 holds a line break, so the full
  // "ApiException(502): <html>\n</html>" is shown instead.
  const Case cases[] = {
      {"api error with status", std::make_exception_ptr(ApiException("Transfer not found", 404)),
       "ApiException(404): Transfer not found", "Transfer not found"},
      {"api error without status", std::make_exception_ptr(ApiException("Connection timeout")),
       "ApiException(null): Connection timeout", "Connection timeout"},
      {"api error with several lines", std::make_exception_ptr(ApiException("<html>\n</html>", 502)),
       "ApiException(502): <html>\n</html>", "ApiException(502): <html>\n</html>"},
      {"api error with an empty message", std::make_exception_ptr(ApiException("", 500)),
       "ApiException(500): ", "ApiException(500): "},
      {"crypto error subclass", std::make_exception_ptr(CryptoIntegrityException("Tag mismatch", 6)),
       "VornCryptoException(6): Tag mismatch", "Tag mismatch"},
      {"crypto error without a message", std::make_exception_ptr(CryptoPlatformException("", 8)),
       "VornCryptoException(8): ", "VornCryptoException(8): "},
      {"plain exception", std::make_exception_ptr(std::runtime_error("Not logged in")), "Exception: Not logged in",
       "Not logged in"},
  };
  for (const auto& c : cases) {
    // All cases share the same two checks, so the trace names the case in any failure.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorTextOf(c.error).toStdString(), c.textForm);
    EXPECT_EQ(errorMessageOf(c.error).toStdString(), c.shown);
  }
}

}  // namespace
}  // namespace palvex
