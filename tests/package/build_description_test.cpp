// What the build says it was made from: cmake/build_description.cmake run on checkouts made here
// (committed, changed, tagged, nested in another repository, none at all).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
namespace fs = std::filesystem;

struct Ran {
  std::optional<int> status;
  std::string out;
};

Ran run(const std::vector<std::string>& args) {
  // The environment keeps git away from system-wide settings and from a configuration file in the
  // home directory, which could change its output. Going through env finds the program on the
  // PATH.
  ChildProcess child("/usr/bin/env", args, {"GIT_CONFIG_NOSYSTEM=1", "HOME=/nonexistent"});
  child.close_stdin();
  const auto status = child.wait(60s);
  return {status, child.stdout_text() + child.stderr_text()};
}

void git(const fs::path& repo, std::vector<std::string> args) {
  // Commits and annotated tags need an identity, and no configuration supplies one here, so it is
  // given on the command line.
  args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"});
  const Ran ran = run(args);
  // A failed ASSERT only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(ran.status, 0) << ran.out;
}

std::string short_head(const fs::path& repo) {
  const auto lines = testing_support::lines(run({"git", "-C", repo.string(), "rev-parse", "--short", "HEAD"}).out);
  return lines.empty() ? "" : lines.front();
}

// The C++ string the script writes for `source`.
std::string described(const fs::path& source, const fs::path& output, const std::string& override_text = "") {
  const Ran ran = run({SORVANE_CMAKE_COMMAND, "-DSOURCE_DIR=" + source.string(), "-DOUTPUT=" + output.string(),
                       "-DOVERRIDE=" + override_text,
                       "-P", (fs::path(SORVANE_SOURCE_ROOT) / "cmake/build_description.cmake").string()});
  EXPECT_EQ(ran.status, 0) << ran.out;
  const std::string text = testing_support::read_text(output);
  const std::string start = "BUILD_DESCRIPTION = \"";
  const auto begin = text.find(start);
  if (begin == std::string::npos) return "(no definition in: " + text + ")";
  // Cuts out the text between the quotes, with its escapes left as written. For a file starting
  // BUILD_DESCRIPTION = "git abc"; begin is 0, the start text is 21 long and the closing quote is
  // at 28, so 28 - 0 - 21 = 7 characters remain.
  return text.substr(begin + start.size(), text.find("\";\n", begin) - begin - start.size());
}

class BuildDescription : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (run({"git", "--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  }
  TempDir dir_;
};

TEST_F(BuildDescription, FollowsTheCheckoutAsItChanges) {
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo / "src");
  const fs::path output = dir_ / "build_description.cpp";
  EXPECT_EQ(described(repo, output), "not built from a git checkout");

  ASSERT_NO_FATAL_FAILURE(git(repo, {"init", "-q"}));
  testing_support::write_text(repo / "src/a.txt", "one\n");
  ASSERT_NO_FATAL_FAILURE(git(repo, {"add", "."}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"commit", "-q", "-m", "first"}));
  const std::string head = short_head(repo);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(described(repo, output), "git " + head);

  // An unchanged checkout leaves the file as it was, so nothing is recompiled.
  const auto written = fs::last_write_time(output);
  // Moving the time back an hour makes a rewrite show even where file times are coarse.
  fs::last_write_time(output, written - 1h);
  described(repo, output);
  EXPECT_EQ(fs::last_write_time(output), written - 1h);

  testing_support::write_text(repo / "src/a.txt", "two\n");
  EXPECT_EQ(described(repo, output), "git " + head + "-dirty");
  // The file is already tracked, so -a commits the change without another add.
  ASSERT_NO_FATAL_FAILURE(git(repo, {"commit", "-q", "-a", "-m", "second"}));
  ASSERT_NO_FATAL_FAILURE(git(repo, {"tag", "-a", "-m", "release", "v9.8"}));
  // The tag sits on HEAD and the tree is clean, so the tag name stands alone, without a commit or
  // a -dirty suffix.
  EXPECT_EQ(described(repo, output), "git v9.8");

  // A tree inside someone else's repository is not that repository's checkout.
  EXPECT_EQ(described(repo / "src", output), "not built from a git checkout");
  // An archive's own description wins, quoted for C++.
  EXPECT_EQ(described(repo, output, R"(release "1" \ from tarball)"), R"(release \"1\" \\ from tarball)");
}

}  // namespace
