// What a form description keeps beside the published properties: the designer position of
// a non-visual component ("Left", "Top") and a 3D object's accumulated rotation
// ("Quanternion"), which streams after the rotation angles and so is the rotation kept.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "fmx/Controls3D.h"
#include "fmx/Types.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"

namespace {

using namespace fmx;

TEST(DesignStreamTest, ANonVisualComponentKeepsItsDesignerPosition) {
  rtl::TOwned<rtl::TComponent> root(rtl::Create<rtl::TComponent>(nullptr));
  rtl::ReadComponentText(R"(object Root: TComponent
  object Timer1: TTimer
    Enabled = False
    Interval = 250
    Left = 1216
    Top = 24
  end
end
)",
                         root.get());
  auto* timer = dynamic_cast<TTimer*>(root->FindComponent("Timer1"));
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->Interval(), 250u);
  const std::string text = rtl::WriteComponentText(timer);
  EXPECT_NE(text.find("Left = 1216"), std::string::npos) << text;
  EXPECT_NE(text.find("Top = 24"), std::string::npos) << text;
  // Without one nothing is written.
  rtl::TOwned<TTimer> plain(rtl::Create<TTimer>(nullptr));
  const std::string plainText = rtl::WriteComponentText(plain.get());
  EXPECT_EQ(plainText.find("Left"), std::string::npos) << plainText;
}

TEST(DesignStreamTest, TheStoredQuaternionIsAppliedAfterTheAngles) {
  rtl::TOwned<TDummy> dummy(rtl::Create<TDummy>(nullptr));
  // The angle says 25 degrees about z, the quaternion about -30.3: the stream order decides.
  rtl::ReadComponentText(R"(object Dummy1: TDummy
  RotationAngle.Z = 25.000000000000000000
  Quanternion = '(0,0,0.261464774608612,-0.965213000774384)'
end
)",
                         dummy.get());
  EXPECT_NEAR(dummy->RotationAngle()->Z(), 25, 1e-4f);
  EXPECT_NEAR(dummy->Quaternion().ImagPart.Z, 0.261464774608612f, 1e-7f);
  EXPECT_NEAR(dummy->Quaternion().RealPart, -0.965213000774384f, 1e-7f);
  const TMatrix3D m = dummy->LocalMatrix();
  EXPECT_NEAR(std::atan2(m.m12, m.m11) * 180 / std::numbers::pi, -30.31, 0.01);
  // Written back as it was read.
  const std::string text = rtl::WriteComponentText(dummy.get());
  EXPECT_NE(text.find("Quanternion = '(0,0,0.261464774608612,-0.965213000774384)'"), std::string::npos) << text;
  rtl::TOwned<TDummy> copy(rtl::Create<TDummy>(nullptr));
  rtl::ReadComponentText(text, copy.get());
  EXPECT_EQ(copy->Quaternion(), dummy->Quaternion());
}

TEST(DesignStreamTest, ABadQuaternionTextRaises) {
  for (const char* value : {"'(0,0,1)'", "'0,0,0,1'", "'(0,0,x,1)'"}) {
    SCOPED_TRACE(value);
    rtl::TOwned<TDummy> dummy(rtl::Create<TDummy>(nullptr));
    EXPECT_THROW(rtl::ReadComponentText(std::string("object Dummy1: TDummy\n  Quanternion = ") + value + "\nend\n",
                                        dummy.get()),
                 rtl::Exception);
  }
}

}  // namespace
