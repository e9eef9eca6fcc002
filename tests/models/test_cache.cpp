#include "devices/cache.h"

#include <gtest/gtest.h>

#include "models/fake_env.h"

namespace vb {
namespace {

using namespace cache_reg;

using test::FakeEnv;

// Which internal memory answers in each cache mode (SYSCFG bits 2..1).
TEST(Cache, CacheModeDecidesWhatIsInternalMemory) {
  struct Case {
    std::uint32_t syscfg;
    bool sets01, sets23, tags;
  };
  const Case cases[] = {
      {0x00, true, true, true},     // cache off: 8 KB SRAM, tag and LRU as memory
      {0x01, true, true, true},     // the reset value: stall on, cache off
      {0x02, false, true, false},   // half cache: sets 2 and 3 are SRAM
      {0x06, false, false, false},  // full cache
      {0x0E, false, false, false},  // full cache with the write buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SYSCFG 0x" << std::hex << c.syscfg);
    FakeEnv env;
    Cache cache(env);
    ASSERT_TRUE(cache.write(SYSCFG, 4, c.syscfg));
    std::uint32_t v = 0;
    EXPECT_EQ(cache.mem_write(0x0010, 4, 0x11111111), c.sets01);
    EXPECT_EQ(cache.mem_write(0x0FFC, 4, 0x22222222), c.sets01);
    EXPECT_EQ(cache.mem_write(0x1000, 2, 0x3333), c.sets23);
    EXPECT_EQ(cache.mem_write(0x1FFF, 1, 0x44), c.sets23);
    EXPECT_EQ(cache.mem_write(0x2010, 4, 0x55555555), c.tags);  // tag 0, entry 1
    EXPECT_EQ(cache.mem_write(0x47F0, 4, 0x66666666), c.tags);  // the last LRU entry
    EXPECT_EQ(cache.sram_half(0), c.sets01);
    EXPECT_EQ(cache.sram_half(1), c.sets23);
    if (c.sets01) {
      EXPECT_TRUE(cache.mem_read(0x0010, 4, v));
      EXPECT_EQ(v, 0x11111111u);
    } else {
      EXPECT_FALSE(cache.mem_read(0x0010, 4, v));
    }
    if (c.sets23) {
      EXPECT_TRUE(cache.mem_read(0x1FFC, 4, v));
      EXPECT_EQ(v, 0x44000000u);
    }
    if (c.tags) {
      EXPECT_TRUE(cache.mem_read(0x2010, 4, v));
      EXPECT_EQ(v, 0x55555555u);
      EXPECT_TRUE(cache.mem_read(0x47F0, 4, v));
      EXPECT_EQ(v, 0x66666666u);
    }
  }
}

TEST(Cache, TagAndLruTakeOnlyWordsOnSixteenByteSteps) {
  FakeEnv env;
  Cache cache(env);
  std::uint32_t v;
  EXPECT_TRUE(cache.mem_write(0x3000, 4, 7));
  EXPECT_FALSE(cache.mem_write(0x3004, 4, 1));  // between entries
  EXPECT_FALSE(cache.mem_write(0x3000, 2, 1));  // not a word
  EXPECT_FALSE(cache.mem_read(0x300C, 4, v));
  EXPECT_FALSE(cache.mem_read(0x4800, 4, v));  // past the LRU memory
  EXPECT_TRUE(cache.mem_read(0x3000, 4, v));
  EXPECT_EQ(v, 7u);
}

TEST(Cache, ModeChangesAreAnnouncedAndResetRestoresTheRegisters) {
  FakeEnv env;
  Cache cache(env);
  int changes = 0;
  cache.on_mode_change = [&] { ++changes; };
  std::uint32_t v;
  ASSERT_TRUE(cache.read(SYSCFG, 4, v));
  EXPECT_EQ(v, 0x01u);
  cache.write(SYSCFG, 4, 0x09);  // write buffer only: same memories
  EXPECT_EQ(changes, 0);
  cache.write(SYSCFG, 4, 0x07);
  EXPECT_EQ(changes, 1);
  cache.write(NCACHBE0, 4, 0x00230010);
  ASSERT_TRUE(cache.read(NCACHBE0, 4, v));
  EXPECT_EQ(v, 0x00230010u);
  cache.mem_write(0x1800, 4, 0);  // refused while the cache holds it
  cache.reset();
  EXPECT_EQ(changes, 2);
  ASSERT_TRUE(cache.read(SYSCFG, 4, v));
  EXPECT_EQ(v, 0x01u);
  ASSERT_TRUE(cache.read(NCACHBE0, 4, v));
  EXPECT_EQ(v, 0u);
}

}  // namespace
}  // namespace vb
