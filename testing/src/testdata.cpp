/*
 * Resolves test data paths against the directory in SORVANE_TESTDATA, or against the compiled-in
 * root when that variable is unset or empty.
 */
#include "testing/testdata.hpp"

#include <cstdlib>

namespace testing_support {

std::filesystem::path testdata_path(std::string_view relative) {
  const char* root = std::getenv("SORVANE_TESTDATA");
  const std::filesystem::path base = root != nullptr && *root != '\0' ? std::filesystem::path(root)
                                                                      : std::filesystem::path(SORVANE_TESTDATA_ROOT);
  return (base / relative).lexically_normal();
}

}  // namespace testing_support
