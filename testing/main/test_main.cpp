// GoogleTest entry point for every test executable. Process-wide C library
// set-up happens here once.
#ifdef KVO_TEST_MAIN_GSTREAMER
#include <gst/gst.h>
#endif
#include <gtest/gtest.h>

namespace {

#ifdef KVO_TEST_MAIN_GSTREAMER
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef KVO_TEST_MAIN_GSTREAMER
  ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);
#endif
  return RUN_ALL_TESTS();
}
