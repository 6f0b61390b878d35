/*
 * Exercises the library's file-name and output-path rules through tables of input and expected
 * output. download_file_name makes a name from elsewhere safe to save: no leading dot, no slash or
 * look-alike slash, no control or bidi mark, and no bad UTF-8. windows_file_name also escapes
 * device names, stream colons and trailing dots or spaces. numbered_file_name builds "stem
 * (n).ext" candidates within a length limit, and canonical_key compares spellings up to canonical
 * equivalence. resolve_output_path refuses anything but one plain name and creates the missing
 * folders, working in TempDir folders that are removed afterwards.
 */
#include "util/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "test_support.h"
#include "util/unicode.h"

namespace vorn {
namespace {

using testing::TempDir;

TEST(DownloadFileNameTest, NamesFromElsewhereAreNeitherHiddenNorDisguised) {
  struct Case {
    std::string name;
    std::string saved;
  };
  // Trimming runs before the leading-dot rule, so " .bashrc" still becomes "_bashrc". Only the
  // first dot is replaced ("..x" gives "_.x"). Runs of any whitespace collapse to one space, so
  // 200 spaces shrink and the ".exe" stays in view. A name left empty after trimming becomes
  // "download". Each invalid UTF-8 byte becomes its own "_", so the three-byte encoded surrogate
  // gives three. A C1 control, two bytes long, gives only one.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {".bashrc", "_bashrc"},
      {"..x", "_.x"},
      {"a.b.", "a.b"},
      {"etc\u2215passwd", "etc_passwd"},
      {"etc\uFF0Fpasswd", "etc_passwd"},
      {"a\u2044b\u29F8c\uFF3Cd\u2216e", "a_b_c_d_e"},
      {"invoice.pdf" + std::string(200, ' ') + ".exe", "invoice.pdf .exe"},
      {"a \u3000\u2003b", "a b"},
      {"  \u00A0 report.pdf . .", "report.pdf"},
      {std::string(40, ' '), "download"},
      {"\u3000\u2003", "download"},
      {"...", "download"},
      {" .bashrc", "_bashrc"},
      {" C:notes.txt", "C_notes.txt"},
      {"\u3000z:", "z_"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "_a_b_c_d"},
      {"\u200E\u200F\u061C\u2066\u2067\u2068\u2069", "_______"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\x01\x1F\x7F", "___"},
      {"c1\xC2\x80\xC2\x9F", "c1__"},
      {"nbsp\xC2\xA0ok", "nbsp\xC2\xA0ok"},
      {"bad\xFF"
       "byte",
       "bad_byte"},
      {"cut\xE2\x80", "cut__"},
      {"overlong\xC0\xAF", "overlong__"},
      {"surrogate\xED\xA0\x80", "surrogate___"},
      {"\xE2\x80\xAE.txt", "_.txt"},
      {"\U0001F600 \u5831\u544A", "\U0001F600 \u5831\u544A"},
  };
  // The input name is streamed with each check, so a failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.name), c.saved) << c.name;
}

// What Windows would not store as a file of the given name: devices, streams, characters it
// refuses, and the trailing dots and spaces it drops.
TEST(DownloadFileNameTest, WindowsNamesAreOrdinaryFiles) {
  struct Case {
    std::string name;
    std::string saved;
  };
  // Device names are matched without regard to case, on the part before the first dot, ignoring
  // trailing spaces ("PRN  .txt"). Superscript digits count as digits. Only an exact device stem
  // gets the "_" prefix, so "COM10", "COMA" and "CON foo.txt" pass unchanged. Every character of a
  // trailing run of dots and spaces becomes "_" ("mixed. ." gives "mixed___"). "CON." comes out as
  // "CON_" with no prefix.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"CON", "_CON"},
      {"con", "_con"},
      {"nul.txt", "_nul.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"PRN  .txt", "_PRN  .txt"},
      {"COM1", "_COM1"},
      {"com0.x", "_com0.x"},
      {"LPT9.log", "_LPT9.log"},
      {"LPT\u00B9", "_LPT\u00B9"},
      {"COM\u00B3.txt", "_COM\u00B3.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"conin$.txt", "_conin$.txt"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"COMA", "COMA"},
      {"console.txt", "console.txt"},
      {"CON foo.txt", "CON foo.txt"},
      {"my CON", "my CON"},
      {"_CON", "_CON"},
      {"ab:c", "ab_c"},
      {"notes.txt:hidden:$DATA", "notes.txt_hidden_$DATA"},
      {"x<>:\"|?*y", "x_______y"},
      {"trailing dot.", "trailing dot_"},
      {"trailing space ", "trailing space_"},
      {"mixed. .", "mixed___"},
      {"CON.", "CON_"},
      {"nul .", "nul__"},
      {"a.b c", "a.b c"},
      {"r\u00E9sum\u00E9 \u5831\u544A.txt", "r\u00E9sum\u00E9 \u5831\u544A.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_file_name(c.name), c.saved) << c.name;
    // Feeding the saved name back must give it unchanged, so applying the function twice is the
    // same as applying it once; "_CON" is not prefixed again.
    EXPECT_EQ(windows_file_name(c.saved), c.saved) << c.name;
  }
}

// With n of 0 the name is returned as it is. Otherwise " (n)" goes before the last dot, so
// "a.tar.gz" gives "a.tar (1).gz". A name with no dot, or with only a leading "_" in place of a
// dot, gets the suffix at its end. "trailing." keeps its empty extension after the suffix.
TEST(DownloadFileNameTest, FreeNameCandidatesNumberTheStem) {
  struct Case {
    std::string name;
    unsigned n;
    std::string candidate;
  };
  const std::vector<Case> cases = {
      {"report.pdf", 0, "report.pdf"},   {"report.pdf", 1, "report (1).pdf"}, {"report.pdf", 12, "report (12).pdf"},
      {"notes", 2, "notes (2)"},         {"a.tar.gz", 1, "a.tar (1).gz"},     {"_bashrc", 1, "_bashrc (1)"},
      {"trailing.", 1, "trailing (1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.candidate) << c.name << " " << c.n;
}

// A name longer than a file system takes loses the end of its stem, never its extension, and
// is cut between characters.
TEST(DownloadFileNameTest, LongNamesFitTheFileSystemAndKeepTheirExtension) {
  // Each "é" is two UTF-8 bytes but one UTF-16 unit, so the expected cut depends on how the
  // platform counts.
  std::string e130;
  for (int i = 0; i < 130; ++i) e130 += "\u00E9";
#if defined(_WIN32)
  const std::size_t kept = 130;  // 134 UTF-16 units fit whole
#else
  const std::size_t kept = 125;  // 2 bytes each: 125 and ".txt" are 254 bytes
#endif
  std::string e_kept;
  for (std::size_t i = 0; i < kept; ++i) e_kept += "\u00E9";
  struct Case {
    std::string name;
    unsigned n;
    std::size_t limit;
    std::string candidate;
  };
  // The stem is cut to fit the limit after the suffix and extension are counted. With limit 20, "
  // (3).txt" takes 8, which leaves 12 letters. Only ".gz" counts as the extension, so ".tar" is
  // lost with the cut stem. Cutting "abcdefgh  ijklmnop" to 10 ends in two spaces, which are then
  // dropped. An extension longer than the limit ("a." and 20 x's, limit 12) leaves the first 12
  // characters. The last case keeps 244 x's, because " (9999).txt" takes 11 of 255.
  const std::vector<Case> cases = {
      {e130 + ".txt", 0, 255, e_kept + ".txt"},
      {"abcdefghij.txt", 0, 12, "abcdefgh.txt"},
      {"abcdefghijklmnopqrstuvwxyz.txt", 3, 20, "abcdefghijkl (3).txt"},
      {"abcdefghijklmnop.tar.gz", 0, 15, "abcdefghijkl.gz"},
      {"abcdefgh  ijklmnop.txt", 0, 14, "abcdefgh.txt"},
      {"a." + std::string(20, 'x'), 0, 12, "a.xxxxxxxxxx"},
      {"short.txt", 1, 255, "short (1).txt"},
      {std::string(65530, 'x') + ".txt", 9999, 255, std::string(244, 'x') + " (9999).txt"},
  };
  for (const Case& c : cases) {
    const std::string got = numbered_file_name(c.name, c.n, c.limit);
    EXPECT_EQ(got, c.candidate) << c.name;
    // file_name_length counts in the platform's units, so the limit holds whatever the expected
    // string.
    EXPECT_LE(file_name_length(got), c.limit) << c.name;
  }
#if defined(_WIN32)
  EXPECT_EQ(max_file_name_length("C:\\Users\\me"), 247u);  // 259 less 11 units and a separator
  // A folder path longer than the whole path limit still gives 32, not a negative remainder.
  EXPECT_EQ(max_file_name_length(std::string(300, 'd')), 32u);
#else
  // On POSIX the limit here is the 255 bytes of one name, whatever the folder.
  EXPECT_EQ(max_file_name_length(TempDir().path().string()), 255u);
#endif
}

// The key uses canonical equivalence only. A composed letter matches letter plus mark, and Hangul
// syllables match their jamo. Marks of different combining classes match in any order, but marks
// of one class keep their order. Distinct invalid bytes stay distinct, and the "fi" ligature is
// not folded into "fi".
TEST(CanonicalKeyTest, CanonicallyEquivalentSpellingsMeetAndOthersDoNot) {
  EXPECT_EQ(canonical_key("caf\u00E9.txt"), canonical_key("cafe\u0301.txt"));
  EXPECT_EQ(canonical_key("\uD55C"), canonical_key("\u1112\u1161\u11AB"));    // Hangul syllable
  EXPECT_EQ(canonical_key("a\u0323\u0301"), canonical_key("a\u0301\u0323"));  // marks of other classes
  EXPECT_EQ(canonical_key("\u1E69"), canonical_key("s\u0307\u0323"));
  EXPECT_NE(canonical_key("cafe.txt"), canonical_key("caf\u00E9.txt"));
  EXPECT_NE(canonical_key("a\u0301\u0300"), canonical_key("a\u0300\u0301"));  // same class: order counts
  EXPECT_NE(canonical_key("bad\xFF"), canonical_key("bad\xFE"));
  EXPECT_NE(canonical_key("\uFB01"), canonical_key("fi"));  // only compatibility-equivalent
}

// Separators of either kind are refused on every platform, as are drive prefixes, UNC and
// device-namespace forms. Each refusal gives error code 1. A name that is only a dot, a root or a
// drive gives "Invalid path" rather than traversal.
TEST(ResolveOutputPathTest, RefusesEverythingButOnePlainName) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Invalid path: empty filename"},
      {"a/b", "Path traversal detected: a/b"},
      {"a\\b", "Path traversal detected: a\\b"},
      {"../x", "Path traversal detected: ../x"},
      {"..\\x", "Path traversal detected: ..\\x"},
      {"./x", "Path traversal detected: ./x"},
      {".\\x", "Path traversal detected: .\\x"},
      {"C:x", "Path traversal detected: C:x"},
      {"C:\\x", "Path traversal detected: C:\\x"},
      {"/x", "Path traversal detected: /x"},
      {"\\x", "Path traversal detected: \\x"},
      {"\\\\server\\share", "Path traversal detected: \\\\server\\share"},
      {"//server/share", "Path traversal detected: //server/share"},
      {"\\\\.\\COM1", "Path traversal detected: \\\\.\\COM1"},
      {"\\\\?\\C:\\x", "Path traversal detected: \\\\?\\C:\\x"},
      {"x/..", "Path traversal detected: x/.."},
      {".", "Invalid path: ."},
      {"..", "Invalid path: .."},
      {"/", "Invalid path: /"},
      {"\\", "Invalid path: \\"},
      {"C:", "Invalid path: C:"},
      {"\\\\?\\x", "Invalid path: \\\\?\\x"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = resolve_output_path(dir / "out", c.name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(error_code(result.error()), 1);
  }
  // The refusals happen before any folder is made, so "out" never appears.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << "refusals touch nothing";
}

TEST(ResolveOutputPathTest, JoinsTheNameWithOneSeparator) {
  TempDir dir;
  const std::string d = dir.str();
  const std::string& sep = testing::kSeparator;
  struct Case {
    std::string directory;
    std::string name;
    std::string expected;
  };
  // Trailing separators and "." components of the name are dropped ("report.pdf\.\" gives
  // "report.pdf"). A folder that already ends in a separator gets no second one. On Windows "C:"
  // joins as the drive-relative "C:x" with no separator.
  const std::vector<Case> cases = {
    {d, "x.txt", d + sep + "x.txt"},
    {d, "x.txt/", d + sep + "x.txt"},
    {d, "x.txt\\", d + sep + "x.txt"},
    {d, "x.txt/.", d + sep + "x.txt"},
    {d, "report.pdf\\.\\", d + sep + "report.pdf"},
    {d + "/", "x", d + "/x"},
    {d, "résumé €.pdf", d + sep + "résumé €.pdf"},
    {d, "..x", d + sep + "..x"},
#if defined(_WIN32)
    {d + "\\", "x", d + "\\x"},
    {"C:", "x", "C:x"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " + " + c.name);
    auto result = resolve_output_path(c.directory, c.name);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), c.expected);
    // Resolving may make folders, but it never makes the file itself.
    EXPECT_FALSE(std::filesystem::exists(result.value())) << "no file is created";
  }
}

TEST(ResolveOutputPathTest, EmptyDirectoryGivesARelativeNameAndCreatesNothing) {
  auto result = resolve_output_path("", "x");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "x");
}

// Every missing level of "a/b/c/d" is made on the first call. The second call must leave "a/b/c"
// untouched; making "d" again would change the time that folder was last written.
TEST(ResolveOutputPathTest, CreatesEveryMissingLevelOnce) {
  TempDir dir;
  const std::string deep = dir / "a/b/c/d";
  auto first = resolve_output_path(deep, "f.bin");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value(), deep + testing::kSeparator + "f.bin");
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  const auto stamp = std::filesystem::last_write_time(dir / "a/b/c");
  auto second = resolve_output_path(deep, "g.bin");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::filesystem::last_write_time(dir / "a/b/c"), stamp);
}

// An existing path is accepted as the folder even when it is a regular file. The failure only
// shows when the joined path is opened.
TEST(ResolveOutputPathTest, ParentThatIsAFileSucceedsAndTheCreationFails) {
  TempDir dir;
  const std::string file = dir / "plain";
  testing::write_file(file, "x");
  auto result = resolve_output_path(file, "out.txt");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), file + testing::kSeparator + "out.txt");
  EXPECT_LT(platform::open_file(result.value(), O_WRONLY | O_CREAT, 0600), 0);
}

// Making "plain/sub" fails because "plain" is a file. This surfaces as an Io error whose message
// carries the operating system's error number.
TEST(ResolveOutputPathTest, FolderThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  const std::string file = dir / "plain";
  testing::write_file(file, "x");
  auto result = resolve_output_path(file + "/sub", "out.txt");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CryptoError::Kind::Io);
  EXPECT_TRUE(result.error().message().starts_with("I/O error: ")) << result.error().message();
  EXPECT_TRUE(result.error().message().find("(os error ") != std::string::npos);
}

}  // namespace
}  // namespace vorn
