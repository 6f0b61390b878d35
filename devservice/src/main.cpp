/*
 * Command-line entry point for the dev service. It parses a command and its options, then does one
 * of four things. init sets up a state folder with a CA, a server TLS key pair and a database
 * schema. adduser creates an account with a fresh TOTP secret, its credit and a welcome
 * notification. totp prints an account's current code. serve runs the server until SIGINT or
 * SIGTERM. Every command needs --state, and adduser, totp and serve refuse to run until init has
 * completed.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Crypto.h"
#include "Db.h"
#include "Limits.h"
#include "Server.h"
#include "State.h"

namespace {

using namespace devservice;
namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage:
  palvex-devservice init --state DIR
  palvex-devservice adduser NAME --password P [--credit N] [--email E] --state DIR
  palvex-devservice totp NAME --state DIR
  palvex-devservice serve --state DIR [--port N] [--faults] [--dashboard-limit N]
)";

// `options` holds options that take a value, `flags` holds valueless switches, and `positional`
// holds every word that does not start with "--".
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::map<std::string, bool> flags;
};

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "palvex-devservice: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// In `known`, true means the option consumes the next argument as its value. A repeated option
// keeps its last value. For example, "adduser bob --password x --faults" gives positional [bob],
// options {--password: x} and flags {--faults}. Any known option is accepted for every command.
std::optional<Args> parse(int argc, char** argv, std::string& problem) {
  static const std::map<std::string, bool> known = {
      {"--state", true}, {"--password", true},        {"--credit", true}, {"--email", true},
      {"--port", true},  {"--dashboard-limit", true}, {"--faults", false}};
  if (argc < 2) {
    problem = "no command";
    return std::nullopt;
  }
  Args args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // rfind with position 0 is a starts-with test.
    if (arg.rfind("--", 0) != 0) {
      args.positional.push_back(arg);
      continue;
    }
    auto it = known.find(arg);
    if (it == known.end()) {
      problem = "unknown option " + arg;
      return std::nullopt;
    }
    if (!it->second) {
      args.flags[arg] = true;
      continue;
    }
    if (i + 1 >= argc) {
      problem = arg + " needs a value";
      return std::nullopt;
    }
    args.options[arg] = argv[++i];
  }
  return args;
}

// Only plain digits are accepted, so signs, spaces and empty text are rejected. The 15-digit cap
// keeps std::stoll well inside the range of long long.
std::optional<long long> number(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A folder counts as set up only when the CA certificate, the server key and the database all
// exist. A partly created tls folder is not enough.
bool initialised(const StateDir& state) {
  return fs::exists(state.caCert()) && fs::exists(state.serverKey()) && fs::exists(state.database());
}

// Running init again on a set-up folder only prints where the CA is. The root, tls and packages
// folders are restricted to their owner.
int runInit(const StateDir& state) {
  if (initialised(state)) {
    std::cout << "State folder " << state.root.string() << " is already set up; CA: " << state.caCert().string()
              << "\n";
    return 0;
  }
  fs::create_directories(state.root);
  fs::permissions(state.root, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(state.tls());
  fs::permissions(state.tls(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(state.packages());
  fs::permissions(state.packages(), fs::perms::owner_all, fs::perm_options::replace);
  createTlsMaterial(state.caCert(), state.caKey(), state.serverCert(), state.serverKey());
  {
    // The block ends the Db's lifetime before the database file's mode is set to 0600.
    Db db(state.database());
    createSchema(db);
  }
  ::chmod(state.database().c_str(), 0600);
  std::cout << "Initialised " << state.root.string() << "\nCA certificate: " << state.caCert().string() << "\n";
  return 0;
}

int runAddUser(const StateDir& state, const Args& args) {
  // Argument checks come before the state check, so a malformed call reports a usage error even on
  // an empty folder.
  if (args.positional.size() != 1) return usage("adduser takes one user name");
  const std::string& name = args.positional[0];
  auto password = args.options.find("--password");
  if (password == args.options.end() || password->second.empty()) return usage("adduser needs --password");
  if (name.size() > limits::kMaxUsername) return usage("the user name is too long");
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return usage("user names use letters, digits, '_', '-' and '.'");
  // A given --credit may be 0. Negative values never reach here because number() rejects a sign.
  long long credit = limits::kDefaultCredit;
  if (auto it = args.options.find("--credit"); it != args.options.end()) {
    auto value = number(it->second);
    if (!value) return usage("--credit takes a whole number of tokens");
    credit = *value;
  }
  std::string email = args.options.count("--email") ? args.options.at("--email") : name + "@example.test";
  if (!initialised(state)) return usage("the state folder is not set up; run init first");

  // 20 random bytes encode to a 32-character base32 secret.
  std::string secret = base32Encode(randomBytes(20));
  Db db(state.database());
  createSchema(db);
  // The existence check and all three inserts share one transaction, which is committed only after
  // the last insert.
  Db::Transaction tx(db);
  auto exists = db.prepare("SELECT 1 FROM users WHERE username = ?1");
  exists.bind(1, name);
  if (exists.step()) {
    std::cerr << "palvex-devservice: user " << name << " exists already\n";
    return 1;
  }
  std::int64_t now = nowMillis();
  db.prepare(
        "INSERT INTO users(username, email, password_hash, totp_secret, credit, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, name)
      .bind(2, email)
      .bind(3, hashPassword(password->second))
      .bind(4, secret)
      .bind(5, static_cast<std::int64_t>(credit))
      .bind(6, now)
      .run();
  // The new user's row id ties the activity and notification rows to this account.
  std::int64_t userId = db.lastInsertId();
  // A credit entry is written only for a positive starting credit.
  if (credit > 0)
    db.prepare(
          "INSERT INTO activity(user_id, amount, reason, reference_id, created_at) "
          "VALUES (?1, ?2, 'credit_add', '', ?3)")
        .bind(1, userId)
        .bind(2, static_cast<std::int64_t>(credit))
        .bind(3, now)
        .run();
  db.prepare("INSERT INTO notifications(user_id, title, message, icon, created_at) VALUES (?1, ?2, ?3, 'fa-gift', ?4)")
      .bind(1, userId)
      .bind(2, "Welcome to Palvex")
      .bind(3, "Your account starts with " + std::to_string(credit) + " tokens.")
      .bind(4, now)
      .run();
  tx.commit();
  // The test harness finds the secret by the "secret: " prefix on this line. The otpauth URI
  // carries the same secret, digit count and period for an authenticator app.
  std::cout << "secret: " << secret << "\n"
            << "otpauth://totp/Palvex:" << name << "?secret=" << secret
            << "&issuer=Palvex&algorithm=SHA1&digits=" << limits::kTotpDigits << "&period=" << limits::kTotpPeriod
            << "\n";
  return 0;
}

int runTotp(const StateDir& state, const Args& args) {
  if (args.positional.size() != 1) return usage("totp takes one user name");
  if (!initialised(state)) return usage("the state folder is not set up; run init first");
  Db db(state.database());
  auto st = db.prepare("SELECT totp_secret FROM users WHERE username = ?1");
  st.bind(1, args.positional[0]);
  if (!st.step()) {
    std::cerr << "palvex-devservice: no user " << args.positional[0] << "\n";
    return 1;
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::cout << totpCode(base32Decode(st.text(0)), totpStep(seconds)) << "\n";
  return 0;
}

// Port and dashboard limit stay 0 in ServeOptions when they are not given.
int runServe(const StateDir& state, const Args& args) {
  ServeOptions options;
  options.state = state;
  options.faults = args.flags.count("--faults") > 0;
  if (auto it = args.options.find("--port"); it != args.options.end()) {
    auto value = number(it->second);
    if (!value || *value > 65535) return usage("--port takes 0 to 65535");
    options.port = static_cast<int>(*value);
  }
  if (auto it = args.options.find("--dashboard-limit"); it != args.options.end()) {
    auto value = number(it->second);
    // The dashboard limit must be between 1 and 1000000.
    if (!value || *value < 1 || *value > 1000000) return usage("--dashboard-limit takes a positive number");
    options.dashboardPerMinute = static_cast<int>(*value);
  }
  if (!initialised(state)) return usage("the state folder is not set up; run init first");

  // Signals are taken by one thread with sigwait, so the stop happens outside a signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The signals are blocked before serve starts any thread, so new threads inherit the mask and
  // only sigwait receives them. Ignoring SIGPIPE makes writes to closed connections fail instead
  // of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // `stop` is shared by this thread and the waiter, guarded by `stopMutex`. The waiter thread
  // exists only if serve calls the install callback.
  std::function<void()> stop;
  std::mutex stopMutex;
  std::thread waiter;
  int rc = serve(
      options,
      [](const std::string& origin) {
        // The origin goes to stdout as the first line, flushed by std::endl. DevService::start
        // reads this line to learn the origin and port.
        std::cout << origin << std::endl;
        std::cerr << "palvex-devservice: serving on " << origin << "\n";
      },
      [&](std::function<void()> stopServer) {
        {
          std::lock_guard lock(stopMutex);
          stop = std::move(stopServer);
        }
        // `signals` is captured by value. The thread blocks until SIGINT or SIGTERM arrives and
        // then calls whatever stop function is current.
        waiter = std::thread([&, signals] {
          int received = 0;
          sigwait(&signals, &received);
          std::lock_guard lock(stopMutex);
          if (stop) stop();
        });
      });
  if (waiter.joinable()) {
    // The server may also end on its own (listener failure); wake the waiter so it can finish.
    {
      std::lock_guard lock(stopMutex);
      stop = nullptr;
    }
    // SIGTERM is blocked, so this only wakes the waiter's sigwait. With `stop` cleared, the waiter
    // exits without calling anything.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  std::cerr << "palvex-devservice: stopped\n";
  return rc;
}

}  // namespace

// Help is answered before --state is required. Exceptions from any command are reported and give
// exit code 1, and usage problems give 2.
int main(int argc, char** argv) {
  std::string problem;
  auto args = parse(argc, argv, problem);
  if (!args) return usage(problem);
  if (args->command == "--help" || args->command == "help") return usage("");
  auto stateOption = args->options.find("--state");
  if (stateOption == args->options.end()) return usage("--state DIR is required");
  // The state path is made absolute, so every later path is independent of the working directory.
  StateDir state{fs::absolute(stateOption->second)};
  ::umask(077);
  try {
    if (args->command == "init") return runInit(state);
    if (args->command == "adduser") return runAddUser(state, *args);
    if (args->command == "totp") return runTotp(state, *args);
    if (args->command == "serve") return runServe(state, *args);
  } catch (const std::exception& e) {
    std::cerr << "palvex-devservice: " << e.what() << "\n";
    return 1;
  }
  return usage("unknown command " + args->command);
}
