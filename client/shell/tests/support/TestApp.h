#pragma once

#include <QString>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>
#include <optional>

#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "state/StoreContainer.h"
#include "transfer/TransferCommon.h"

namespace devservice_testing {
class DevService;
}

namespace palvex::testing {

// One whole application root of a user against a running devservice, as the program builds it,
// with its secrets in memory and its folders under the test's own work folder.
struct TestApp {
  std::unique_ptr<StoreContainer> stores;
  std::unique_ptr<AppRoot> root;
  QString name;
  QString password;

  QWidget* window() const { return root.get(); }
  PageNavigator* nav() const { return root->navigator(); }
  Page* top() const { return nav()->top(); }
  DialogHost* dialogs() const { return root->dialogs(); }
};

// Builds and shows `app` at the window's size; false when the window never became exposed.
// `profile` keeps two tests' cookies apart when they run at once.
bool startTestApp(TestApp& app, const devservice_testing::DevService& service, const QString& name,
                  const QString& password, const QString& profile, const QTemporaryDir& work);

// Closes the windows and drops their stores, then deletes what they left for deletion, so that
// nothing of the applications outlives the service they talked to.
void closeTestApps(std::initializer_list<TestApp*> apps);

// Signs `app` in as its user through the service's login calls, as the login and code pages
// would, and leaves the window on whatever page the session change brings.
void signIn(TestApp& app, const devservice_testing::DevService& service);

// Answers the file and folder choosers with what the test queued.
class ScriptedChooser : public FileChooser {
 public:
  std::optional<QString> file;
  std::optional<QString> folder;
  int fileCalls = 0;
  int folderCalls = 0;
  QString lastFolderTitle;
  QCoro::Task<std::optional<QString>> chooseFile(QWidget*) override;
  QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString title) override;
};

}  // namespace palvex::testing
