/*
 * Makes a codec instance for a table of thread counts and modes and checks which of its decoder,
 * encoder and two runners are null. A further test hands null to the destroy function, which has
 * to accept it.
 */
#include "instance.h"

#include "support/fixtures.h"

namespace {

struct instance_case {
  int32_t threads;
  int32_t mode;
  bool encoder;
  bool decoder_runner;
  bool encoder_runner;
};

class InstanceTable : public ::testing::TestWithParam<instance_case> {};

TEST_P(InstanceTable, HasExactlyThePartsItsModeAndThreadCountCallFor) {
  const instance_case c = GetParam();
  fixtures::instance_ptr handle = fixtures::make_instance(c.threads, c.mode);
  ASSERT_NE(handle, nullptr);
  const auto* instance = static_cast<const qjxl_instance*>(handle.get());
  EXPECT_NE(instance->decoder, nullptr);
  EXPECT_EQ(instance->encoder != nullptr, c.encoder);
  EXPECT_EQ(instance->decoder_runner != nullptr, c.decoder_runner);
  EXPECT_EQ(instance->encoder_runner != nullptr, c.encoder_runner);
}

// Mode 1 is the one that leaves out the encoder: 0, 2, -1 and 7 get it. Runners take two threads
// or more, so 1, 0, -1 and -5 give none; {2, 1} gives the decoder's alone and {2, 0} gives both.
INSTANTIATE_TEST_SUITE_P(ModeByThreads, InstanceTable,
                         ::testing::Values(instance_case{1, 1, false, false, false},
                                           instance_case{0, 1, false, false, false},
                                           instance_case{-5, 1, false, false, false},
                                           instance_case{2, 1, false, true, false},
                                           instance_case{1, 0, true, false, false},
                                           instance_case{-1, 2, true, false, false},
                                           instance_case{2, 0, true, true, true},
                                           instance_case{4, -1, true, true, true},
                                           instance_case{3, 7, true, true, true}));

TEST(Instance, DestroyAcceptsNull) { qjxl_destroy_instance(nullptr); }

}  // namespace
