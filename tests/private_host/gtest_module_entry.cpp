// The entry a private host calls for a GoogleTest program.

#include <gtest/gtest.h>

extern "C" __attribute__((visibility("default"))) int tavix_private_main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
