#include <gtest/gtest.h>

#include "rtl/Exceptions.h"
#include "rtl/Log.h"

using namespace rtl;

TEST(Objects, ExceptionsCarryClassIdentity) {
  EConvertError e("bad");
  EXPECT_EQ(e.ClassName(), "EConvertError");
  EXPECT_EQ(e.QualifiedClassName(), "System.SysUtils.EConvertError");
  EXPECT_TRUE(e.InheritsFrom(Exception::StaticClass()));
  EXPECT_STREQ(e.what(), "bad");
}
