/*
 * Runs the same checks on the plain and the secure memory device, then watches what the secure
 * allocator leaves in the blocks it gives back. The typed tests share arrays with the device, so
 * they can look at the bytes directly or shrink the array behind the device's back. The last test
 * puts a recording allocator beneath the secure one, and its records go to one static list that
 * has to be cleared first.
 */
#include "Basekit/io/devices/mem_dev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Basekit/runtime/exceptions.h"

namespace {

template <class Dev>
class MemDev : public ::testing::Test {};

using Instances = ::testing::Types<io::mem_dev_t, io::sec_mem_dev_t>;
TYPED_TEST_SUITE(MemDev, Instances);

// Byte i holds i + 1, so the value at offset 10 is 11 and an expected value shows which offset it
// came from.
template <class Array>
boost::shared_ptr<Array> Numbered(std::size_t n) {
    auto array = boost::make_shared<Array>(n);
    for (std::size_t i = 0; i < n; ++i) (*array)[i] = static_cast<std::uint8_t>(i + 1);
    return array;
}

}  // namespace

TYPED_TEST(MemDev, ReadStopsAtTheEndAndSeekRefusesToPassIt) {
    using Array = typename TypeParam::array_type;
    TypeParam dev(Numbered<Array>(16));
    dev.seek(10);
    std::uint8_t buf[10] = {};
    // From position 10 of 16 there are 6 bytes left, so a request for 10 is cut to 6 instead of
    // failing.
    EXPECT_EQ(dev.Read(buf, 10), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 6), (std::vector<std::uint8_t>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(dev.remaining(), 0u);
    EXPECT_EQ(dev.Read(buf, 10), 0u);
    EXPECT_EQ(dev.tell(), 16u);

    // The position may equal the size, which is where a write appends; one further is refused. The
    // refusal comes before the position is assigned, so tell() is still 16 afterwards.
    dev.seek(16);
    try {
        dev.seek(17);
        FAIL() << "seeking past the end must fail";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to seek memory stream pointer : out of the buffer (buffer size '16', current offset "
                     "'16', seek offset '17').");
    }
    EXPECT_EQ(dev.tell(), 16u);
    dev.seek(3);
    EXPECT_EQ(dev.remaining(), 13u);
    EXPECT_FALSE(dev.extension());
}

TYPED_TEST(MemDev, WritesOverwriteInsideAndExtendAcrossTheEnd) {
    using Array = typename TypeParam::array_type;
    auto array = Numbered<Array>(16);
    TypeParam dev(array);
    dev.seek(14);
    // Two bytes replace offsets 14 and 15, and two more grow the array to 14 + 4 = 18.
    EXPECT_EQ(dev.Write("\xAA\xBB\xCC\xDD", 4), 4u);
    EXPECT_EQ(array->size(), 18u);
    EXPECT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev.tell(), 18u);
    EXPECT_EQ((*array)[13], 14);
    EXPECT_EQ((*array)[14], 0xAA);
    EXPECT_EQ((*array)[17], 0xDD);

    dev.seek(2);
    EXPECT_EQ(dev.Write("\x55", 1), 1u);
    EXPECT_EQ(array->size(), 18u);
    EXPECT_EQ((*array)[2], 0x55);
    EXPECT_EQ((*array)[3], 4);

    // A zero count returns before the pointer is used, so null is accepted and the position stays
    // at 3.
    EXPECT_EQ(dev.Write(nullptr, 0), 0u);
    EXPECT_EQ(dev.tell(), 3u);
    EXPECT_EQ(array->size(), 18u);
}

TYPED_TEST(MemDev, ANewDeviceStartsEmptyAndAShrunkArrayReadsAsEnded) {
    TypeParam fresh;
    EXPECT_EQ(fresh.size(), 0u);
    std::uint8_t buf[4];
    EXPECT_EQ(fresh.Read(buf, 4), 0u);
    fresh.Write("xy", 2);
    EXPECT_EQ(fresh.array()->size(), 2u);

    // The array is shared: another owner may cut it below the position.
    using Array = typename TypeParam::array_type;
    auto array = Numbered<Array>(8);
    TypeParam dev(array);
    dev.seek(6);
    // The device keeps its position of 6 while the size drops to 2. remaining() must give 0 here,
    // since the unsigned difference 2 - 6 would wrap to a huge count.
    array->resize(2);
    EXPECT_EQ(dev.remaining(), 0u);
    EXPECT_EQ(dev.Read(buf, 4), 0u);
    // The write lands at the old position, not at the new end: the array is resized to 6 + 1 = 7
    // bytes.
    EXPECT_EQ(dev.Write("z", 1), 1u);
    EXPECT_EQ(array->size(), 7u);
    EXPECT_EQ((*array)[6], 'z');
}

namespace {

// Watches the blocks of the secure allocator: at release, whether every byte
// of the block's whole capacity was zero.
struct ReleasedBlock {
    std::size_t size;
    bool zeroed;
};
// One list for the whole program, because allocators are copied and rebound and a record kept in
// an instance would be lost with it.
std::vector<ReleasedBlock>& Released() {
    static std::vector<ReleasedBlock> blocks;
    return blocks;
}

template <class T>
struct WatchingAllocator {
    using value_type = T;
    WatchingAllocator() = default;
    template <class U>
    WatchingAllocator(const WatchingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        // The bytes have to be examined before the block goes back to std::allocator, as reading
        // them afterwards would touch freed memory.
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        Released().push_back(
            {n * sizeof(T), std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; })});
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WatchingAllocator<U>&) const {
        // Instances hold no state, so a block from one may be released through another.
        return true;
    }
};

}  // namespace

TEST(SecureMemDev, EveryReleasedBlockIsZeroedOverItsCapacity) {
    using Array = cnt::array_t<std::uint8_t, crypto::sec_allocator_t<std::uint8_t, WatchingAllocator<std::uint8_t>>>;
    Released().clear();
    std::size_t grownFrom = 0;
    {
        // The inner scope destroys the device, and with it the last block, before the records are
        // checked.
        io::mem_dev_tt<Array> dev;
        const std::string secret(37, 'S');
        // Growth moves the bytes to new blocks; each old block is released.
        for (int i = 0; i < 40; ++i) {
            dev.Write(secret.data(), secret.size());
        }
        grownFrom = Released().size();
        dev.seek(0);
        // Three bytes at offset 0 fit in the existing array, so this adds no release and the total
        // ends at grownFrom + 1.
        dev.Write(secret.data(), 3);
    }
    EXPECT_GT(grownFrom, 3u);
    ASSERT_EQ(Released().size(), grownFrom + 1);  // the last block, at the end
    for (const ReleasedBlock& block : Released()) {
        EXPECT_GT(block.size, 0u);
        EXPECT_TRUE(block.zeroed) << "block of " << block.size << " bytes released with data";
    }
}
