// The row-parallel operations run their tiles on a real pool in every test of this binary.
#include <gtest/gtest.h>

#include "runtime/thread_pool.h"

namespace {

class PoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 4); }
};

const ::testing::Environment* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

}  // namespace
