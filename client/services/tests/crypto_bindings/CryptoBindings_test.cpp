/*
 * Tests the binding layer against a fake native library loaded from FAKE_VORN_PATH, whose
 * FakeVornState the tests both script and inspect. Each fixture test points the bindings at that
 * file, gets the state through the exported fake_vorn_state entry point and resets it. Before a
 * call it may set a result code and a last-error mode. Afterwards it reads which native function
 * ran, with which arguments and on which thread. TearDown checks that every string the fake handed
 * out went back once through vorn_free_string. The last test points the bindings at a missing
 * file, and then at one built without an entry point, to check how loading fails.
 */
#include "crypto_bindings/CryptoBindings.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <typeinfo>

#include "FakeVornState.h"
#include "RunTask.h"

namespace palvex {
namespace {

// Loads the same library file the bindings use and returns its fake_vorn_state result, or nullptr
// when that symbol cannot be resolved. The test thus reads and writes the very state the bindings'
// native calls use.
FakeVornState* stateOf(const char* path) {
  QLibrary library(QString::fromUtf8(path));
  auto fn = reinterpret_cast<FakeVornState* (*)()>(library.resolve("fake_vorn_state"));
  return fn ? fn() : nullptr;
}

class CryptoBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useCryptoLibraryFile(QStringLiteral(FAKE_VORN_PATH));
    state = stateOf(FAKE_VORN_PATH);
    // Without the state pointer, every later step would dereference null, so the test stops here.
    ASSERT_NE(state, nullptr);
    *state = FakeVornState{};
  }
  void TearDown() override {
    // Every string the fake allocated must have been passed back to vorn_free_string.
    // foreignReleases counts pointers freed that the fake never handed out.
    EXPECT_EQ(state->handedOut, state->released) << "every library string goes back exactly once";
    EXPECT_EQ(state->foreignReleases, 0);
  }
  // The fake returns state->result from every call, not only the next one, until it is set again.
  // strncpy copies at most size − 1 bytes, so the last byte of the text buffer is never written.
  void failNextWith(int32_t code, FakeVornState::LastError mode, const char* text = "") {
    state->result = code;
    state->lastErrorMode = mode;
    std::strncpy(state->lastErrorText, text, sizeof state->lastErrorText - 1);
  }
  FakeVornState* state = nullptr;
};

TEST_F(CryptoBindingsTest, ResultCodesChooseTheExceptionClass) {
  struct Case {
    int32_t code;
    const std::type_info& type;
  };
  // Codes 1 to 9 each map to their own subclass. Both 10 and −1 fall back to the base
  // VornCryptoException.
  const Case cases[] = {
      {1, typeid(CryptoArgumentException)},      {2, typeid(CryptoFileNotFoundException)},
      {3, typeid(CryptoOperationException)},     {4, typeid(CryptoIdentityNotFoundException)},
      {5, typeid(CryptoIdentityStateException)}, {6, typeid(CryptoIntegrityException)},
      {7, typeid(CryptoKemException)},           {8, typeid(CryptoPlatformException)},
      {9, typeid(CryptoInternalException)},      {10, typeid(VornCryptoException)},
      {-1, typeid(VornCryptoException)},
  };
  for (const auto& c : cases) {
    failNextWith(c.code, FakeVornState::Text, "Identity not found");
    try {
      test::runSync(destroyIdentity(QStringLiteral("t-1")));
      ADD_FAILURE() << "code " << c.code << " did not raise";
    } catch (const VornCryptoException& e) {
      EXPECT_EQ(typeid(e), c.type) << c.code;
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_EQ(e.message(), QStringLiteral("Identity not found"));
      // toString puts the code in parentheses before the library's text. For example, code 4 gives
      // "VornCryptoException(4): Identity not found".
      EXPECT_EQ(e.toString(), QStringLiteral("VornCryptoException(%1): Identity not found").arg(c.code));
    }
  }
}

TEST_F(CryptoBindingsTest, LastErrorNullOrEmpty) {
  // A null last-error pointer becomes the message "Unknown error".
  failNextWith(3, FakeVornState::Null);
  try {
    test::runSync(getPublicKey(QStringLiteral("t")));
    FAIL();
  } catch (const CryptoOperationException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Unknown error"));
  }
  // An empty last-error string stays an empty message, so what() ends right after the colon and
  // space.
  failNextWith(8, FakeVornState::Empty);
  try {
    test::runSync(registerIdentity(QStringLiteral("t")));
    FAIL();
  } catch (const CryptoPlatformException& e) {
    EXPECT_EQ(e.message(), QString());
    EXPECT_STREQ(e.what(), "VornCryptoException(8): ");
  }
}

