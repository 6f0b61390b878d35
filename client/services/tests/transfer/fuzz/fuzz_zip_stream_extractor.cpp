// Feeds arbitrary bytes to the package extractor twice, once whole and once cut into blocks
// whose size comes from the input; both runs must end alike and never write outside their folder.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "transfer/ZipStreamExtractor.h"

namespace fs = std::filesystem;

namespace {

// What one extractor run leaves. The two runs' outcomes must match; files maps each file name in
// the run's folder to its content.
struct Outcome {
  std::optional<std::string> scrt, hyb;  // names relative to the run's folder
  bool failed = false;
  std::map<std::string, std::string> files;
};

// One folder per fuzzing process, named by its pid so that parallel processes never share output;
// the static initialiser creates it once.
const fs::path& root() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("palvex_fuzz_" + std::to_string(getpid()));
    fs::create_directories(p);
    return p;
  }();
  return path;
}

// Aborts unless the extractor's path is a direct child of dir; callers pass only paths that are
// set. The "/" separator assumes POSIX paths.
std::string relative(const std::optional<std::string>& path, const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  if (path->compare(0, prefix.size(), prefix) != 0) std::abort();
  const std::string name = path->substr(prefix.size());
  if (name.find('/') != std::string::npos) std::abort();
  return name;
}

Outcome run(const fs::path& dir, const std::uint8_t* data, std::size_t size, std::size_t block) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Outcome outcome;
  {
    palvex::ZipStreamExtractor x(dir.string());
    try {
      // Feeding stops once both entries are done, so bytes after them are never appended.
      for (std::size_t at = 0; at < size && !(x.scrtPath() && x.hybPath()); at += block) {
        x.append(data + at, std::min(block, size - at));
        // Processes what the appended bytes allow, until advance returns false or both paths
        // exist.
        while (!(x.scrtPath() && x.hybPath()) && x.advance()) {
        }
      }
    } catch (const std::system_error&) {
      outcome.failed = true;
    } catch (const palvex::PackageError&) {
      outcome.failed = true;
    }
    // Output is closed before the folder is read, and the extractor goes out of scope before the
    // walk, so the files read are complete.
    x.closeOutput();
    if (x.scrtPath()) outcome.scrt = relative(x.scrtPath(), dir);
    if (x.hybPath()) outcome.hyb = relative(x.hybPath(), dir);
  }
  // Any subfolder, non-regular entry or nested file counts as writing outside the folder and
  // aborts.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().parent_path() != dir) std::abort();
    std::ifstream in(e.path(), std::ios::binary);
    outcome.files[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first input byte picks a block size from 1 to 17, e.g. 37 gives 37 % 17 + 1 = 4; the rest
  // of the input is the stream.
  const std::size_t block = std::size_t(data[0]) % 17 + 1;
  // A block of size bytes exceeds the remaining size - 1, so this run appends everything at once.
  const Outcome whole = run(root() / "whole", data + 1, size - 1, size);
  const Outcome split = run(root() / "split", data + 1, size - 1, block);
  if (whole.failed != split.failed) std::abort();
  if (whole.scrt != split.scrt || whole.hyb != split.hyb) std::abort();
  // File contents are compared only when neither run failed.
  if (!whole.failed && whole.files != split.files) std::abort();
  return 0;
}
