// A headless form with a real viewport drawing offscreen on the process-wide GL context: a
// camera on the -Z axis looking along +Z, a light beside it when asked for, frames only when
// the test draws one, the read-back pixels, where a scene point lands in them and colour
// comparisons on them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Norvale.Context.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Viewport.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace nvtest {

// Red, green and blue of two 0xAARRGGBB colours each within ATolerance (alpha is not compared).
inline bool SameColour(std::uint32_t A, std::uint32_t B, int ATolerance = 8) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((A >> shift) & 0xFF) - static_cast<int>((B >> shift) & 0xFF)) > ATolerance)
      return false;
  return true;
}

// How many of APixels APredicate holds for.
template <class TPredicate>
int CountPixels(const std::vector<std::uint32_t>& APixels, TPredicate APredicate) {
  int count = 0;
  for (std::uint32_t p : APixels) count += APredicate(p) ? 1 : 0;
  return count;
}

struct THeadlessViewportOptions {
  std::uint32_t Background = 0xFF3366CC;
  int Size = 64;          // the form's client width, and its height unless Height is given
  float CameraZ = -6;     // the camera (and the light) stand at (0, 0, CameraZ)
  bool Light = true;
  int Height = 0;         // a client height other than Size
};

// A window pixel: x right, y down, in pixels.
struct TWindowPoint {
  double X, Y;
};

struct THeadlessViewport {
  const THeadlessViewportOptions Options;
  rtl::TFakeClockScope Clock;  // frames and steps only when the test asks
  rtl::TOwned<fmx::TForm> Form;
  Norvale::TNorvaleViewport* Viewport = nullptr;
  fmx::TCamera* Camera = nullptr;

  explicit THeadlessViewport(const THeadlessViewportOptions& AOptions = {})
      : Options(AOptions) {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(Width(), Height());
    Viewport = rtl::Create<Norvale::TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(Options.Background));
    Camera = rtl::Create<fmx::TCamera>(Form.get());
    Camera->SetParent(Viewport);
    Camera->Position()->SetPoint({0, 0, Options.CameraZ});
    Viewport->SetCamera(Camera);
    Viewport->SetUsingDesignCamera(false);
    if (Options.Light) {
      auto* light = rtl::Create<fmx::TLight>(Form.get());
      light->SetParent(Viewport);
      light->Position()->SetPoint({0, 0, Options.CameraZ});
    }
  }

  int Width() const { return Options.Size; }
  int Height() const { return Options.Height ? Options.Height : Options.Size; }

  // A form-owned white Lambert material.
  Norvale::TNorvaleLambertMaterialSource* WhiteLambert() {
    auto* material = rtl::Create<Norvale::TNorvaleLambertMaterialSource>(Form.get());
    material->SetDiffuseF(fmx::TAlphaColorF{1, 1, 1, 1});
    return material;
  }

  // One frame after the main-thread queue has run (the static buffers are made there).
  const std::vector<std::uint32_t>& Frame() {
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);
    return Draw();
  }
  // One frame, the queue left as it is.
  const std::vector<std::uint32_t>& Draw() {
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }

  Norvale::TNorvaleContext* Context() const { return dynamic_cast<Norvale::TNorvaleContext*>(Viewport->GetContext()); }
  // Where a scene point lands in the window, as the last frame projected it.
  TWindowPoint Project(const fmx::TPoint3D& APoint) const {
    Norvale::TNorvaleContext* context = Context();
    const fmx::TVector3D clip = fmx::TVector3D{APoint.X, APoint.Y, APoint.Z, 1} * context->CurrentCameraMatrix() *
                                context->CurrentProjectionMatrix();
    return {(clip.X / clip.W + 1) / 2 * Width(), (1 - clip.Y / clip.W) / 2 * Height()};
  }
  // The pixel (AX, AY) of APixels (a frame of this viewport).
  std::uint32_t Pixel(const std::vector<std::uint32_t>& APixels, int AX, int AY) const {
    return APixels[static_cast<std::size_t>(AY) * static_cast<std::size_t>(Width()) + static_cast<std::size_t>(AX)];
  }
  // The pixel of APixels a scene point lands on.
  std::uint32_t At(const std::vector<std::uint32_t>& APixels, const fmx::TPoint3D& APoint) const {
    const TWindowPoint p = Project(APoint);
    return Pixel(APixels, static_cast<int>(p.X), static_cast<int>(p.Y));
  }
  bool IsBackground(std::uint32_t APixel) const { return SameColour(APixel, Options.Background); }
  // Whether something other than the background was drawn where a scene point lands.
  bool Covered(const std::vector<std::uint32_t>& APixels, const fmx::TPoint3D& APoint) const {
    return !IsBackground(At(APixels, APoint));
  }
};

}  // namespace nvtest
