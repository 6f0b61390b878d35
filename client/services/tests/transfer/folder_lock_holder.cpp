// Another running client, as far as one transfer folder goes: takes the folder's lock the way the
// client does, says "locked", and holds it until killed (or until its standard input closes).
//   palvex_folder_lock_holder FOLDER

#include <cstdio>

#include "transfer/TemporaryFolders.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const auto lock = palvex::FolderLock::tryLockExisting(QString::fromLocal8Bit(argv[1]));
  std::puts(lock ? "locked" : "not locked");
  std::fflush(stdout);
  if (!lock) return 1;
  while (std::getchar() != EOF) {
  }
  return 0;
}
