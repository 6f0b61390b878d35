// Stand-in for vorn_crypto_ffi with the real header's signatures: records every call and answers
// as the test scripts it.

#include <pthread.h>
#include <vorn_crypto_ffi.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "FakeVornState.h"

namespace {
// g_state is the object tests reach through fake_vorn_state. g_live holds every string handed out
// and not yet freed.
FakeVornState g_state;
std::set<char*> g_live;

// Copies the text with its terminating NUL, records the pointer in g_live and counts it, so frees
// can be matched later.
char* handOut(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  g_live.insert(copy);
  ++g_state.handedOut;
  return copy;
}

// Records the function name and its arguments, writing "<null>" for a null argument. Each strncpy
// leaves the last byte of its buffer unwritten. Returns the scripted result, so every entry point
// succeeds or fails as the test set it.
int32_t record(const char* name, std::initializer_list<const char*> args) {
  std::strncpy(g_state.calledName, name, sizeof g_state.calledName - 1);
  g_state.argCount = 0;
  for (const char* arg : args) {
    std::strncpy(g_state.args[g_state.argCount], arg ? arg : "<null>", sizeof g_state.args[0] - 1);
    ++g_state.argCount;
  }
  ++g_state.callCount;
  g_state.callThread = static_cast<unsigned long>(pthread_self());
  return g_state.result;
}

// With leaveOutCellsNull set, the cell is left as the caller initialised it.
void writeOut(char** cell, const std::string& text) {
  if (!g_state.leaveOutCellsNull) {
    *cell = handOut(text);
  }
}
}  // namespace

extern "C" {

VORN_API FakeVornState* fake_vorn_state() { return &g_state; }

// A null pointer is ignored. A pointer not in g_live is counted as foreign and not freed, so a
// double release or a stray pointer shows up in the counts instead of crashing.
void vorn_free_string(char* text) {
  if (!text) {
    return;
  }
  if (g_live.erase(text) == 0) {
    ++g_state.foreignReleases;
    return;
  }
  ++g_state.released;
  std::free(text);
}

// The three modes return a null pointer, a new empty string, or a new copy of lastErrorText. The
// two strings must go back through vorn_free_string.
char* vorn_last_error(void) {
  switch (g_state.lastErrorMode) {
    case FakeVornState::Null:
      return nullptr;
    case FakeVornState::Empty:
      return handOut("");
    case FakeVornState::Text:
      break;
  }
  return handOut(g_state.lastErrorText);
}

int32_t vorn_init(void) { return record("vorn_init", {}); }

int32_t vorn_register_identity(const char* id, char** out_public_key) {
  const int32_t r = record("vorn_register_identity", {id});
  // Out cells are written only on a zero result. A failing call leaves them untouched.
  if (r == 0) {
    writeOut(out_public_key, std::string("KEY-") + id);
  }
  return r;
}

int32_t vorn_get_public_key(const char* id, char** out_public_key) {
  const int32_t r = record("vorn_get_public_key", {id});
  if (r == 0) {
    writeOut(out_public_key, std::string("KEY-") + id);
  }
  return r;
}

int32_t vorn_encrypt(const char* key, const char* input, const char* folder, char** out_scrt, char** out_hyb) {
  const int32_t r = record("vorn_encrypt", {key, input, folder});
  // The outputs are placed in the given folder under fixed names, so tests can predict the
  // returned paths.
  if (r == 0) {
    writeOut(out_scrt, std::string(folder) + "/a.scrt");
    writeOut(out_hyb, std::string(folder) + "/a.hyb");
  }
  return r;
}

int32_t vorn_decrypt(const char* scrt, const char* hyb, const char* id, const char* folder, char** out_path) {
  const int32_t r = record("vorn_decrypt", {scrt, hyb, id, folder});
  if (r == 0) {
    writeOut(out_path, std::string(folder) + "/plain.bin");
  }
  return r;
}

#ifndef FAKE_VORN_WITHOUT_DESTROY
// Left out when FAKE_VORN_WITHOUT_DESTROY is defined, which gives the build used to test a missing
// entry point.
int32_t vorn_destroy_identity(const char* id) { return record("vorn_destroy_identity", {id}); }
#endif
}
