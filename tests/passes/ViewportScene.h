// A headless form with a real viewport for the passes that draw the scene: a camera at
// (0, 0, -6) looking along +Z, unlit default materials showing one colour, frames on
// request, and colour comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Norvale.Context.h"
#include "Norvale.Cube.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Viewport.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace nvtest {

struct TViewportScene {
  static constexpr int Size = 64;
  rtl::TFakeClockScope Clock;  // frames only when the test asks
  rtl::TOwned<fmx::TForm> Form;
  Norvale::TNorvaleViewport* Viewport = nullptr;
  fmx::TCamera* Camera = nullptr;

  explicit TViewportScene(std::uint32_t AColor) {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(Size, Size);
    Viewport = rtl::Create<Norvale::TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(AColor));
    Camera = rtl::Create<fmx::TCamera>(Form.get());
    Camera->SetParent(Viewport);
    Camera->Position()->SetPoint({0, 0, -6});
    Viewport->SetCamera(Camera);
    Viewport->SetUsingDesignCamera(false);
  }
  // An unlit default material showing only AColor (its diffuse): ambient, specular and
  // emissive are black.
  Norvale::TNorvaleDefaultMaterialSource* Unlit(const fmx::TAlphaColorF& AColor) {
    auto* source = rtl::Create<Norvale::TNorvaleDefaultMaterialSource>(Form.get());
    source->SetUseLighting(false);
    source->SetDiffuseF(AColor);
    source->SetAmbientF({0, 0, 0, 1});
    source->SetSpecularF({0, 0, 0, 1});
    source->SetEmissiveF({0, 0, 0, 0});
    return source;
  }
  template <class T = Norvale::TNorvaleCube>
  T* Box(const fmx::TPoint3D& ACentre, const fmx::TPoint3D& ASize, fmx::TMaterialSource* AMaterial) {
    T* box = rtl::Create<T>(Form.get());
    box->SetParent(Viewport);
    box->SetSize(ASize.X, ASize.Y, ASize.Z);
    box->Position()->SetPoint(ACentre);
    box->SetMaterialSource(AMaterial);
    return box;
  }
  const std::vector<std::uint32_t>& Frame() {
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);  // the static buffers
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }
  Norvale::TNorvaleContext* Context() const { return dynamic_cast<Norvale::TNorvaleContext*>(Viewport->GetContext()); }
  // The inverse of the last frame's camera-times-projection matrix.
  fmx::TMatrix3D InverseViewProjection() const {
    return (Context()->CurrentCameraMatrix() * Context()->CurrentProjectionMatrix()).Inverse();
  }
  // The view ray through the window point (AX, AY) (pixels, y down): its points on the near
  // and far planes.
  static void Ray(const fmx::TMatrix3D& AInverse, double AX, double AY, fmx::TPoint3D& ANear, fmx::TPoint3D& AFar) {
    const double nx = AX / Size * 2 - 1, ny = 1 - AY / Size * 2;
    auto unproject = [&](double AZ) {
      const fmx::TVector3D v =
          fmx::TVector3D{static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(AZ), 1} * AInverse;
      return fmx::TPoint3D{v.X / v.W, v.Y / v.W, v.Z / v.W};
    };
    ANear = unproject(-1);
    AFar = unproject(1);
  }
  // The window pixel (x right, y down) of a scene point in the last frame.
  void Project(const fmx::TPoint3D& APoint, double& AX, double& AY) const {
    const fmx::TVector3D clip = fmx::TVector3D{APoint.X, APoint.Y, APoint.Z, 1} * Context()->CurrentCameraMatrix() *
                                Context()->CurrentProjectionMatrix();
    AX = (clip.X / clip.W + 1) / 2 * Size;
    AY = (1 - clip.Y / clip.W) / 2 * Size;
  }
};

// Red, green and blue of two 0xAARRGGBB colours each within ATolerance.
inline ::testing::AssertionResult ColorNear(std::uint32_t AActual, std::uint32_t AExpected, int ATolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((AActual >> shift) & 0xFF) - static_cast<int>((AExpected >> shift) & 0xFF)) >
        ATolerance)
      return ::testing::AssertionFailure() << std::hex << AActual << " instead of " << AExpected;
  return ::testing::AssertionSuccess();
}

}  // namespace nvtest
