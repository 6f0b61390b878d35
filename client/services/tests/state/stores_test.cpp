// The application's stores against a real devservice, with the protected store in a private
// Secret Service.
#include <api/ApiException.h>
#include <api/ServiceApi.h>
#include <devservice_testing/DevService.h>
#include <format/ErrorMessage.h>
#include <gtest/gtest.h>
#include <state/StoreContainer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <stdexcept>

#include "AwaitTask.h"

namespace palvex {
namespace {

using devservice_testing::DevService;
using devservice_testing::Fault;
using palvex::testing::await;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Compact JSON text, used as the body of injected faults.
std::string json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Keeps the event loop turning for ms milliseconds, up to 10 ms per pass, so network replies and
// timers can be handled. With 0 it returns without a pass.
void pumpEvents(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Returns the errorTextOf form of the task's failure, such as "Exception: Not logged in", or "(no
// failure)" when the task completes, so tests can compare exact strings.
template <typename T>
QString failureOf(QCoro::Task<T>&& task) {
  try {
    await(std::move(task));
  } catch (...) {
    return errorTextOf(std::current_exception());
  }
  return QStringLiteral("(no failure)");
}

// Reads through future(), which hands back a failure the store already holds, without a new
// request.
template <typename T>
QString failureText(FutureStore<T>& store) {
  return failureOf(store.future());
}

// A session-test store learns of a sign-out only once the session store has rebuilt without a
// session; a read before that may still be served with the old session. Reads until the store
// fails with `expected` (or a generous deadline passes) and gives the last failure text.
template <typename T>
QString failureTextOnceSettled(FutureStore<T>& store, const QString& expected) {
  QElapsedTimer timer;
  timer.start();
  QString text = failureText(store);
  // Each pass handles events for up to 10 ms and then reads again. The 30 s bound keeps a store
  // that never settles from hanging the test, which then fails on the returned text.
  while (text != expected && timer.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    text = failureText(store);
  }
  return text;
}

// One DevService with fault injection serves the whole suite. Each test gets new users, a fresh
// APPDATA directory and a container under a random profile, so balances, transfers and stored
// tokens from earlier tests stay out of its checks.
class Stores : public ::testing::Test {
 protected:
  // faults = true enables the injectFault calls the tests make.
  static void SetUpTestSuite() {
    devservice_testing::Options options;
    options.faults = true;
    service = new DevService(options);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    // Numbers the users per test: the first test gets alice1 with 100 and bob1 with 50, the second
    // alice2 and bob2. The balance checks below expect these amounts.
    static int counter = 0;
    ++counter;
    sender = "alice" + std::to_string(counter);
    receiver = "bob" + std::to_string(counter);
    service->addUser({sender, senderPassword, 100});
    service->addUser({receiver, "bob-password-1", 50});
    // Faults an earlier test injected but never used must not hit this test.
    service->clearFaults();
    ASSERT_TRUE(appData.isValid());
    // Set before makeContainer so the container is created with the per-test directory in place.
    qputenv("APPDATA", appData.path().toUtf8());
    container = makeContainer();
  }

  void TearDown() override {
    // Leave nothing behind in the keyring for the next test.
    await(container->tokenStoreProvider().read().clearTokens());
  }

  // Points the client at the shared service's origin and CA file. An empty profileName uses the
  // fixture's profile; second clients pass other names, such as profile + "b", so each keeps its
  // own stored tokens.
  std::unique_ptr<StoreContainer> makeContainer(const QString& profileName = {}) {
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl(q(service->origin()));
    settings.caFile = q(service->caFile());
    settings.profile = profileName.isEmpty() ? profile : profileName;
    options.settings = settings;
    return std::make_unique<StoreContainer>(options);
  }

  // The way the login and TOTP pages sign in.
  void signIn(const std::string& user, const std::string& password) { signIn(*container, user, password); }
  // The password step returns a loginToken, and the TOTP step, fed the service's current code for
  // the user, returns the token and refreshToken that saveSession stores. With readSession false,
  // the session store is left unread, which one test needs.
  void signIn(StoreContainer& client, const std::string& user, const std::string& password, bool readSession = true) {
    ApiClient& api = client.apiClientProvider().read();
    const QJsonObject first = await(loginWithPassword(api, q(user), q(password)));
    const QJsonObject second = await(verifyTotp(api, first.value("loginToken").toString(), q(service->totpCode(user))));
    await(client.authControllerProvider().read().saveSession(Session{q(user), second.value("token").toString()},
                                                             second.value("refreshToken").toString()));
    // Signed in as far as the screens are concerned once the session store has the session.
    if (readSession) {
      // ASSERT inside a helper ends only the helper, not the calling test; the failure is still
      // recorded.
      ASSERT_TRUE(await(client.sessionProvider().future()).has_value());
    }
  }

  // The tests rely on an injected fault answering one matching request: after it, the next load
  // with no fault arranged reaches the service again.
  void inject(const std::string& path, const std::string& method, int status, const QJsonObject& body) {
    Fault fault;
    fault.path = path;
    fault.method = method;
    fault.status = status;
    fault.body = json(body);
    service->injectFault(fault);
  }

  static inline DevService* service = nullptr;
  std::string sender;
  std::string receiver;
  const std::string senderPassword = "alice-password-1";
  QTemporaryDir appData;
  // "state" plus the first 8 characters of a fresh UUID, so each test stores its tokens under its
  // own profile.
  const QString profile = QStringLiteral("state%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
  std::unique_ptr<StoreContainer> container;
};

// Before any sign-in, the token-test stores give their defaults, the session-test transfer lists
// fail with "Not logged in", and the session is empty.
TEST_F(Stores, SignedOutResults) {
  EXPECT_EQ(await(container->notificationsProvider().future()), QJsonArray());
  EXPECT_EQ(await(container->dashboardProvider().future()), defaultDashboard());
  EXPECT_EQ(await(container->profileProvider().future()), defaultProfile());
  EXPECT_EQ(await(container->balanceProvider().future()), 0);
  EXPECT_EQ(failureText(container->receivedTransfersProvider()), QStringLiteral("Exception: Not logged in"));
  EXPECT_EQ(failureText(container->pendingTransfersProvider()), QStringLiteral("Exception: Not logged in"));
  EXPECT_EQ(failureText(container->sentTransfersProvider()), QStringLiteral("Exception: Not logged in"));
  EXPECT_FALSE(await(container->sessionProvider().future()).has_value());

  // The defaults carry empty fields of the expected types rather than missing ones.
  const QJsonObject dashboard = defaultDashboard();
  EXPECT_EQ(dashboard.value("accountAge"), QJsonValue(QString()));
  EXPECT_EQ(dashboard.value("recentActivity"), QJsonValue(QJsonArray()));
  EXPECT_EQ(defaultProfile().value("totp_enabled"), QJsonValue(false));
}

TEST_F(Stores, SignInLoadsTheStoresAndSignOutReturnsToTheSignedOutResults) {
  auto& received = container->receivedTransfersProvider();
  QObject screen;
  int changes = 0;
  // The watcher counts changes so the test can check that the session-test store followed the
  // sign-in without being told.
  received.watch(&screen, [&] { ++changes; });
  EXPECT_EQ(failureText(received), QStringLiteral("Exception: Not logged in"));

  // The token-test stores show the signed-out result until invalidated after sign-in.
  EXPECT_EQ(await(container->profileProvider().future()), defaultProfile());
  // Sign-in alone leaves the profile at its default value until it is invalidated.
  signIn(sender, senderPassword);
  EXPECT_EQ(await(container->profileProvider().future()), defaultProfile());
  container->profileProvider().invalidate();
  const QJsonObject profile = await(container->profileProvider().future());
  EXPECT_EQ(profile.value("username").toString(), q(sender));

  // The session-test stores follow the session on their own.
  const QJsonArray list = await(received.future());
  EXPECT_TRUE(list.isEmpty());
  EXPECT_TRUE(received.state().hasValue());
  // At least the failure and the loaded list have been reported to the watcher.
  EXPECT_GE(changes, 2);

  EXPECT_EQ(await(container->balanceProvider().future()), 100);
  EXPECT_EQ(await(container->dashboardProvider().future()).value("credit").toInt(-1), 100);
  EXPECT_NO_THROW(await(container->notificationsProvider().future()));
  EXPECT_TRUE(await(container->pendingTransfersProvider().future()).isEmpty());
  EXPECT_TRUE(await(container->sentTransfersProvider().future()).isEmpty());

  // Both flags are set before logout, so the checks after it show that logout resets them.
  container->unreadCountProvider().notifier().setState(3);
  container->rateLimitedProvider().notifier().markRateLimited();
  await(container->authControllerProvider().read().logout());
  EXPECT_FALSE(await(container->sessionProvider().future()).has_value());
  // A plain read right after logout may still be served with the old session, so the test reads
  // until the failure appears.
  EXPECT_EQ(failureTextOnceSettled(received, QStringLiteral("Exception: Not logged in")),
            QStringLiteral("Exception: Not logged in"));
  // Nothing of the signed-out user stays for the next one to see.
  EXPECT_EQ(container->unreadCountProvider().state(), 0);
  EXPECT_FALSE(container->rateLimitedProvider().state());
  // After logout, the profile gives the default again, even when rebuilt, and a refreshed balance
  // is 0.
  EXPECT_EQ(await(container->profileProvider().future()), defaultProfile());
  container->profileProvider().invalidate();
  EXPECT_EQ(await(container->profileProvider().future()), defaultProfile());
  EXPECT_EQ(await(container->balanceProvider().refresh()), 0);
}

// Saving an empty JWT and rebuilding the session store leaves a session whose token is empty. The
// token-test stores then give their defaults, while the transfer lists, checked through the
// session, load as empty lists.
TEST_F(Stores, EmptyTokenIsSignedOutForTheTokenTestOnly) {
  signIn(sender, senderPassword);
  // The session cookie still authenticates; only the stored token is empty.
  await(container->tokenStoreProvider().read().saveJwtToken(QString()));
  container->sessionProvider().invalidate();
  const auto session = await(container->sessionProvider().future());
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->token.isEmpty());

  EXPECT_EQ(await(container->dashboardProvider().future()), defaultDashboard());
  EXPECT_EQ(await(container->balanceProvider().future()), 0);
  EXPECT_EQ(await(container->notificationsProvider().future()), QJsonArray());
  EXPECT_TRUE(await(container->receivedTransfersProvider().future()).isEmpty());
  EXPECT_TRUE(await(container->pendingTransfersProvider().future()).isEmpty());
}

// Each step arranges the next dashboard answer and then refreshes. The flag is set only by a 429
// and cleared only by a successful load; a cut connection or another status leaves it as it was.
TEST_F(Stores, RateLimitFlagFollowsTheDashboardLoads) {
  signIn(sender, senderPassword);
  auto& dashboard = container->dashboardProvider();
  auto& flag = container->rateLimitedProvider();
  const QJsonObject tooMany{{"message", "Too many requests"}};
  Fault cut;
  cut.path = "/api/user/dashboard";
  // A cut fault makes the request fail as a network failure rather than with a status.
  cut.cut = true;

  struct Step {
    const char* what;
    std::function<void()> arrange;
    bool loadSucceeds;
    bool flagAfter;
  };
  const Step steps[] = {
      {"first load", [] {}, true, false},
      {"429 sets the flag", [&] { inject("/api/user/dashboard", "GET", 429, tooMany); }, false, true},
      {"a network failure leaves it set", [&] { service->injectFault(cut); }, false, true},
      {"another status leaves it set", [&] { inject("/api/user/dashboard", "GET", 503, {}); }, false, true},
      {"the next success clears it", [] {}, true, false},
      {"a network failure leaves it clear", [&] { service->injectFault(cut); }, false, false},
      {"429 again", [&] { inject("/api/user/dashboard", "GET", 429, tooMany); }, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    if (step.loadSucceeds) {
      EXPECT_EQ(await(dashboard.refresh()).value("credit").toInt(-1), 100);
    } else {
      EXPECT_ANY_THROW(await(dashboard.refresh()));
      // Even a 429 ends as the store's error, not only as the flag.
      EXPECT_TRUE(dashboard.state().hasError()) << "the failure is the store's, 429 included";
    }
    EXPECT_EQ(flag.state(), step.flagAfter);
  }

  // The store still holds the last step's 429. failureText reads that held failure without a
  // request, so the fault injected here is used by the refresh below, whose ApiException carries
  // status 429.
  inject("/api/user/dashboard", "GET", 429, tooMany);
  EXPECT_EQ(failureText(dashboard), QStringLiteral("ApiException(429): Too many requests")) << "held until rebuilt";
  try {
    await(dashboard.refresh());
    FAIL() << "expected the 429";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 429);
  }
  // The flag is cleared by hand here, with no successful load.
  flag.notifier().clearRateLimited();
  EXPECT_FALSE(flag.state());
}

TEST_F(Stores, SendRequestOutcomes) {
  signIn(sender, senderPassword);
  auto& requests = container->transferRequestsProvider();
  QObject screen;
  int changes = 0;
  requests.watch(&screen, [&] { ++changes; });

  // Each accepted request returns true and adds one entry to the notifier's list, one watcher call
  // each.
  EXPECT_TRUE(await(requests.notifier().sendRequest(q(receiver))));
  ASSERT_EQ(requests.state().size(), 1);
  const QString first = requests.state().front().transferId;
  EXPECT_FALSE(first.isEmpty());
  EXPECT_TRUE(await(requests.notifier().sendRequest(q(receiver))));
  ASSERT_EQ(requests.state().size(), 2);
  // With two entries, the first request's id is last, so the list is newest first.
  EXPECT_EQ(requests.state().back().transferId, first) << "newest first";
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(await(container->sentTransfersProvider().refresh()).size(), 2);

  struct Case {
    const char* what;
    int status;
    QJsonObject body;
    const char* textForm;
  };
  // The cases expect a request to be accepted only as a 201 whose success is the boolean true and
  // which carries a transferId. The text "true", a missing id or a 200 each fail with the listed
  // text.
  const Case cases[] = {
      {"no success and no message", 201, {{"success", false}}, "Exception: Request failed"},
      {"no success with a message",
       201,
       {{"success", false}, {"message", "Receiver busy"}},
       "Exception: Receiver busy"},
      {"success given as a text", 201, {{"success", "true"}, {"transferId", "x"}}, "Exception: Request failed"},
      {"success without a transfer id",
       201,
       {{"success", true}},
       "Exception: The transfer request answer holds no transfer id"},
      {"a 200 is refused too",
       200,
       {{"success", true}, {"transferId", "x"}, {"message", "Created"}},
       "ApiException(200): Created"},
      {"refused by the service", 404, {{"message", "User not found"}}, "ApiException(404): User not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inject("/api/transfer/request", "POST", c.status, c.body);
    try {
      await(requests.notifier().sendRequest(q(receiver)));
      ADD_FAILURE() << "expected a failure";
    } catch (...) {
      EXPECT_EQ(errorTextOf(std::current_exception()), QString::fromUtf8(c.textForm));
    }
    // Each failure leaves the two earlier entries and adds none.
    EXPECT_EQ(requests.state().size(), 2) << "a failed request adds nothing";
  }

  // A refusal from the service itself, not injected, still carries a status code.
  try {
    await(requests.notifier().sendRequest("nobody-by-this-name"));
    ADD_FAILURE() << "expected a failure";
  } catch (const ApiException& e) {
    EXPECT_TRUE(e.statusCode().has_value());
  }
}

TEST_F(Stores, TransferListsWithoutTheirMember) {
  signIn(sender, senderPassword);
  auto& sent = container->sentTransfersProvider();
  inject("/api/transfer/my-transfers-sender", "GET", 200, {{"success", true}});
  // The store has not loaded yet, so future() makes the request. The later checks use refresh(),
  // since future() would only hand back the held failure.
  EXPECT_EQ(failureOf(sent.future()), QStringLiteral("Exception: The sent transfers answer holds no transfers list"));
  inject("/api/transfer/my-transfers-sender", "GET", 200, {{"transfers", QJsonArray{1, 2}}});
  EXPECT_EQ(failureOf(sent.refresh()),
            QStringLiteral("Exception: The sent transfers list holds an entry that is not an object"));
  inject("/api/transfer/my-transfers-sender", "GET", 200, {{"transfers", "none"}});
  EXPECT_EQ(failureOf(sent.refresh()), QStringLiteral("Exception: The sent transfers answer holds no transfers list"));
  // With no fault left, the real answer loads as an empty list.
  EXPECT_TRUE(await(sent.refresh()).isEmpty());

  // The received list takes a missing transfers member as an empty list rather than failing,
  // unlike the sent list.
  inject("/api/transfer/my-transfers-receiver", "GET", 200, {{"success", true}});
  EXPECT_EQ(await(container->receivedTransfersProvider().future()), QJsonArray());
}

TEST_F(Stores, WatchersKeepTheEarlierResultWhileTheStoreReloads) {
  signIn(sender, senderPassword);
  auto& profile = container->profileProvider();
  // Invalidated and then watched, the profile reloads with the signed-in user, which the first
  // watcher call records.
  profile.invalidate();
  QObject screen;
  std::vector<QString> seen;
  const auto describe = [&] {
    const auto& state = profile.state();
    return state.isLoading()  ? QStringLiteral("loading")
           : state.hasError() ? errorTextOf(state.error())
                              : state.value().value("username").toString();
  };
  profile.watch(&screen, [&] { seen.push_back(describe()); });
  await(profile.future());
  ASSERT_EQ(seen, std::vector<QString>{q(sender)});

  Fault slow;
  slow.path = "/api/user/profile";
  // slow is captured by reference and changed from step to step, so the steps must run in order.
  // The second step's status and body would carry into the third if not reset.
  slow.delayMs = 1500;  // far longer than the look taken while it runs, on a loaded machine too
  struct Step {
    const char* what;
    std::function<void()> arrange;
    QString during;
    QString after;
  };
  const QString failure = QStringLiteral("ApiException(503): maintenance");
  const Step steps[] = {
      {"value while reloading to a value", [&] { service->injectFault(slow); }, q(sender), q(sender)},
      {"value while reloading to a failure",
       [&] {
         slow.status = 503;
         slow.body = R"({"message":"maintenance"})";
         service->injectFault(slow);
       },
       q(sender), failure},
      {"failure while reloading to a value",
       [&] {
         // With status 0 and no body, the delayed answer is expected to give the username again,
         // as the step's after value shows.
         slow.status = 0;
         slow.body.clear();
         service->injectFault(slow);
       },
       failure, q(sender)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    const size_t before = seen.size();
    auto reload = profile.refresh();
    // 150 ms falls well inside the 1500 ms delay, so the store is still reloading when described.
    pumpEvents(150);
    EXPECT_EQ(describe(), step.during);
    EXPECT_EQ(seen.size(), before) << "nothing changes for the watchers until the new result";
    try {
      // The step that reloads to a failure ends with an ApiException, which is caught so that the
      // state and the watcher count are still checked.
      await(std::move(reload));
    } catch (const ApiException&) {
    }
    EXPECT_EQ(describe(), step.after);
    EXPECT_EQ(seen.size(), before + 1);
  }
  // Across all steps, no watcher call ever saw the loading state.
  for (const QString& s : seen) EXPECT_NE(s, QStringLiteral("loading"));
}

TEST_F(Stores, TwoClientsInOneProcessKeepTheirOwnSessions) {
  // The second container uses its own profile name so its stored tokens are kept apart from the
  // first.
  auto other = makeContainer(profile + QStringLiteral("b"));
  signIn(sender, senderPassword);
  signIn(*other, receiver, "bob-password-1");

  EXPECT_EQ(await(container->profileProvider().future()).value("username").toString(), q(sender));
  EXPECT_EQ(await(other->profileProvider().future()).value("username").toString(), q(receiver));
  EXPECT_EQ(await(other->balanceProvider().future()), 50);

  EXPECT_TRUE(await(container->transferRequestsProvider().notifier().sendRequest(q(receiver))));
  // The sender's request shows in the receiver's pending list. The receiver's own request list
  // stays empty, since that client sent nothing.
  EXPECT_EQ(await(other->pendingTransfersProvider().future()).size(), 1);
  EXPECT_TRUE(other->transferRequestsProvider().state().isEmpty());

  await(other->authControllerProvider().read().logout());
  EXPECT_FALSE(await(other->sessionProvider().future()).has_value());
  EXPECT_EQ(failureTextOnceSettled(other->pendingTransfersProvider(), QStringLiteral("Exception: Not logged in")),
            QStringLiteral("Exception: Not logged in"));
  // Logging out the second client leaves the first one's session and its sent list in place.
  EXPECT_EQ(await(container->sessionProvider().future())->username, q(sender));
  EXPECT_EQ(await(container->sentTransfersProvider().future()).size(), 1);
  // TearDown clears only the fixture container's tokens, so the second client's are cleared here.
  await(other->tokenStoreProvider().read().clearTokens());
}

// The receiver's screens reload its lists after the sender asks; each reload ends, with the list
// as the service now has it, in a process with two clients, watched or not.
TEST_F(Stores, ReceiverReloadsItsListsAfterARequest) {
  struct Case {
    const char* what;
    bool sessionReadAfterSignIn;
    bool watched;
  };
  const Case cases[] = {
      {"session read, nobody watching", true, false},
      {"session read, a screen watching", true, true},
      {"session never read, nobody watching", false, false},
      {"session never read, a screen watching", false, true},
  };
  // Each round uses new profile names, s1 and r1 and so on, so rounds don't share stored tokens.
  // The users are the same in every round, so pending grows across rounds, and the count is taken
  // per round as before.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    auto sending = makeContainer(profile + QStringLiteral("s%1").arg(round));
    auto receiving = makeContainer(profile + QStringLiteral("r%1").arg(round));
    signIn(*sending, sender, senderPassword);
    signIn(*receiving, receiver, "bob-password-1", c.sessionReadAfterSignIn);

    auto& pending = receiving->pendingTransfersProvider();
    auto& received = receiving->receivedTransfersProvider();
    QObject screen;
    if (c.watched) {
      // The empty callbacks only make the stores watched.
      pending.watch(&screen, [] {});
      received.watch(&screen, [] {});
    }
    if (!c.sessionReadAfterSignIn) {
      // Sign-in leaves the session store to be loaded again; until it has been, the lists
      // count as signed out, and the refresh ends with that failure. Windows' Credential Manager
      // answers at once, so there the session is loaded before the lists look.
#if defined(Q_OS_WIN)
      EXPECT_EQ(failureOf(pending.refresh()), QStringLiteral("(no failure)"));
#else
      EXPECT_EQ(failureOf(pending.refresh()), QStringLiteral("Exception: Not logged in"));
#endif
      EXPECT_TRUE(await(receiving->sessionProvider().future()).has_value());
    }
    const qsizetype before = await(pending.future()).size();
    EXPECT_TRUE(await(sending->transferRequestsProvider().notifier().sendRequest(q(receiver))));

    // Two requests give two checks: refresh() sees before + 1, and invalidate() followed by
    // future() sees before + 2.
    EXPECT_EQ(await(pending.refresh()).size(), before + 1) << "refresh";
    EXPECT_TRUE(await(sending->transferRequestsProvider().notifier().sendRequest(q(receiver))));
    pending.invalidate();
    EXPECT_EQ(await(pending.future()).size(), before + 2) << "invalidate, then read";
    EXPECT_TRUE(pending.state().hasValue());
    EXPECT_NO_THROW(await(received.refresh()));
    EXPECT_NO_THROW(await(sending->sentTransfersProvider().refresh()));
    EXPECT_NO_THROW(await(receiving->notificationsProvider().refresh()));
    EXPECT_EQ(await(receiving->dashboardProvider().refresh()).value("credit").toInt(-1), 50);

    // Both clients' tokens are cleared here, since TearDown clears only the fixture's container.
    await(sending->tokenStoreProvider().read().clearTokens());
    await(receiving->tokenStoreProvider().read().clearTokens());
  }
}

// A client closed while its stores still load (the second client of a test or tool) leaves no
// load behind that runs into what the client owned once its answer arrives.
TEST_F(Stores, ClosingAClientWhileItsStoresLoad) {
  // Each head start gives the loads and the request a different amount of time to run before the
  // client is destroyed, from none at all to 40 ms.
  for (const int headStartMs : {0, 3, 10, 40}) {
    SCOPED_TRACE(headStartMs);
    const QString name = profile + QStringLiteral("c%1").arg(headStartMs);
    auto closing = makeContainer(name);
    signIn(*closing, receiver, "bob-password-1");
    QObject screen;
    const std::vector<StoreBase*> stores{
        &closing->pendingTransfersProvider(), &closing->receivedTransfersProvider(), &closing->sentTransfersProvider(),
        &closing->dashboardProvider(),        &closing->notificationsProvider(),     &closing->profileProvider(),
        &closing->balanceProvider(),
    };
    // Watching every store puts each one under load when the client closes.
    for (StoreBase* store : stores) store->watch(&screen, [] {});
    QCoro::Task<bool> request = closing->transferRequestsProvider().notifier().sendRequest(q(sender));
    pumpEvents(headStartMs);
    closing.reset();
    // Its client went with the container: the request has ended, answered if its answer came
    // before, else with the cancellation error (or the refusal whose retry the close cut off),
    // and no build touched the gone stores.
    ASSERT_TRUE(request.isReady());
    try {
      EXPECT_TRUE(await(std::move(request)));
    } catch (const ApiException& e) {
      // A refusal with a status is accepted as it stands. Only a failure without a status must be
      // the cancellation.
      if (!e.statusCode()) {
        EXPECT_EQ(e.message(), QStringLiteral("The request was cancelled"));
      }
    }
    // Lets any late network events run after the close. Then a new container under the same name
    // clears the tokens, since the closed one is gone.
    pumpEvents(50);
    await(makeContainer(name)->tokenStoreProvider().read().clearTokens());
  }
}

}  // namespace
}  // namespace palvex

// The application object exists for the whole run, since the tests drive its event loop through
// processEvents and the awaited tasks.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
