#pragma once

// What the stand-in crypto library records and how it answers; shared between the stand-in and
// the test, which reach the same instance through fake_vorn_state().

#include <cstdint>

struct FakeVornState {
  enum LastError { Text, Null, Empty };

  int32_t result = 0;  // what the next entry point returns
  LastError lastErrorMode = Text;
  char lastErrorText[256] = "";
  bool leaveOutCellsNull = false;  // success without writing the out cells

  char calledName[64] = "";
  char args[5][512] = {};
  int argCount = 0;
  int callCount = 0;
  unsigned long callThread = 0;

  int handedOut = 0;        // strings given to the caller
  int released = 0;         // strings given back through vorn_free_string
  int foreignReleases = 0;  // pointers that were not ours, or released twice
};

extern "C" FakeVornState* fake_vorn_state();
