#include "platform/background_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  bool called = false;
  bool written = false;
  int error = 0;
};

platform::WriteDone Into(Outcome* outcome) {
  return [outcome](bool written, int error) { *outcome = Outcome{true, written, error}; };
}

class BackgroundWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kalvorn-writer-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override {
    platform::StopBackgroundWriter();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
};

// Before the helper runs, a write is done at once; with it, the outcome
// comes back on the loop, each write in the order handed over, so the
// last one is what stays; a write that cannot be done says why.
TEST_F(BackgroundWriterTest, WritesLandInOrderAndTellTheirOutcome) {
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "helper" : "at once");
    if (helper) platform::StartBackgroundWriter();
    std::string path = folder + "/file";
    Outcome first, second, third;
    platform::WriteInBackground(path, {"one ", "two\n"}, Into(&first));
    platform::WriteInBackground(path, {"three\n"}, Into(&second));
    platform::WriteInBackground(folder + "/missing/file", {"x"}, Into(&third));
    EXPECT_EQ(first.called, !helper);
    platform::StopBackgroundWriter();
    EXPECT_EQ(platform::WritesInFlight(), 0u);
    ASSERT_TRUE(first.called && second.called && third.called);
    EXPECT_TRUE(first.written && second.written);
    EXPECT_FALSE(third.written);
    EXPECT_EQ(third.error, ENOENT);
    EXPECT_EQ(Read(path), "three\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
}

}  // namespace