TEST_F(CryptoBindingsTest, OperationsPassArgumentsInNativeOrderAndReadOutCells) {
  // A non-ASCII id checks that text comes back unchanged after the trip to a native char* and
  // back, both as the id and inside the key the fake derives from it.
  const Identity identity = test::runSync(registerIdentity(QStringLiteral("tr-ä1")));
  EXPECT_STREQ(state->calledName, "vorn_register_identity");
  EXPECT_EQ(identity.id, QStringLiteral("tr-ä1"));
  EXPECT_EQ(identity.publicKey, QStringLiteral("KEY-tr-ä1"));
  EXPECT_EQ(identity.toString(), QStringLiteral("Identity(id: tr-ä1)"));

  EXPECT_EQ(test::runSync(getPublicKey(QStringLiteral("x"))), QStringLiteral("KEY-x"));

  const EncryptedFile encrypted =
      test::runSync(encryptFile(QStringLiteral("PK"), QStringLiteral("/in/file.pdf"), QStringLiteral("/tmp/out")));
  EXPECT_STREQ(state->calledName, "vorn_encrypt");
  // The arguments must reach the native call in the header's order: key, input file, output
  // folder.
  EXPECT_STREQ(state->args[0], "PK");
  EXPECT_STREQ(state->args[1], "/in/file.pdf");
  EXPECT_STREQ(state->args[2], "/tmp/out");
  EXPECT_EQ(encrypted.scrt, QStringLiteral("/tmp/out/a.scrt"));
  EXPECT_EQ(encrypted.hyb, QStringLiteral("/tmp/out/a.hyb"));
  EXPECT_EQ(encrypted.toString(), QStringLiteral("EncryptedFile(scrt: /tmp/out/a.scrt, hyb: /tmp/out/a.hyb)"));

  const DecryptedFile decrypted = test::runSync(decryptFile(QStringLiteral("/d/p.scrt"), QStringLiteral("/d/p.hyb"),
                                                            QStringLiteral("tid"), QStringLiteral("/save")));
  EXPECT_STREQ(state->calledName, "vorn_decrypt");
  // vorn_decrypt takes four inputs, and the fake records them in call order.
  ASSERT_EQ(state->argCount, 4);
  EXPECT_STREQ(state->args[0], "/d/p.scrt");
  EXPECT_STREQ(state->args[1], "/d/p.hyb");
  EXPECT_STREQ(state->args[2], "tid");
  EXPECT_STREQ(state->args[3], "/save");
  EXPECT_EQ(decrypted.path, QStringLiteral("/save/plain.bin"));
  EXPECT_EQ(decrypted.toString(), QStringLiteral("DecryptedFile(path: /save/plain.bin)"));

  test::runSync(destroyIdentity(QStringLiteral("tid")));
  EXPECT_STREQ(state->calledName, "vorn_destroy_identity");
}

TEST_F(CryptoBindingsTest, SuccessWithEmptyOutCellsGivesEmptyTexts) {
  // The fake reports success but writes none of the out cells.
  state->leaveOutCellsNull = true;
  const EncryptedFile encrypted = test::runSync(encryptFile("k", "i", "o"));
  // Out cells left unwritten come back as empty strings rather than raising.
  EXPECT_EQ(encrypted.scrt, QString());
  EXPECT_EQ(encrypted.hyb, QString());
}

TEST_F(CryptoBindingsTest, HasIdentityIsFalseOnlyForIdentityNotFound) {
  EXPECT_TRUE(test::runSync(hasIdentity(QStringLiteral("t"))));
  failNextWith(4, FakeVornState::Text, "Identity not found");
  // Code 4 (identity not found) is the one failure hasIdentity turns into false.
  EXPECT_FALSE(test::runSync(hasIdentity(QStringLiteral("t"))));
  failNextWith(9, FakeVornState::Text, "Internal error: boom");
  // Any other failure code, such as 9 here, still propagates as its exception class.
  EXPECT_THROW(test::runSync(hasIdentity(QStringLiteral("t"))), CryptoInternalException);
}

TEST_F(CryptoBindingsTest, NativeCallsRunOnOneThreadOffTheCaller) {
  test::runSync(getPublicKey(QStringLiteral("a")));
  const unsigned long first = state->callThread;
  test::runSync(destroyIdentity(QStringLiteral("a")));
  EXPECT_EQ(state->callThread, first);
  // The fake records pthread_self at each native call. Both calls ran on the same thread, and it
  // is not the test's own.
  EXPECT_NE(first, static_cast<unsigned long>(pthread_self()));
}

TEST_F(CryptoBindingsTest, InitCryptoLibraryIsSynchronousAndRaisesTheCodeClass) {
  // initCryptoLibrary is called without runSync, so it returns only after vorn_init has run.
  initCryptoLibrary();
  EXPECT_STREQ(state->calledName, "vorn_init");
  failNextWith(8, FakeVornState::Empty);
  try {
    initCryptoLibrary();
    FAIL();
  } catch (const CryptoPlatformException& e) {
    EXPECT_EQ(e.message(), QString());
  }
}

TEST(CryptoLibraryLoading, FailedOpenIsRetriedAndMissingEntryPointStaysUnbound) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("libvorn_later.so"));
  testing::useCryptoLibraryFile(path);
  // The file does not exist yet, so loading fails for both the async and the synchronous entry
  // points.
  EXPECT_THROW(test::runSync(getPublicKey(QStringLiteral("a"))), CryptoLibraryLoadError);
  EXPECT_THROW(initCryptoLibrary(), CryptoLibraryLoadError);
  ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_VORN_PATH), path));
  // Once the file exists, the next call loads it, so the earlier failure was not kept.
  EXPECT_EQ(test::runSync(getPublicKey(QStringLiteral("a"))), QStringLiteral("KEY-a"));

  testing::useCryptoLibraryFile(QStringLiteral(FAKE_VORN_NO_DESTROY_PATH));
  // This build of the fake has its own FakeVornState, separate from the one in FAKE_VORN_PATH.
  FakeVornState* state = stateOf(FAKE_VORN_NO_DESTROY_PATH);
  *state = FakeVornState{};
  // The missing vorn_destroy_identity symbol raises a load error on each call, not only the first.
  EXPECT_THROW(test::runSync(destroyIdentity(QStringLiteral("a"))), CryptoLibraryLoadError);
  EXPECT_THROW(test::runSync(destroyIdentity(QStringLiteral("a"))), CryptoLibraryLoadError);
  // Other entry points of the same file still resolve and work.
  EXPECT_EQ(test::runSync(registerIdentity(QStringLiteral("b"))).publicKey, QStringLiteral("KEY-b"));
  EXPECT_EQ(state->handedOut, state->released);
}

}  // namespace
}  // namespace palvex
