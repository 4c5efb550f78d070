// The shortest text of a Single: the fewest digits that read back as the same value, in
// FloatToStr's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rtl/Format.h"

namespace {

using rtl::Single;

TEST(ShortestSingleToStr, Table) {
  const struct {
    Single Value;
    const char* Text;
  } cases[] = {
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1E20f, "1E20"},
      {0, "0"},
      {-0.0f, "-0"},
      {100, "100"},
      {1.5E-6f, "1.5E-6"},
      {3E-5f, "0.00003"},
      {1E-5f, "0.00001"},
      {123456.7f, "123456.7"},
      {16777216, "16777216"},
      {16777217.0f, "16777216"},  // not a Single: the nearest one
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},  // "0.3333333" is another Single
      {3.4028235E38f, "3.4028235E38"},
      {1.17549435E-38f, "1.1754944E-38"},
      {1E-45f, "1E-45"},  // the smallest denormal
      {std::numeric_limits<Single>::infinity(), "INF"},
      {-std::numeric_limits<Single>::infinity(), "-INF"},
      {std::numeric_limits<Single>::quiet_NaN(), "NAN"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtl::ShortestSingleToStr(c.Value), c.Text) << c.Text;
  rtl::TFormatSettings comma = rtl::FormatSettings;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(rtl::ShortestSingleToStr(-2.5f, comma), "-2,5");
}

TEST(ShortestSingleToStr, ReadsBackAsTheSameSingle) {
  // Values across the range, each written and read back.
  Single value = 1.2345678E-30f;
  for (int i = 0; i < 200; ++i, value *= -1.7f) {
    const std::string text = rtl::ShortestSingleToStr(value);
    double back = 0;
    ASSERT_TRUE(rtl::TryStrToFloat(text, back)) << text;
    EXPECT_EQ(static_cast<Single>(back), value) << text;
  }
}

}  // namespace
