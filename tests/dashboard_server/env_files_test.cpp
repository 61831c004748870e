/*
 * Checks how environment files are read, layered into an EnvStore, rewritten and cleaned up, with
 * real files in a temporary runtime folder. Reading gives name and value pairs; loading sets only
 * names that are not there yet, and a last step fills those that are blank. The order of the calls
 * decides who wins, so e.env is loaded before .env.
 */
#include "dashboard_server/env_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/test_runtime.h"
#include "platform/env_store.h"

namespace tavrin {
namespace env_files_test {
namespace {

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next call reads it.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(EnvFilesRead, LinesQuotesAndComments) {
  kit::TestRuntime rt;
  const auto file = rt.root() / "e.env";
  write(file,
        "# comment\n"
        "\n"
        "PLAIN=value  \n"
        "QUOTED=\"a b \\\"c\\\" \\\\d\"\n"
        "SINGLE='x=y'\n"
        "export EXPORTED=1\n"
        "EMPTY=\n"
        "=nameless\n"
        "no equals sign\n"
        "  SPACED = padded \r\n");
  // Pairs keep the order of the file. The comment, the nameless line and the line without an
  // equals sign vanish, but EMPTY stays with an empty value. Escapes are resolved inside double
  // quotes, and only the first equals sign splits, so 'x=y' stays whole.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"}, {"QUOTED", "a b \"c\" \\d"}, {"SINGLE", "x=y"},
      {"EXPORTED", "1"},  {"EMPTY", ""},               {"SPACED", "padded"},
  };
  EXPECT_EQ(read_env_file(file), expected);
  EXPECT_TRUE(read_env_file(rt.root() / "missing.env").empty());
}

TEST(EnvFilesLoad, NeverOverridesAndFillsBlanksWithThePrivateFileWinning) {
  struct Case {
    std::string name;
    std::optional<std::string> inherited;
    std::optional<std::string> legacy;   // ".env"
    std::optional<std::string> primary;  // "e.env"
    std::string expected;
  };
  // In the last case e.env sets NAME to an empty value, which is enough to stop .env from loading
  // over it. Only the fill step then brings in the legacy value, trimmed.
  const std::vector<Case> cases = {
      {"empty inherited, value in e.env", "", std::nullopt, "from-e", "from-e"},
      {"blank inherited, value in .env", "   ", "from-legacy", std::nullopt, "from-legacy"},
      {"inherited value kept", "inherited", "from-legacy", "from-e", "inherited"},
      {"only in both files", std::nullopt, "from-legacy", "from-e", "from-e"},
      // Loaded as written (quoted blanks kept); only blank values are filled trimmed.
      {"only in .env", std::nullopt, "from-legacy", std::nullopt, "  from-legacy "},
      {"e.env blank, .env set", std::nullopt, "from-legacy", "", "from-legacy"},
  };
  for (const auto& c : cases) {
    kit::TestRuntime rt;
    EnvStore env;
    if (c.inherited) {
      env.set("NAME", *c.inherited);
    }
    write(rt.root() / "e.env", c.primary ? "NAME=" + *c.primary + "\n" : "OTHER=1\n");
    write(rt.root() / ".env", c.legacy ? "NAME=\"  " + *c.legacy + " \"\n" : "OTHER=2\n");
    load_env_file(env, rt.root() / "e.env");
    load_env_file(env, rt.root() / ".env");
    fill_empty_from_files(env, rt.root() / "e.env", rt.root() / ".env");
    EXPECT_EQ(env.get_or("NAME", "<unset>"), c.expected) << c.name;
  }
}

TEST(EnvFilesWrite, PrivateWholeFileReplace) {
  kit::TestRuntime rt;
  const auto file = rt.root() / "e.env";
  write(file, "OLD=1\n");
  ::chmod(file.c_str(), 0644);
  // The file was readable by others just before, so mode 0600 below shows that the write sets its
  // own permissions and does not keep the old ones.
  write_private_file(file, "NEW=2\n");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NEW=2\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(rt.root())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // "e.env" and the runtime's "data" folder
  // A missing folder is an error and is not created.
  EXPECT_THROW(write_private_file(rt.root() / "no-such-folder" / "x", "y"), std::system_error);
}

TEST(EnvFilesWrite, LeftoversOfAKilledWriteAreRemovedAndNothingElse) {
  kit::TestRuntime rt;
  const auto file = rt.root() / "e.env";
  write_private_file(file, "HOST=127.0.0.1\n");
  // Only the target's own prefix followed by nothing but digits is a leftover. ".env.tmp-77"
  // belongs to another file, and "12x" is not a number.
  for (const char* name : {".e.env.tmp-4242", ".e.env.tmp-1", ".e.env.tmp-", ".e.env.tmp-12x", ".env.tmp-77", "e.env.bak"}) {
    write(rt.root() / name, "x");
  }
  std::vector<std::string> removed = remove_private_write_leftovers(file);
  // Folder order is unspecified, so the names are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".e.env.tmp-1", ".e.env.tmp-4242"}));
  for (const char* kept : {".e.env.tmp-", ".e.env.tmp-12x", ".env.tmp-77", "e.env.bak", "e.env"}) {
    EXPECT_TRUE(std::filesystem::exists(rt.root() / kept)) << kept;
  }
}

}  // namespace
}  // namespace env_files_test
}  // namespace tavrin
