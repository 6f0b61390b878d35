// Winsock's header first: it brings in windows.h, which must not come before it.
#include <winsock2.h>
// After winsock2.h, which has already included it.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ServiceProcess.h"

// The devservice is a Linux program; the Windows tests run under Wine on the build machine and
// start the Linux build's copy. Wine starts a Linux program that CreateProcess is given, but it
// returns no handle to it and passes it no pipes, so there is neither an exit status nor a way to
// end it. A socket does reach it as a standard handle. The program is therefore started by the
// Linux build's palvex-devservice-launcher beside it, with that socket as its standard input and
// output: the launcher sends back the program's output and exit status and ends the program when
// told, or when the socket closes because this process has gone.

namespace devservice_testing::detail {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("ServiceProcess: " + what); }

std::wstring wide(const std::string& text) {
  std::wstring out(std::size_t(::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()));
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out(
      std::size_t(::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr)),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()), nullptr, nullptr);
  return out;
}

// Wine's own exports for its mapping of drive letters to Linux folders; they exist only under
// Wine. Both return memory of the process heap.
struct Wine {
  char*(CDECL* unixName)(const wchar_t*) = nullptr;
  wchar_t*(CDECL* dosName)(const char*) = nullptr;
};

const Wine& wine() {
  static const Wine names = [] {
    Wine w;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      w.unixName = reinterpret_cast<decltype(w.unixName)>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
      w.dosName = reinterpret_cast<decltype(w.dosName)>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
    }
    return w;
  }();
  if (!names.unixName || !names.dosName)
    fail("the devservice is a Linux program, which only a Windows test run under Wine can start");
  return names;
}

// One argument as CreateProcess's command line parser reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The two ends of a loopback TCP connection: Winsock has no socketpair.
void connectedPair(SOCKET& mine, SOCKET& theirs) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) fail("socket: " + std::to_string(::WSAGetLastError()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  mine = theirs = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    mine = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (mine != INVALID_SOCKET && ::connect(mine, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      theirs = ::accept(listener, nullptr, nullptr);
  }
  const int error = ::WSAGetLastError();
  ::closesocket(listener);
  if (theirs == INVALID_SOCKET) {
    if (mine != INVALID_SOCKET) ::closesocket(mine);
    fail("a loopback connection: " + std::to_string(error));
  }
}

std::string launcherPath(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  return (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + "palvex-devservice-launcher";
}

}  // namespace

struct ServiceProcess::Handle {
  SOCKET socket = INVALID_SOCKET;
  // The launcher's messages: a kind byte, a 4-byte little-endian length, that many bytes.
  std::string incoming;
  std::string output;
  bool outputClosed = false;
  std::optional<int> status;

  // Takes in what has arrived within `wait`; false once the launcher has gone.
  bool receive(std::chrono::milliseconds wait) {
    if (status) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{long(wait.count() / 1000), long(wait.count() % 1000 * 1000)};
    if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return true;
    char buffer[8192];
    const int n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Gone without its last message: the launcher itself was killed.
      status = 137;
      outputClosed = true;
      return false;
    }
    incoming.append(buffer, std::size_t(n));
    while (incoming.size() >= 5) {
      std::uint32_t size = 0;
      for (int i = 4; i >= 1; --i) size = (size << 8) | static_cast<unsigned char>(incoming[std::size_t(i)]);
      if (incoming.size() < 5 + size) break;
      const char kind = incoming[0];
      std::string payload = incoming.substr(5, size);
      incoming.erase(0, 5 + size);
      if (kind == 'o') {
        output += payload;
      } else if (kind == 'x') {
        outputClosed = true;
        status = std::stoi(payload);
      }
    }
    return !status;
  }

  void tell(char what) {
    if (!status) ::send(socket, &what, 1, 0);
  }
};

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const std::string& errorLog)
    : handle_(std::make_unique<Handle>()) {
  if (args.empty()) fail("no program");
  const Wine& names = wine();
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) fail("Winsock does not start");

  const std::string launcher = launcherPath(args.front());
  wchar_t* dos = names.dosName(launcher.c_str());
  if (!dos) fail("no Windows name for " + launcher);
  const std::wstring application = dos;
  ::HeapFree(::GetProcessHeap(), 0, dos);
  std::wstring line;
  appendQuoted(line, wide(launcher));
  appendQuoted(line, wide(servicePath(errorLog)));
  for (const auto& arg : args) appendQuoted(line, wide(arg));

  SOCKET theirs = INVALID_SOCKET;
  connectedPair(handle_->socket, theirs);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reinterpret_cast<HANDLE>(theirs);
  startup.hStdOutput = reinterpret_cast<HANDLE>(theirs);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL created =
      ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::closesocket(theirs);
  if (!created) {
    ::closesocket(handle_->socket);
    fail("cannot start " + launcher + " (" + std::to_string(error) + "); the Linux build makes it");
  }
  // Under Wine a Linux program comes with no process handle, and the thread field then holds
  // whatever value Wine's own unset copy had (0x14 and 0x1a seen): closing it closed another
  // handle of this process, a thread's among them, whose later wait failed or never returned.
  if (info.hProcess) {
    ::CloseHandle(info.hProcess);
    if (info.hThread) ::CloseHandle(info.hThread);
  }
}

ServiceProcess::~ServiceProcess() {
  if (!handle_->status) {
    kill();
    wait(std::chrono::seconds(30));
  }
  ::closesocket(handle_->socket);
}

bool ServiceProcess::read(std::string& into, std::chrono::milliseconds wait) {
  if (handle_->output.empty() && !handle_->outputClosed) handle_->receive(wait);
  into += std::exchange(handle_->output, std::string());
  return !handle_->outputClosed;
}

void ServiceProcess::terminate() { handle_->tell('T'); }
void ServiceProcess::kill() { handle_->tell('K'); }

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!handle_->status) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    handle_->receive(left);
  }
  handle_->output.clear();
  return handle_->status;
}

std::string servicePath(const std::string& localPath) {
  char* name = wine().unixName(wide(localPath).c_str());
  if (!name) fail("no Linux name for " + localPath);
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

std::string localPath(const std::string& servicePath) {
  wchar_t* name = wine().dosName(servicePath.c_str());
  if (!name) fail("no Windows name for " + servicePath);
  std::wstring out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  // Wine answers in the \\?\ form, which not every call takes.
  if (out.rfind(L"\\\\?\\", 0) == 0 && out.size() > 6 && out[5] == L':') out.erase(0, 4);
  return narrow(out);
}

}  // namespace devservice_testing::detail
