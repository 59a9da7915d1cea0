// GoogleTest entry point for every test executable. Process-wide C library
// set-up happens here once.
#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);
  return RUN_ALL_TESTS();
}
