// BDMA0 receiving from the IIS writes memory as the CPU's stores do: code
// that has run and is overwritten runs anew, the flash takes no plain write,
// and the debugger's watches see the transfer.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "devices/bdma.h"
#include "devices/flash.h"
#include "harness/harness.h"

namespace vb::test {
namespace dma_bus {

constexpr std::uint32_t kIis = 0x01D18000, kBdma = 0x01F80000;
constexpr std::uint32_t kCode = 0x0C700000;
// The codec's ADC is off: every received half-word is 0 (andeq r0, r0, r0).
constexpr std::uint32_t kOneShot = 0x44D00000;

class DmaBus : public BoardTest {
 protected:
  // IIS receive into `dest` (BDIDES's address and mode bits) for `bytes`.
  void receive(std::uint32_t bdides, std::uint32_t bytes) {
    wr32(kIis + 0x08, 0x77);               // IISPSR
    wr32(kIis + 0x04, 0x49);               // IISMOD: receive, 16 bits
    wr32(kBdma + 0x04, 0x71D18010);        // BDISRC: half-words from IISFIF
    wr32(kBdma + 0x08, bdides);            // BDIDES
    wr32(kBdma + 0x0C, bytes | kOneShot);  // BDICNT
    wr32(kIis + 0x0C, 0x500);              // IISFCON: receive FIFO by DMA
    wr32(kIis + 0x00, 0x13);               // IISCON: on, receive DMA
    board().run_for(ms(20));
    EXPECT_FALSE(board().bdma().active(0));
  }
};

TEST_F(DmaBus, OverwrittenCodeThatHasRunRunsAnew) {
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t prog[] = {0xE3A00001, 0xE12FFF1E};  // mov r0, #1; bx lr
  ASSERT_TRUE(board().write_block(kCode, prog, sizeof prog));
  auto r = board().call(kCode, {7});
  ASSERT_TRUE(r.returned);
  ASSERT_EQ(r.r0, 1u);
  receive(kCode | 0x90000000, 4);  // the mov becomes andeq
  ASSERT_EQ(rd32(kCode), 0u);
  r = board().call(kCode, {7});
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 7u) << "the translation of the old mov ran";
}

TEST_F(DmaBus, WriteWatchesSeeTheTransfer) {
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::uint32_t kBuf = 0x0C710000;
  wr32(kBuf + 4, 0xFFFFFFFF);
  std::vector<std::uint32_t> seen;
  int id = board().watch_writes(
      kBuf + 4, kBuf + 6, [&](std::uint32_t a, unsigned, std::uint64_t) { seen.push_back(a); });
  receive(kBuf | 0x90000000, 16);
  board().unwatch(id);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kBuf + 4})) << "one half-word cycle in the range";
  EXPECT_EQ(rd32(kBuf + 4), 0u);
}

// An address past 28 bits loses its top bits (bit 28 is the address mode):
// 0x10000000 meant as the internal SRAM lands on the flash's reset vector.
TEST_F(DmaBus, TransferIntoTheFlashLeavesTheArrayAndTheFileAndIsReported) {
  const std::string file = ::testing::TempDir() + "dma_flash.bin";
  std::remove(file.c_str());
  std::string err;
  ASSERT_TRUE(board().use_flash_file(file, err)) << err;
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(board().save_flash(err)) << err;
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> before{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(before.size(), Flash::kSize);
  const std::uint32_t word = rd32(0);
  ASSERT_NE(word, 0u);
  ::testing::internal::CaptureStderr();
  receive(0x90000000 | 0x10000000, 16);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("0x00000000 ignored: the flash takes a write only as part of a command"),
            std::string::npos)
      << log;
  EXPECT_EQ(rd32(0), word);
  ASSERT_TRUE(board().save_flash(err)) << err;
  std::ifstream again(file, std::ios::binary);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), std::istreambuf_iterator<char>(again)));
  std::remove(file.c_str());
}

}  // namespace dma_bus
}  // namespace vb::test
