/*
 * Checks that read_regular_file returns a file's exact bytes whatever the chunk size, refuses
 * content over the limit, and turns away paths that are not regular files. The arguments are path,
 * size limit and chunk size. The error's too_large mark separates a file over the limit from other
 * failures.
 */
#include "vorla/regular_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using vorla::read_regular_file;

TEST(RegularFile, ReadsAWholeFileThroughSmallChunks) {
  TempDir dir;
  std::string text(10000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  testing_support::write_text(dir / "f", text);
  // 7 does not divide 10000, so the last chunk is short (4 bytes); 20000 is larger than the whole
  // file.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{20000}}) {
    auto read = read_regular_file(dir / "f", text.size(), chunk);
    ASSERT_TRUE(read) << chunk;
    EXPECT_EQ(*read, text) << chunk;
  }
  testing_support::write_text(dir / "empty", "");
  // The "?" stands in for a failed read, which would otherwise look like an empty file.
  EXPECT_EQ(read_regular_file(dir / "empty", 0, 16).value_or("?"), "");
}

TEST(RegularFile, MoreThanTheLimitIsRefused) {
  TempDir dir;
  testing_support::write_text(dir / "f", std::string(101, 'x'));
  auto over = read_regular_file(dir / "f", 100, 8);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().too_large);
  // The limit is inclusive: 101 bytes pass with a limit of 101.
  EXPECT_TRUE(read_regular_file(dir / "f", 101, 8));
}

TEST(RegularFile, AFileThatReportsNoSizeIsStillCutAtTheLimit) {
  // The kernel's files report size 0 but hold text.
  struct stat status {};
  ASSERT_EQ(stat("/proc/self/status", &status), 0);
  ASSERT_EQ(status.st_size, 0);
  auto whole = read_regular_file("/proc/self/status", 1 << 20, 64);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 100u);
  // The reported size of 0 would pass the limit, so the bytes actually read have to be counted.
  auto cut = read_regular_file("/proc/self/status", 100, 64);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().too_large);
}

TEST(RegularFile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {dir / "fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir / "folder", "Is a directory"},
      {dir / "absent", "No such file or directory"},
      {fs::path(std::string("/etc/passwd\0x", 13)), "the path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto read = read_regular_file(c.path, 1 << 20, 64);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().too_large);
    EXPECT_EQ(read.error().message, c.text);
  }
}

}  // namespace
