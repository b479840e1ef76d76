// The daemon's heap setting: blocks of 1 MiB and more are mapped from the
// system and go back to it when freed, whatever was freed before them.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "qelt/common/service_utils.h"
#include "vexa_test/test_env.h"

namespace {

char *Filled(std::size_t bytes) {
    auto *block = static_cast<char *>(std::malloc(bytes));
    std::memset(block, 1, bytes);
    return block;
}

TEST(KeepLargeBlocksOffTheHeap, LargeBlocksStayMappedAfterALargerOneWasFreed) {
    if (vexa_test::kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer's allocator takes no mallopt(M_MMAP_THRESHOLD) and reports nothing to "
                        "mallinfo2";
    }
    qelt::vexa::KeepLargeBlocksOffTheHeap();
    // By default glibc raises its mapping bound to the size of a freed mapped
    // block, so the 4 MiB block below would come from the heap and stay there.
    char *volatile larger = Filled(std::size_t(16) << 20);
    std::free(larger);
    const auto mappedBefore = mallinfo2().hblks;
    char *volatile block = Filled(std::size_t(4) << 20);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
    std::free(block);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore);
    // Small blocks still come from the heap.
    char *volatile small = Filled(std::size_t(64) << 10);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore);
    std::free(small);
}

}  // namespace
