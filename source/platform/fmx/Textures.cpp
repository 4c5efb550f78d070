/*
 * Implements the texture object. The size and format setters drop the GPU texture whenever the
 * value really changes, and the default context class of TContextManager creates, fills and
 * releases it. UpdateTexture initialises on demand, so a texture first gets a GPU name when pixels
 * are uploaded or Initialize is called.
 */
#include "fmx/Textures.h"

#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TTexture, "FMX.Types3D")

Integer PixelFormatBytes(TPixelFormat AFormat) {
  // A value outside the named enumerators falls through to the final return of 0.
  switch (AFormat) {
    case TPixelFormat::None: return 0;
    case TPixelFormat::RGB:
    case TPixelFormat::BGR: return 3;
    case TPixelFormat::RGBA:
    case TPixelFormat::BGRA:
    case TPixelFormat::BGR10_A2:
    case TPixelFormat::RGB10_A2:
    case TPixelFormat::RG16F:
    case TPixelFormat::R32F: return 4;
    case TPixelFormat::RGBA16:
    case TPixelFormat::RGBA16F:
    case TPixelFormat::RG32F: return 8;
    case TPixelFormat::BGR_565:
    case TPixelFormat::BGRA4:
    case TPixelFormat::BGR4:
    case TPixelFormat::BGR5_A1:
    case TPixelFormat::BGR5:
    case TPixelFormat::LA:
    case TPixelFormat::L16:
    case TPixelFormat::R16F: return 2;
    case TPixelFormat::L:
    case TPixelFormat::LA4:
    case TPixelFormat::A: return 1;
    case TPixelFormat::RGBA32F: return 16;
  }
  return 0;
}

TTexture::~TTexture() {
  // A destructor must not throw: a texture outliving the GPU layer just forgets its name.
  try {
    Finalize();
  } catch (...) {
  }
}

void TTexture::SetSize(Integer AWidth, Integer AHeight) {
  if (AWidth < 0 || AHeight < 0)
    throw rtl::EArgumentOutOfRangeException("TTexture.SetSize: negative size");
  // Setting the current size keeps the GPU texture. A negative size throws before anything
  // changes.
  if (AWidth == FWidth && AHeight == FHeight) return;
  Finalize();
  FWidth = AWidth;
  FHeight = AHeight;
}

void TTexture::SetPixelFormat(TPixelFormat AValue) {
  if (AValue == FPixelFormat) return;
  Finalize();
  FPixelFormat = AValue;
}

void TTexture::Initialize() {
  if (FHandle != 0 || IsEmpty()) return;
  TContextClass contextClass = TContextManager::DefaultContextClass();
  // A format of None is replaced by the context's format before creation, so PixelFormat changes
  // as a side effect.
  if (FPixelFormat == TPixelFormat::None) FPixelFormat = contextClass->PixelFormat();
  contextClass->InitializeTexture(this);
}

void TTexture::Finalize() {
  if (FHandle == 0) return;
  // The handle is zeroed even when no context class remains to release it.
  if (TContextManager::HasDefaultContextClass()) TContextManager::DefaultContextClass()->FinalizeTexture(this);
  FHandle = 0;
}

void TTexture::UpdateTexture(const void* ABits, Integer APitch) {
  if (IsEmpty()) return;
  if (FHandle == 0) Initialize();
  // If Initialize produced no handle, the upload is skipped without error.
  if (FHandle == 0) return;
  TContextManager::DefaultContextClass()->UpdateTexture(this, ABits, APitch);
}

void TTexture::Assign(const rtl::TObject* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TTexture.Assign: source is nil");
  const auto* bitmap = dynamic_cast<const TBitmap*>(ASource);
  if (!bitmap) return;
  SetSize(bitmap->Width(), bitmap->Height());
  SetPixelFormat(TPixelFormat::BGRA);
  if (!IsEmpty()) UpdateTexture(bitmap->Pixels().data(), bitmap->BytesPerLine());
}

}  // namespace fmx
