// The sound searches the call checks rely on: a match must fall on a sample
// (and a frame, where asked), and the first whole one counts.
#include <gtest/gtest.h>

#include <vector>

#include "system/sample_search.h"

namespace vb::test {
namespace {

TEST(SampleSearch, CommonPrefixAcrossStretches) {
  std::vector<std::int16_t> a(1000), b(1000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = std::int16_t(i * 7);
  for (std::size_t at : {0u, 1u, 255u, 256u, 700u, 999u}) {
    auto c = b;
    c[at] ^= 1;
    EXPECT_EQ(common_prefix(a.data(), c.data(), a.size()), at) << at;
  }
  EXPECT_EQ(common_prefix(a.data(), b.data(), a.size()), a.size());
}

TEST(SampleSearch, FirstWholeMatchOnASampleAndStep) {
  // Bytes 01 02 03 04 02 03 ...: the head 0x0302 (bytes 02 03) first reads
  // on the odd byte 1, across two samples.
  const std::vector<std::int16_t> hay = {0x0201, 0x0403, 0x0302, 0x0302, 0x0506,
                                         0x0302, 0x0506, 0x0302, 0x0302, 0x0506};
  struct Case {
    const char* what;
    std::vector<std::int16_t> head;
    std::size_t step;
    std::size_t whole_from;  // whole(i) holds for i >= whole_from
    std::optional<std::size_t> found;
  } cases[] = {
      {"not on the odd byte", {0x0302}, 1, 0, 2},
      {"the first whole one", {0x0302}, 1, 3, 3},
      {"on a frame", {0x0302}, 2, 3, 8},
      {"two samples", {0x0302, 0x0506}, 1, 0, 3},
      {"two samples on a frame", {0x0302, 0x0506}, 2, 0, 8},
      {"none whole", {0x0302}, 1, 9, std::nullopt},
      {"absent", {0x0707}, 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = find_head(hay.data(), hay.size() - c.head.size() + 1, c.head.data(), c.head.size(),
                        c.step, [&](std::size_t i) { return i >= c.whole_from; });
    EXPECT_EQ(at, c.found) << c.what;
  }
}

}  // namespace
}  // namespace vb::test
