/*
 * Starts client windows against a development service and signs them in for tests that drive the
 * real UI. startTestApp gives each TestApp its own StoreContainer, with an in-memory secure store
 * and settings taken from the service, and transfer folders under the test's work directory, then
 * shows an AppRoot on those stores. signIn takes a user through password and TOTP login, stores
 * the token and username, then refreshes the CSRF token. TwoPeopleTest puts its two users first in
 * the service, sets a scripted file chooser, and on closeAll undoes both after closing every
 * window.
 */
#include "support/TestApp.h"

#include <devservice_testing/DevService.h>

#include <QDir>
#include <QTest>

#include "api/ServiceApi.h"
#include "api/ServiceSettings.h"
#include "api/TokenStore.h"
#include "support/Drive.h"

namespace palvex::testing {

bool startTestApp(TestApp& app, const devservice_testing::DevService& service, const QString& name,
                  const QString& password, const QString& profile, const QTemporaryDir& work) {
  app.name = name;
  app.password = password;
  StoreContainer::Options options;
  ServiceSettings settings;
  settings.serviceBaseUrl = QUrl(QString::fromStdString(service.origin()));
  settings.caFile = QString::fromStdString(service.caFile());
  settings.profile = profile;
  options.settings = settings;
  options.secureStore = std::make_shared<MemoryBackend>();
  app.stores = std::make_unique<StoreContainer>(options);
  TransferEngineOptions engine;
  engine.temporaryFolder = work.filePath(name + "-tmp");
  engine.documentsFolder = work.filePath(name + "-documents");
  // Only the temporary folder is made here; the documents folder is left to whatever uses it.
  QDir().mkpath(engine.temporaryFolder);
  setTransferEngineOptions(*app.stores, engine);
  // The transfer options go to the stores before the root is built on them.
  app.root = std::make_unique<AppRoot>(*app.stores);
  app.root->resize(450, 800);
  app.root->show();
  return QTest::qWaitForWindowExposed(app.root.get());
}

void closeTestApps(const std::vector<TestApp*>& apps) {
  for (TestApp* app : apps) {
    // The root is built on the stores, so it goes first; flushing DeferredDelete afterwards runs
    // the deleteLater calls those teardowns posted before the next test starts.
    app->root.reset();
    app->stores.reset();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void signIn(TestApp& app, const devservice_testing::DevService& service) {
  ApiClient& api = app.stores->apiClientProvider().read();
  TokenStore& tokens = app.stores->tokenStoreProvider().read();
  // The first answer's loginToken and the code the service computes for this user make the second
  // step, and only its answer carries the JWT that is saved.
  const QJsonObject first = await(loginWithPassword(api, app.name, app.password));
  const QString code = QString::fromStdString(service.totpCode(app.name.toStdString()));
  const QJsonObject second = await(verifyTotp(api, first.value("loginToken").toString(), code));
  await(voidAsBool(tokens.saveJwtToken(second.value("token").toString())));
  await(voidAsBool(tokens.saveUsername(app.name)));
  await(voidAsBool(api.refreshCsrfToken()));
  // Invalidated after the token, username and CSRF token are in place, so the session is read
  // again as signed in.
  app.stores->sessionProvider().invalidate();
}

QCoro::Task<std::optional<QString>> ScriptedChooser::chooseFile(QWidget*) {
  ++fileCalls;
  co_return file;
}

QCoro::Task<std::optional<QString>> ScriptedChooser::chooseFolder(QWidget*, QString title) {
  ++folderCalls;
  lastFolderTitle = title;
  co_return folder;
}

void TwoPeopleTest::startService(devservice_testing::Options options) {
  // Inserted at the front, so the two people come before any users the test itself passed.
  options.users.insert(options.users.begin(), {aliceUser_, bobUser_});
  service_ = std::make_unique<devservice_testing::DevService>(options);
  setFileChooser(chooser_);
}

bool TwoPeopleTest::startWindow(TestApp& app, const devservice_testing::User& user, const QString& profile) {
  const QString name = QString::fromStdString(user.name);
  // With no profile given, each user gets a profile named after them, which keeps two windows
  // apart.
  return startTestApp(app, *service_, name, QString::fromStdString(user.password), profile.isEmpty() ? name : profile,
                      work_);
}

void TwoPeopleTest::closeAll(std::initializer_list<TestApp*> others) {
  // The chooser set in startService is taken away before the windows close; the service stops only
  // after they have.
  setFileChooser(nullptr);
  std::vector<TestApp*> apps{&alice_, &bob_};
  apps.insert(apps.end(), others.begin(), others.end());
  closeTestApps(apps);
  service_.reset();
}

}  // namespace palvex::testing
