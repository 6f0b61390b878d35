#pragma once

#include <devservice_testing/DevService.h>

#include <QString>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "state/StoreContainer.h"
#include "transfer/TransferCommon.h"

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
void closeTestApps(const std::vector<TestApp*>& apps);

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

// What a test of two people needs: alice and bob, a devservice of their own, a window each and the
// choosers answering with what the test queued. A test class derives from it beside QObject.
class TwoPeopleTest {
 protected:
  // The service with both users and what else `options` asks for, and the choosers.
  void startService(devservice_testing::Options options = {});
  // `profile` keeps two tests' cookies apart when they run at once; the user's name by default.
  bool startWindow(TestApp& app, const devservice_testing::User& user, const QString& profile = {});
  // Both windows and `others`, then the service: nothing of the applications outlives it.
  void closeAll(std::initializer_list<TestApp*> others = {});

  std::unique_ptr<devservice_testing::DevService> service_;
  devservice_testing::User aliceUser_{"alice", "alice-password-1", 500};
  devservice_testing::User bobUser_{"bob", "bob-password-1", 500};
  TestApp alice_;
  TestApp bob_;
  std::shared_ptr<ScriptedChooser> chooser_ = std::make_shared<ScriptedChooser>();
  QTemporaryDir work_;
};

}  // namespace palvex::testing
