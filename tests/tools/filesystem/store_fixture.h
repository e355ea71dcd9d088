// A local store in a fresh temporary folder, for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/test_support.h"
#include "tools/filesystem/filesystem.h"

namespace kd::filesystem::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("storage");
    auto system = System::NewLocal(root_);
    ASSERT_TRUE(system) << system.error().Message();
    system_ = std::move(*system);
  }

  // The whole object, or "<the error>".
  std::string Stored(std::string_view key) {
    auto reader = system_->GetFile(key);
    if (!reader) return "<" + reader.error().Message() + ">";
    auto content = http::ReadAll(**reader, 64 << 20);
    return content ? *content : "<" + content.error().Message() + ">";
  }

  kd::test::TempDir dir_;
  std::string root_;
  std::unique_ptr<System> system_;
};

}  // namespace kd::filesystem::test
