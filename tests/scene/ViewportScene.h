// A headless form with a real viewport for the passes that draw the scene: a camera at
// (0, 0, -6) looking along +Z, no light, unlit default materials showing one colour, frames
// on request, and colour comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Norvale.Cube.h"
#include "Norvale.Material.Default.h"
#include "common/HeadlessViewport.h"

namespace nvtest {

struct TViewportScene : THeadlessViewport {
  static constexpr int Size = 64;

  explicit TViewportScene(std::uint32_t AColor)
      : THeadlessViewport({.Background = AColor, .Size = Size, .Light = false}) {}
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
  using THeadlessViewport::Project;
  // The window pixel (x right, y down) of a scene point in the last frame.
  void Project(const fmx::TPoint3D& APoint, double& AX, double& AY) const {
    const TWindowPoint p = Project(APoint);
    AX = p.X;
    AY = p.Y;
  }
};

// Red, green and blue of two 0xAARRGGBB colours each within ATolerance.
inline ::testing::AssertionResult ColorNear(std::uint32_t AActual, std::uint32_t AExpected, int ATolerance) {
  if (SameColour(AActual, AExpected, ATolerance)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << AActual << " instead of " << AExpected;
}

}  // namespace nvtest
