#pragma once
// Public test data from other projects, kept beside the checkout in ../shared/testdata. A clone on
// its own has none, so the tests that read it skip, naming the folder they looked for.
#include <filesystem>
#include <string_view>

namespace testing_support {

// The folder `relative` under the test data root: SORVANE_TESTDATA from the environment when set,
// otherwise ../shared/testdata beside the source tree.
std::filesystem::path testdata_path(std::string_view relative);

}  // namespace testing_support

// Declares `var` as the test data folder `relative`, or skips the test when that folder is missing.
#define SORVANE_TESTDATA_OR_SKIP(var, relative)                                   \
  const std::filesystem::path var = ::testing_support::testdata_path(relative);   \
  if (!std::filesystem::is_directory(var)) GTEST_SKIP() << "test data folder missing: " << (var).string()
