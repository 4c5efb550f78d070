// The engine's textures: the 80-row pixel-format table with its helpers, the texture
// bitmap's buffer and setup rules, and on the OpenGL backend the uploads and read-backs
// (2D, 3D slices, cube faces), clears with mipmaps, the texture hooks of the context and
// shaders sampling engine textures into a small off-screen frame buffer.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GLEnvironment.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.Texturing.OpenGL.h"
#include "Norvale.Context.h"
#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "rtl/Log.h"

using namespace Norvale;
using F = TPixelFormatEx;
using D = TNorvaleTextureDataType;
using K = TNorvaleTextureKind;

namespace {

// --- The pixel-format table, written out independently ----------------------------------------

struct TRow {
  // Expected result of TPixelFormatExHelper::ToString for the format whose enum value equals the
  // row's index in Rows.
  const char* Name;
  // Expected ToValue result; the same number is also passed to the NativeInt overload of
  // IsIntegerTexture, which must agree with IsInteger.
  GLenum GLValue;
  // Expected GetCorrespondingFormat result, the layout the format is handed over in;
  // CompatibleFormat returns this value in every case it accepts without logging.
  F Base;
  // Expected GetCorrespondingDataType result for the format.
  D DataType;
  // Expected PixelFormatBytes result, the size of one pixel in bytes.
  int Bytes;
  // Expected from both IsIntegerTexture overloads, the one taking the format and the one taking
  // its GL value.
  bool IsInteger;
};

// Rows[i] describes static_cast<F>(i), so the order must follow the enumeration exactly: inserting
// or moving a row shifts every later expectation. The first 24 rows (None through RGBA32F) also
// carry the numbering of fmx::TPixelFormat, and the value 80, one past the end, is checked as
// outside the table.
const TRow Rows[80] = {
    {"None", 0, F::None, D::dtUnsignedByte, 0, false},
    {"RGB", GL_RGB, F::RGB, D::dtUnsignedByte, 3, false},
    {"RGBA", GL_RGBA, F::RGBA, D::dtUnsignedByte, 4, false},
    {"BGR", GL_BGR, F::BGR, D::dtUnsignedByte, 3, false},
    {"BGRA", GL_BGRA, F::BGRA, D::dtUnsignedByte, 4, false},
    {"RGBA16", GL_RGBA16F, F::RGBA, D::dtUnsignedShort, 8, false},
    {"BGR_565", GL_BGR, F::BGR, D::dtUnsignedByte, 2, false},
    {"BGRA4", GL_BGRA, F::BGRA, D::dtUnsignedByte, 2, false},
    {"BGR4", GL_BGR, F::BGR, D::dtUnsignedByte, 2, false},
    {"BGR5_A1", GL_BGRA, F::BGRA, D::dtUnsignedByte, 2, false},
    {"BGR5", GL_BGR, F::BGR, D::dtUnsignedByte, 2, false},
    {"BGR10_A2", GL_BGRA, F::BGRA, D::dtUnsignedInt, 4, false},
    {"RGB10_A2", GL_RGBA, F::RGBA, D::dtUnsignedInt, 4, false},
    {"L", GL_LUMINANCE, F::L, D::dtUnsignedByte, 1, false},
    {"LA", GL_LUMINANCE_ALPHA, F::LA, D::dtUnsignedByte, 2, false},
    {"LA4", GL_LUMINANCE_ALPHA, F::LA4, D::dtUnsignedByte, 1, false},
    {"L16", GL_LUMINANCE, F::L16, D::dtUnsignedShort, 2, false},
    {"Alpha", GL_ALPHA, F::Alpha, D::dtUnsignedByte, 1, false},
    {"R16F", GL_R16F, F::R, D::dtHalfFloat, 2, false},
    {"RG16F", GL_RG16F, F::RG, D::dtHalfFloat, 4, false},
    {"RGBA16F", GL_RGBA16F, F::RGBA, D::dtHalfFloat, 8, false},
    {"R32F", GL_R32F, F::R, D::dtFloat, 4, false},
    {"RG32F", GL_RG32F, F::RG, D::dtFloat, 8, false},
    {"RGBA32F", GL_RGBA32F, F::RGBA, D::dtFloat, 16, false},
    {"R", GL_RED, F::R, D::dtUnsignedByte, 1, false},
    {"R8", GL_R8, F::R, D::dtUnsignedByte, 1, false},
    {"R8_SNORM", GL_R8_SNORM, F::R, D::dtByte, 1, false},
    {"RedInteger", GL_RED_INTEGER, F::RedInteger, D::dtInt, 1, true},
    {"R8UI", GL_R8UI, F::RedInteger, D::dtUnsignedByte, 1, true},
    {"R8I", GL_R8I, F::RedInteger, D::dtByte, 1, true},
    {"R16UI", GL_R16UI, F::RedInteger, D::dtUnsignedShort, 2, true},
    {"R16I", GL_R16I, F::RedInteger, D::dtShort, 2, true},
    {"R32UI", GL_R32UI, F::RedInteger, D::dtUnsignedInt, 4, true},
    {"R32I", GL_R32I, F::RedInteger, D::dtInt, 4, true},
    {"RG", GL_RG, F::RG, D::dtUnsignedByte, 2, false},
    {"RG8", GL_RG8, F::RG, D::dtUnsignedByte, 2, false},
    {"RG8_SNORM", GL_RG8_SNORM, F::RG, D::dtByte, 2, false},
    {"RGInteger", GL_RG_INTEGER, F::RGInteger, D::dtInt, 2, true},
    {"RG8UI", GL_RG8UI, F::RGInteger, D::dtUnsignedByte, 2, true},
    {"RG8I", GL_RG8I, F::RGInteger, D::dtByte, 2, true},
    {"RG16UI", GL_RG16UI, F::RGInteger, D::dtUnsignedShort, 4, true},
    {"RG16I", GL_RG16I, F::RGInteger, D::dtShort, 4, true},
    {"RG32UI", GL_RG32UI, F::RGInteger, D::dtUnsignedInt, 8, true},
    {"RG32I", GL_RG32I, F::RGInteger, D::dtInt, 8, true},
    {"RGB8", GL_RGB8, F::BGR, D::dtUnsignedByte, 3, false},
    {"SRGB8", GL_SRGB8, F::RGB, D::dtUnsignedByte, 3, false},
    {"RGB565", GL_RGB565, F::RGB, D::dtUnsignedByte, 2, false},
    {"RGB8_SNORM", GL_RGB8_SNORM, F::RGB, D::dtByte, 3, false},
    {"R11F_G11F_B10F", GL_R11F_G11F_B10F, F::RGB, D::dtHalfFloat, 4, false},
    {"RGB9_E5", GL_RGB9_E5, F::RGB, D::dtFloat, 4, false},
    {"RGB16F", GL_RGB16F, F::RGB, D::dtHalfFloat, 6, false},
    {"RGB32F", GL_RGB32F, F::RGB, D::dtFloat, 12, false},
    {"RGBInteger", GL_RGB_INTEGER, F::RGBInteger, D::dtInt, 3, true},
    {"RGB8UI", GL_RGB8UI, F::RGBInteger, D::dtUnsignedByte, 3, true},
    {"RGB8I", GL_RGB8I, F::RGBInteger, D::dtByte, 3, true},
    {"RGB16UI", GL_RGB16UI, F::RGBInteger, D::dtUnsignedShort, 6, true},
    {"RGB16I", GL_RGB16I, F::RGBInteger, D::dtShort, 6, true},
    {"RGB32UI", GL_RGB32UI, F::RGBInteger, D::dtUnsignedInt, 12, true},
    {"RGB32I", GL_RGB32I, F::RGBInteger, D::dtInt, 12, true},
    {"RGBA8", GL_RGBA8, F::BGRA, D::dtUnsignedByte, 4, false},
    {"SRGB8_ALPHA8", GL_SRGB8_ALPHA8, F::RGBA, D::dtUnsignedByte, 4, false},
    {"RGBA8_SNORM", GL_RGBA8_SNORM, F::RGBA, D::dtByte, 4, false},
    {"RGB5_A1", GL_RGB5_A1, F::RGBA, D::dtUnsignedByte, 2, false},
    {"RGBA4", GL_RGBA4, F::RGBA, D::dtUnsignedByte, 2, false},
    {"RGBAInteger", GL_RGBA_INTEGER, F::RGBAInteger, D::dtInt, 4, true},
    {"RGBA8UI", GL_RGBA8UI, F::RGBAInteger, D::dtUnsignedByte, 4, true},
    {"RGBA8I", GL_RGBA8I, F::RGBAInteger, D::dtByte, 4, true},
    {"RGB10_A2UI", GL_RGB10_A2UI, F::RGBAInteger, D::dtUnsignedInt, 4, true},
    {"RGBA16UI", GL_RGBA16UI, F::RGBAInteger, D::dtUnsignedShort, 8, true},
    {"RGBA16I", GL_RGBA16I, F::RGBAInteger, D::dtShort, 8, true},
    {"RGBA32I", GL_RGBA32I, F::RGBAInteger, D::dtInt, 16, true},
    {"RGBA32UI", GL_RGBA32UI, F::RGBAInteger, D::dtUnsignedInt, 16, true},
    {"StencilIndex", GL_STENCIL_INDEX, F::StencilIndex, D::dtUnsignedByte, 4, false},
    {"Depth", GL_DEPTH_COMPONENT, F::Depth, D::dtUnsignedByte, 1, false},
    {"Depth16", GL_DEPTH_COMPONENT16, F::Depth, D::dtUnsignedShort, 2, false},
    {"Depth24", GL_DEPTH_COMPONENT24, F::Depth, D::dtUnsignedInt, 3, false},
    {"Depth32", GL_DEPTH_COMPONENT32, F::Depth, D::dtFloat, 4, false},
    {"Depth24Stencil8", GL_DEPTH24_STENCIL8, F::DepthStencil, D::dtUnsignedInt, 4, false},
    {"Depth32Stencil8", GL_DEPTH32F_STENCIL8, F::DepthStencil, D::dtFloat, 5, false},
    {"DepthStencil", GL_DEPTH_STENCIL, F::DepthStencil, D::dtUnsignedInt, 1, false},
};

// Owning holder from rtl, used here through get, reset and ->; every bitmap, texture and context
// it holds is freed at the end of its scope.
template <class T>
using TOwned = rtl::TOwned<T>;

// The kind is set before any setup because it decides later behaviour: a Texture3D bitmap drops
// its buffer, a CubeMap ignores whole-buffer uploads, and a 2D bitmap ignores slices and faces.
TOwned<TNorvaleTextureBitmap> NewBitmap(K AKind = K::Texture2D) {
  TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
  bitmap->SetKind(AKind);
  return bitmap;
}

// Sets components, format and data type in one setup batch, with the size.
void SetUpBitmap(TNorvaleTextureBitmap& ABitmap, F AComponents, F AFormat, D AType, int AWidth, int AHeight) {
  // Batching matters: the buffer is validated once at the outer EndSetup, so intermediate
  // combinations (new components with the old data type, say) never allocate or raise.
  ABitmap.BeginSetup();
  ABitmap.SetComponents(AComponents);
  ABitmap.SetFormat(AFormat);
  ABitmap.SetDataType(AType);
  ABitmap.SetSize(AWidth, AHeight);
  ABitmap.EndSetup();
}

// size starts at -1, so a call that leaves it untouched fails the size check. EXPECT rather than
// ASSERT keeps going and still returns the bytes, so the caller's comparison reports what came
// back.
std::vector<rtl::Byte> ReadLevel(TNorvaleTexture& ATexture, int ALevel = 0) {
  std::vector<rtl::Byte> bytes;
  rtl::Int64 size = -1;
  EXPECT_TRUE(ATexture.RequestTextureData(bytes, size, ALevel));
  EXPECT_EQ(size, static_cast<rtl::Int64>(bytes.size()));
  return bytes;
}

// Byte i is ASeed + 37 * i truncated to 8 bits, e.g. seed 11 gives 11, 48, 85, 122. Because 37 is
// odd, 256 consecutive bytes are all different, so a shifted or padded row cannot compare equal by
// chance.
std::vector<rtl::Byte> Pattern(std::size_t ASize, int ASeed) {
  std::vector<rtl::Byte> bytes(ASize);
  for (std::size_t i = 0; i < ASize; ++i) bytes[i] = static_cast<rtl::Byte>(ASeed + 37 * i);
  return bytes;
}

// An empty vector counts as all zero.
bool AllZero(const std::vector<rtl::Byte>& ABytes) {
  for (rtl::Byte b : ABytes)
    if (b != 0) return false;
  return true;
}

// Puts the abstract classes into the five references for the scope.
class TAbstractTextures {
 public:
  // The destructor registers the OpenGL classes again, so only the enclosing scope sees the
  // abstract classes. Copying is deleted so the registration is restored exactly once.
  TAbstractTextures() { UnregisterOpenGLTextures(); }
  ~TAbstractTextures() { RegisterOpenGLTextures(); }
  TAbstractTextures(const TAbstractTextures&) = delete;
  TAbstractTextures& operator=(const TAbstractTextures&) = delete;
};

// An off-screen texture context of ASize x ASize pixels (freed before its texture).
class TTextureContext {
 public:
  // The texture is a square RenderTarget, and the context is created from its address, so the
  // context draws into it and ReadBack copies it out.
  explicit TTextureContext(int ASize = 32) {
    FTexture.SetSize(ASize, ASize);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, false)));
  }
  // Forwards to the context, so callers write ctx->BeginScene() as with a plain pointer.
  TNorvaleContext* operator->() const { return FContext.get(); }
  TNorvaleContext* Get() const { return FContext.get(); }
  // Copies the whole target into a new bitmap of the same size; call it after EndScene so the
  // frame is finished.
  TOwned<fmx::TBitmap> ReadBack() {
    TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>(FTexture.Width(), FTexture.Height()));
    FContext->CopyToBitmap(bitmap.get(), fmx::TRect::Create(0, 0, FTexture.Width(), FTexture.Height()));
    return bitmap;
  }

 private:
  // Declared before FContext: members are destroyed in reverse order, so the context, created from
  // this texture's address, goes first.
  fmx::TTexture FTexture;
  TOwned<TNorvaleContext> FContext;
};

// Pixels are stored row by row, so (AX, AY) is entry AY * Width + AX; in a 32 x 32 image (8, 24)
// is entry 776.
std::uint32_t Pixel(const fmx::TBitmap& ABitmap, int AX, int AY) {
  return ABitmap.Pixels()[static_cast<std::size_t>(AY) * ABitmap.Width() + AX];
}

// Copies APixels as one contiguous block of 4-byte pixels, so the vector should hold Width *
// Height entries in row order. ASSERT_TRUE in a void function returns early if Map fails, leaving
// the bitmap unchanged.
void SetPixels(fmx::TBitmap& ABitmap, const std::vector<std::uint32_t>& APixels) {
  fmx::TBitmapData data;
  ASSERT_TRUE(ABitmap.Map(fmx::TMapAccess::Write, data));
  std::memcpy(data.Data, APixels.data(), APixels.size() * 4);
  ABitmap.Unmap(data);
}

// Gives the pixels' bytes in memory order, the form in which BGRA textures come back from
// RequestTextureData.
std::vector<rtl::Byte> BytesOf(const std::vector<std::uint32_t>& APixels) {
  std::vector<rtl::Byte> bytes(APixels.size() * 4);
  std::memcpy(bytes.data(), APixels.data(), bytes.size());
  return bytes;
}

}  // namespace

// --- Pixel formats and helpers ---------------------------------------------------------------

TEST(TexturingFormats, EveryRowOfThePixelFormatTable) {
  // Walks every enum value from 0 to 79 against its row.
  for (int i = 0; i < 80; ++i) {
    const auto format = static_cast<F>(i);
    const TRow& row = Rows[i];
    // Adds the row's name to any failure inside this iteration.
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(TPixelFormatExHelper::ToString(format), row.Name);
    EXPECT_EQ(TPixelFormatExHelper::ToValue(format), static_cast<NativeInt>(row.GLValue));
    EXPECT_EQ(TPixelFormatExHelper::GetCorrespondingFormat(format), row.Base);
    EXPECT_EQ(TPixelFormatExHelper::GetCorrespondingDataType(format), row.DataType);
    EXPECT_EQ(PixelFormatBytes(format), row.Bytes);
    EXPECT_EQ(TPixelFormatExHelper::IsIntegerTexture(format), row.IsInteger);
    // The question about the GL value: integer exactly for the integer rows' values.
    EXPECT_EQ(TPixelFormatExHelper::IsIntegerTexture(static_cast<NativeInt>(row.GLValue)), row.IsInteger);
    // Only None through RGBA32F (indices 0 to 23) share their numbers with fmx::TPixelFormat. From
    // R at index 24 on, ToPixelFormat raises.
    if (i <= 23) {
      EXPECT_EQ(TPixelFormatExHelper::ToPixelFormat(format), static_cast<fmx::TPixelFormat>(i));
      EXPECT_EQ(TPixelFormatExHelper::ToValue(static_cast<fmx::TPixelFormat>(i)), static_cast<NativeInt>(row.GLValue));
    } else {
      EXPECT_THROW(TPixelFormatExHelper::ToPixelFormat(format), rtl::Exception);
    }
  }
  // One past the last row: ToString gives "?", ToValue falls back to GL_BGRA, the byte count is 0
  // and the format is not an integer one.
  const auto outside = static_cast<F>(80);
  EXPECT_EQ(TPixelFormatExHelper::ToString(outside), "?");
  EXPECT_EQ(TPixelFormatExHelper::ToValue(outside), static_cast<NativeInt>(GL_BGRA));
  EXPECT_EQ(PixelFormatBytes(outside), 0);
  EXPECT_FALSE(TPixelFormatExHelper::IsIntegerTexture(outside));
}

TEST(TexturingFormats, ConversionMessagesAndTexts) {
  // R8 exists only in the extended enumeration, so the conversion must raise; the message names
  // the format.
  try {
    TPixelFormatExHelper::ToPixelFormat(F::R8);
    ADD_FAILURE() << "R8 has no framework format";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to convert to TPixelFormat: R8 is only valid in TPixelFormatEx");
  }
  EXPECT_EQ(TPixelFormatExHelper::ToPixelFormat(F::RGBA32F), fmx::TPixelFormat::RGBA32F);
  // Alpha, index 17, maps to the framework's A, which shares that number.
  EXPECT_EQ(TPixelFormatExHelper::ToPixelFormat(F::Alpha), fmx::TPixelFormat::A);

  // The value 9 lies outside the wrap enumeration and falls back to GL_REPEAT.
  const std::pair<TNorvaleTextureWrap, GLenum> wraps[] = {{TNorvaleTextureWrap::Clamp, GL_CLAMP},
                                                          {TNorvaleTextureWrap::ClampToEdge, GL_CLAMP_TO_EDGE},
                                                          {TNorvaleTextureWrap::ClampToBorder, GL_CLAMP_TO_BORDER},
                                                          {TNorvaleTextureWrap::Repeated, GL_REPEAT},
                                                          {TNorvaleTextureWrap::MirroredRepeat, GL_MIRRORED_REPEAT},
                                                          {static_cast<TNorvaleTextureWrap>(9), GL_REPEAT}};
  for (auto [wrap, value] : wraps) EXPECT_EQ(TNorvaleTextureWrapHelper::ToValue(wrap), NativeInt(value));

  // Data type 12 lies outside the enumeration: its GL value falls back to GL_UNSIGNED_BYTE and its
  // name to "?".
  const std::tuple<D, GLenum, const char*> types[] = {
      {D::dtByte, GL_BYTE, "Byte"},
      {D::dtUnsignedByte, GL_UNSIGNED_BYTE, "UnsignedByte"},
      {D::dtShort, GL_SHORT, "Short"},
      {D::dtUnsignedShort, GL_UNSIGNED_SHORT, "UnsignedShort"},
      {D::dtInt, GL_INT, "Int"},
      {D::dtUnsignedInt, GL_UNSIGNED_INT, "UnsignedInt"},
      {D::dtFloat, GL_FLOAT, "Float"},
      {D::dtHalfFloat, GL_HALF_FLOAT, "HalfFloat"},
      {D::dt2Bytes, GL_2_BYTES, "2Bytes"},
      {D::dt3Bytes, GL_3_BYTES, "3Bytes"},
      {D::dt4Bytes, GL_4_BYTES, "4Bytes"},
      {D::dtDouble, GL_DOUBLE, "Double"},
      {static_cast<D>(12), GL_UNSIGNED_BYTE, "?"}};
  for (auto [type, value, name] : types) {
    EXPECT_EQ(TNorvaleTextureDataTypeHelper::ToValue(type), NativeInt(value)) << name;
    EXPECT_EQ(TNorvaleTextureDataTypeHelper::ToString(type), name);
  }

  // Parsing ignores case ("REPEAT", "clamp", "Clamp_To_Border"). Both the empty string and an
  // unknown word ("wrap") give ClampToEdge.
  const std::pair<const char*, TNorvaleTextureWrap> texts[] = {
      {"REPEAT", TNorvaleTextureWrap::Repeated},          {"", TNorvaleTextureWrap::ClampToEdge},
      {"clamp", TNorvaleTextureWrap::Clamp},              {"Clamp_To_Border", TNorvaleTextureWrap::ClampToBorder},
      {"mirrored_repeat", TNorvaleTextureWrap::MirroredRepeat}, {"wrap", TNorvaleTextureWrap::ClampToEdge}};
  for (auto [text, wrap] : texts) EXPECT_EQ(TextureWrapFromString(text), wrap) << text;
}

TEST(TexturingFormats, CompatibleFormatAndTheFormatsOfATexture) {
  {
    // Scoped to this block, so its text holds only the single mismatch message. The given format
    // BGRA is returned even though R8's base is R.
    rtl::TLogCapture log;
    EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::R8, F::BGRA), F::BGRA);
    EXPECT_EQ(log.Text(),
              "TPixelFormatExHelper.CompatibleFormat failed, but ignored:\r\nBGRA (given) <> R (expected) (expected "
              "basis formats is different)");
  }
  // A fresh capture for the accepted pairs; each returns the components' Base column even where
  // the given format differs in channel order or alpha, e.g. RGB8 with BGRA gives BGR, and none of
  // them logs.
  rtl::TLogCapture log;
  EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::R8, F::R), F::R);
  EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::RGBA32F, F::BGRA), F::RGBA);
  EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::RGBA8, F::BGRA), F::BGRA);
  EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::RGB8, F::BGRA), F::BGR);
  EXPECT_EQ(TPixelFormatExHelper::CompatibleFormat(F::RGB16F, F::BGR), F::RGB);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();

  // Create yields the OpenGL class while the backend is registered.
  TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  EXPECT_EQ(texture->ClassName(), "TOpenGLNorvaleTexture");
  // Defaults of a texture: no unit (-1), RGBA8 components from BGRA unsigned bytes, and Repeated
  // wrapping, unlike the bitmap's ClampToEdge.
  EXPECT_EQ(texture->TextureUnit(), -1);
  EXPECT_EQ(texture->Components(), F::RGBA8);
  EXPECT_EQ(texture->Format(), F::BGRA);
  EXPECT_EQ(texture->DataType(), D::dtUnsignedByte);
  EXPECT_EQ(texture->WrapS(), TNorvaleTextureWrap::Repeated);
  EXPECT_EQ(texture->WrapR(), TNorvaleTextureWrap::Repeated);
  Cardinal comps = 0, format = 0, type = 0;
  // Reports the GL enums of components, format and data type in that order.
  texture->GetFormatAndType(comps, format, type);
  EXPECT_EQ(std::tuple(comps, format, type), std::tuple(Cardinal(GL_RGBA8), Cardinal(GL_BGRA), Cardinal(GL_UNSIGNED_BYTE)));
  texture->SetComponents(F::RGBA32F);
  texture->GetFormatAndType(comps, format, type);
  // The data type is not derived from the components.
  EXPECT_EQ(std::tuple(comps, format, type),
            std::tuple(Cardinal(GL_RGBA32F), Cardinal(GL_RGBA), Cardinal(GL_UNSIGNED_BYTE)));
  // Any other texture is RGBA8 from BGRA bytes.
  fmx::TTexture plain;
  // The static overload for an fmx::TTexture that is not an engine texture.
  TNorvaleTextureBitmap::GetFormatAndType(&plain, comps, format, type);
  EXPECT_EQ(std::tuple(comps, format, type), std::tuple(Cardinal(GL_RGBA8), Cardinal(GL_BGRA), Cardinal(GL_UNSIGNED_BYTE)));
}

TEST(TexturingFormats, AbstractClassesRaiseUntilABackendIsRegistered) {
  // For the test's scope, questions that need a GL value raise EAbstractError.
  TAbstractTextures abstractClasses;
  EXPECT_THROW(TPixelFormatExHelper::ToValue(F::RGBA8), EAbstractError);
  EXPECT_THROW(TPixelFormatExHelper::IsIntegerTexture(NativeInt(GL_R8UI)), EAbstractError);
  EXPECT_THROW(TNorvaleTextureWrapHelper::ToValue(TNorvaleTextureWrap::Clamp), EAbstractError);
  EXPECT_THROW(TNorvaleTextureDataTypeHelper::ToValue(D::dtFloat), EAbstractError);
  // The table's own questions need no backend.
  EXPECT_TRUE(TPixelFormatExHelper::IsIntegerTexture(F::R8UI));
  // Without a registered backend, Create returns the base class itself.
  TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  EXPECT_EQ(texture->ClassType(), TNorvaleTexture::StaticClass());
  std::vector<rtl::Byte> bytes;
  rtl::Int64 size = 0;
  EXPECT_THROW(texture->Clear(), EAbstractError);
  EXPECT_THROW(texture->GenerateMipMap(), EAbstractError);
  EXPECT_THROW(texture->RequestTextureData(bytes, size, 0), EAbstractError);
  // An abstract bitmap also raises on slice and buffer uploads, so the 3D and buffer paths need
  // the backend.
  auto bitmap = NewBitmap(K::Array2D);
  EXPECT_EQ(bitmap->ClassType(), TNorvaleTextureBitmap::StaticClass());
  EXPECT_THROW(bitmap->Update3DSlice(1, nullptr, 0), EAbstractError);
  EXPECT_THROW(bitmap->UpdateBuffer(nullptr, 0), EAbstractError);
}

// --- Texture bitmap: buffer and setup --------------------------------------------------------

TEST(TexturingBitmap, DefaultsAndTheFormatSetter) {
  // Bitmap defaults differ from a plain texture's: ClampToEdge on all three axes and linear
  // filtering.
  auto bitmap = NewBitmap();
  EXPECT_EQ(bitmap->ClassName(), "TOpenGLNorvaleTextureBitmap");
  EXPECT_EQ(bitmap->WrapS(), TNorvaleTextureWrap::ClampToEdge);
  EXPECT_EQ(bitmap->WrapT(), TNorvaleTextureWrap::ClampToEdge);
  EXPECT_EQ(bitmap->WrapR(), TNorvaleTextureWrap::ClampToEdge);
  EXPECT_EQ(bitmap->MinFilter(), fmx::TTextureFilter::Linear);
  EXPECT_EQ(bitmap->MagFilter(), fmx::TTextureFilter::Linear);
  EXPECT_EQ(bitmap->Components(), F::RGBA8);
  EXPECT_EQ(bitmap->Format(), F::BGRA);
  EXPECT_TRUE(bitmap->States().Empty());
  // Only unsized layouts are formats; ImagePixelFormat reports what was set.
  bitmap->SetFormat(F::RedInteger);
  EXPECT_EQ(bitmap->ImagePixelFormat(), F::RedInteger);
  // Sized or packed values (RGBA8, R32F, BGR_565, Depth24) are refused with the same message, and
  // the previous format RedInteger stays after each refusal.
  for (F invalid : {F::RGBA8, F::R32F, F::BGR_565, F::Depth24}) {
    try {
      bitmap->SetFormat(invalid);
      ADD_FAILURE() << TPixelFormatExHelper::ToString(invalid);
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "invalid texture format");
    }
    EXPECT_EQ(bitmap->Format(), F::RedInteger);
  }
}

TEST(TexturingBitmap, BufferFollowsKindFormatAndDataType) {
  auto bitmap = NewBitmap();
  // RGBA8 from BGRA unsigned bytes is the bitmap's own pixel layout, so no extra buffer is made.
  SetUpBitmap(*bitmap, F::RGBA8, F::BGRA, D::dtUnsignedByte, 256, 256);
  EXPECT_EQ(bitmap->Buffer(), nullptr) << "the bitmap's own pixels hold BGRA bytes";
  // The buffer size follows the Format's channels and the data type: 256 * 256 pixels * 4 channels
  // * 4 bytes = 1,048,576.
  SetUpBitmap(*bitmap, F::RGBA32F, F::RGBA, D::dtFloat, 256, 256);
  ASSERT_NE(bitmap->Buffer(), nullptr);
  EXPECT_EQ(bitmap->BufferSize(), 1048576);
  const rtl::Byte* before = bitmap->Buffer();
  bitmap->ValidateBuffer();
  EXPECT_EQ(bitmap->Buffer(), before) << "a buffer of the right size stays";
  // A 3D bitmap keeps no 2D buffer; validating drops it and sets the size to 0.
  bitmap->SetKind(K::Texture3D);
  bitmap->ValidateBuffer();
  EXPECT_EQ(bitmap->Buffer(), nullptr);
  EXPECT_EQ(bitmap->BufferSize(), 0);
  // A buffer left from an earlier format goes once the bitmap's pixels suffice again.
  bitmap->SetKind(K::Texture2D);
  // The size comes from the RG format, not from the R32F components: 4 * 4 * 2 channels * 4 bytes
  // = 128.
  SetUpBitmap(*bitmap, F::R32F, F::RG, D::dtFloat, 4, 4);
  EXPECT_EQ(bitmap->BufferSize(), 4 * 4 * 2 * 4);
  SetUpBitmap(*bitmap, F::RGBA8, F::BGRA, D::dtUnsignedByte, 4, 4);
  EXPECT_EQ(bitmap->Buffer(), nullptr);
  EXPECT_EQ(bitmap->BufferSize(), 0);

  // An unknown data type raises and leaves the buffer as it is.
  SetUpBitmap(*bitmap, F::RGBA16, F::RGBA, D::dtUnsignedShort, 2, 2);
  before = bitmap->Buffer();
  // Setting an unknown data type does not raise by itself; the size lookup inside ValidateBuffer
  // does.
  bitmap->SetDataType(static_cast<D>(12));
  try {
    bitmap->ValidateBuffer();
    ADD_FAILURE() << "unknown data type";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to retrieve datatype size - unknown datatype");
  }
  EXPECT_EQ(bitmap->Buffer(), before);
  EXPECT_EQ(bitmap->BufferSize(), 2 * 2 * 4 * 2);
}

TEST(TexturingBitmap, NestedSetupAllocatesOnceAtTheOuterEnd) {
  auto bitmap = NewBitmap();
  // Setup calls nest, and bsUpdating is set while any setup is open.
  bitmap->BeginSetup();
  bitmap->BeginSetup();
  EXPECT_TRUE(bitmap->States().Contains(TNorvaleTextureBitmapState::bsUpdating));
  bitmap->SetFormat(F::RGBA);
  bitmap->SetDataType(D::dtFloat);
  bitmap->SetSize(8, 8);
  // The inner end already clears bsUpdating, yet nothing is allocated until the outer end; the
  // outer end then allocates 8 * 8 * 4 channels * 4 bytes = 1024.
  bitmap->EndSetup();
  EXPECT_FALSE(bitmap->States().Contains(TNorvaleTextureBitmapState::bsUpdating));
  EXPECT_EQ(bitmap->Buffer(), nullptr);
  bitmap->EndSetup();
  EXPECT_EQ(bitmap->BufferSize(), 8 * 8 * 4 * 4);
  // An unmatched end only clears the state.
  bitmap->EndSetup();
  EXPECT_EQ(bitmap->BufferSize(), 8 * 8 * 4 * 4);
}

TEST(TexturingBitmap, AssignCopiesSettingsAndHonoursProtectedFormats) {
  auto source = NewBitmap(K::CubeMap);
  source->SetWrapS(TNorvaleTextureWrap::MirroredRepeat);
  source->SetMinFilter(fmx::TTextureFilter::Nearest);
  source->SetStyle({fmx::TTextureStyle::MipMaps});
  source->SetDepth(3);
  source->SetMipMapLevels(4);
  SetUpBitmap(*source, F::R32F, F::R, D::dtFloat, 3, 2);
  auto copy = NewBitmap();
  // With protection on, Assign copies kind, wrapping, filters, style, depth, levels and size, but
  // keeps the copy's own components and format.
  copy->SetProtectFormatSettings(true);
  copy->Assign(source.get());
  EXPECT_EQ(copy->Kind(), K::CubeMap);
  EXPECT_EQ(copy->WrapS(), TNorvaleTextureWrap::MirroredRepeat);
  EXPECT_EQ(copy->MinFilter(), fmx::TTextureFilter::Nearest);
  EXPECT_EQ(copy->Style(), fmx::TTextureStyles{fmx::TTextureStyle::MipMaps});
  EXPECT_EQ(copy->Depth(), 3);
  EXPECT_EQ(copy->MipMapLevels(), 4);
  EXPECT_EQ(copy->Width(), 3);
  EXPECT_EQ(copy->Components(), F::RGBA8) << "protected";
  EXPECT_EQ(copy->Format(), F::BGRA);
  EXPECT_FALSE(copy->States().Contains(TNorvaleTextureBitmapState::bsUpdating));
  copy->SetProtectFormatSettings(false);
  // With protection off, components, format and data type follow the source as well.
  copy->Assign(source.get());
  EXPECT_EQ(std::tuple(copy->Components(), copy->Format(), copy->DataType()), std::tuple(F::R32F, F::R, D::dtFloat));

  // A texture assigned from a bitmap borrows its buffer.
  TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  // Back to 2D, because a cube-map source keeps no whole buffer to borrow.
  source->SetKind(K::Texture2D);
  SetUpBitmap(*source, F::RGBA32F, F::RGBA, D::dtFloat, 2, 2);
  // Set before Assign, to show that Assign leaves the unit alone.
  texture->SetTextureUnit(5);
  texture->Assign(source.get());
  // Same pointer, not a copy: 2 * 2 pixels * 16 bytes of float RGBA = 64.
  EXPECT_EQ(texture->Buffer(), source->Buffer());
  EXPECT_EQ(texture->BufferSize(), 64);
  EXPECT_EQ(texture->TextureUnit(), 5) << "the unit stays";
  EXPECT_EQ(texture->StyleEx(), fmx::TTextureStyles{fmx::TTextureStyle::MipMaps});
  EXPECT_EQ(texture->Style(), fmx::TTextureStyles{fmx::TTextureStyle::MipMaps});
  EXPECT_EQ(texture->MinFilter(), fmx::TTextureFilter::Nearest);
  EXPECT_EQ(texture->Components(), F::RGBA32F);
  // Detaches the borrowed pointer, so the texture no longer refers to the bitmap's buffer when the
  // two are freed.
  texture->SetBuffer(nullptr, 0);  // the bitmap goes first here
  // The upload left the texture's unit 5 active; later cases bind on unit 0.
  glActiveTexture(GL_TEXTURE0);
}

// --- OpenGL: uploads and read-back ---------------------------------------------------------

TEST(TexturingGL, RoundTripsOfTwoDimensionalFormats) {
  NV_REQUIRE_GL();
  struct TCase {
    F Components;
    F Format;
    D Type;
    int BytesPerPixel;
  };
  // Odd row sizes (3 pixels of 1 or 3 bytes) check the tight packing of both directions.
  const TCase cases[] = {{F::RGBA8, F::BGRA, D::dtUnsignedByte, 4},   {F::R8, F::R, D::dtUnsignedByte, 1},
                         {F::RGB8, F::BGR, D::dtUnsignedByte, 3},     {F::RG16UI, F::RGInteger, D::dtUnsignedShort, 4},
                         {F::RGBA32UI, F::RGBAInteger, D::dtUnsignedInt, 16}, {F::R32I, F::RedInteger, D::dtInt, 4},
                         {F::RGBA16UI, F::RGBAInteger, D::dtUnsignedShort, 8}};
  for (const TCase& c : cases) {
    // The failure message names the components of the failing case.
    SCOPED_TRACE(TPixelFormatExHelper::ToString(c.Components));
    auto bitmap = NewBitmap();
    SetUpBitmap(*bitmap, c.Components, c.Format, c.Type, 3, 2);
    // The texture taken from the bitmap already has a GL name, checked before the upload.
    TNorvaleTexture* texture = bitmap->NorvaleTexture();
    ASSERT_NE(texture->Handle(), 0u);
    // Seeding with the pixel size makes each case's bytes different; 3 * 2 pixels keeps rows that
    // are not multiples of 4 bytes for the 1- and 3-byte formats.
    const auto data = Pattern(static_cast<std::size_t>(3 * 2 * c.BytesPerPixel), c.BytesPerPixel);
    bitmap->UpdateBuffer(data.data(), static_cast<rtl::Int64>(data.size()));
    EXPECT_EQ(ReadLevel(*texture), data);
  }
  // Float texels through the bitmap's own buffer, uploaded when the texture is made.
  auto bitmap = NewBitmap();
  SetUpBitmap(*bitmap, F::RGBA32F, F::RGBA, D::dtFloat, 2, 2);
  ASSERT_EQ(bitmap->BufferSize(), 64);
  // Values run from -1.0 to 2.75 in steps of 0.25, so negatives and values above 1 must survive
  // the float round trip unchanged.
  for (int i = 0; i < 16; ++i) {
    const float value = 0.25f * static_cast<float>(i) - 1.0f;
    std::memcpy(bitmap->Buffer() + 4 * i, &value, 4);
  }
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  // The texture borrows the bitmap's buffer, and its first upload comes from there.
  EXPECT_EQ(texture->Buffer(), bitmap->Buffer());
  EXPECT_EQ(ReadLevel(*texture), std::vector<rtl::Byte>(bitmap->Buffer(), bitmap->Buffer() + 64));
  // The borrowed pointer follows the bitmap's buffer, and is cleared when it goes.
  SetUpBitmap(*bitmap, F::RGBA8, F::BGRA, D::dtUnsignedByte, 2, 2);
  EXPECT_EQ(texture->Buffer(), nullptr);
  EXPECT_EQ(texture->BufferSize(), 0);
  // A float buffer appears again, and the texture borrows the new one: 4 * 4 * 2 channels * 4
  // bytes = 128.
  SetUpBitmap(*bitmap, F::RG32F, F::RG, D::dtFloat, 4, 4);
  EXPECT_EQ(texture->Buffer(), bitmap->Buffer());
  EXPECT_EQ(texture->BufferSize(), 128);

  // Rows of 3 bytes in the bitmap's buffer go up unpadded.
  auto narrow = NewBitmap();
  SetUpBitmap(*narrow, F::R8, F::R, D::dtUnsignedByte, 3, 3);
  // 3 * 3 pixels of one byte, with no padding per row.
  ASSERT_EQ(narrow->BufferSize(), 9);
  const auto bytes = Pattern(9, 20);
  std::memcpy(narrow->Buffer(), bytes.data(), bytes.size());
  EXPECT_EQ(ReadLevel(*narrow->NorvaleTexture()), bytes);
}

TEST(TexturingGL, BitmapPixelsReachTheTextureWhenTheyChange) {
  NV_REQUIRE_GL();
  auto bitmap = NewBitmap();
  // No setup, so the bitmap keeps its own BGRA unsigned-byte pixels and needs no buffer.
  bitmap->SetSize(2, 2);
  // Alpha 0xFF, 0x80 and 0x00 show that partly and fully transparent pixels come back byte for
  // byte.
  const std::vector<std::uint32_t> first = {0xFF102030u, 0xFF405060u, 0x80708090u, 0x00A0B0C0u};
  SetPixels(*bitmap, first);
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  EXPECT_EQ(ReadLevel(*texture), BytesOf(first));
  const std::vector<std::uint32_t> second = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
  // A second write to the same bitmap must show up in the texture taken earlier.
  SetPixels(*bitmap, second);
  EXPECT_EQ(ReadLevel(*texture), BytesOf(second));
  // Without a handle there is nothing to read.
  TOwned<TNorvaleTexture> empty(TNorvaleTexture::Create());
  // bytes and size start non-empty and non-zero, so the checks below show that the failed request
  // clears both.
  std::vector<rtl::Byte> bytes{1, 2};
  rtl::Int64 size = 7;
  EXPECT_FALSE(empty->RequestTextureData(bytes, size, 0));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(size, 0);
}

TEST(TexturingGL, SlicesFillLayersFromZero) {
  NV_REQUIRE_GL();
  for (K kind : {K::Texture3D, K::Array2D, K::ImageTexture3D}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto bitmap = NewBitmap(kind);
    // 2 x 2 x 4 volume of BGRA bytes: each layer is 16 bytes, 64 bytes in all.
    bitmap->Set3DSize(2, 2, 4);
    TNorvaleTexture* texture = bitmap->NorvaleTexture();
    ASSERT_NE(texture->Handle(), 0u);
    EXPECT_EQ(texture->Depth(), 4);
    // Zeroes the volume first, so the layers the slice upload does not reach can be checked for
    // zeros.
    texture->Clear();
    const std::size_t layer = 2 * 2 * 4;
    const auto data = Pattern(2 * layer, 11);
    // The first argument counts layers from layer 0: 2 layers take 2 * 16 = 32 bytes, which fill
    // layers 0 and 1 and leave 2 and 3 zero.
    bitmap->Update3DSlice(2, data.data(), static_cast<rtl::Int64>(data.size()));
    const auto bytes = ReadLevel(*texture);
    ASSERT_EQ(bytes.size(), 4 * layer);
    EXPECT_EQ(std::vector<rtl::Byte>(bytes.begin(), bytes.begin() + 2 * layer), data) << "layers 0 and 1";
    EXPECT_TRUE(AllZero(std::vector<rtl::Byte>(bytes.begin() + 2 * layer, bytes.end()))) << "layers 2 and 3";
    // Three layers from two layers of data would read past them.
    EXPECT_THROW(bitmap->Update3DSlice(3, data.data(), static_cast<rtl::Int64>(data.size())),
                 rtl::EArgumentOutOfRangeException);
    // A whole-buffer upload of the volume.
    const auto volume = Pattern(4 * layer, 3);
    // An ImageTexture3D takes slices but is not checked with a whole-buffer upload.
    if (kind != K::ImageTexture3D) {
      bitmap->UpdateBuffer(volume.data(), static_cast<rtl::Int64>(volume.size()));
      EXPECT_EQ(ReadLevel(*texture), volume);
    }
  }
  // Slices of a 2D bitmap are ignored.
  auto flat = NewBitmap();
  flat->SetSize(2, 2);
  // The call does nothing on a 2D bitmap, so no texture is even made and CurrentTexture stays
  // null.
  flat->Update3DSlice(1, nullptr, 0);
  EXPECT_EQ(flat->CurrentTexture(), nullptr);
}

TEST(TexturingGL, CubeFacesMustBeSquarePowersOfTwo) {
  NV_REQUIRE_GL();
  auto cube = NewBitmap(K::CubeMap);
  // Each size breaks the rule: 256 x 128 is not square, 100 is not a power of two, and 0 x 0 is
  // refused as well.
  for (auto [w, h] : {std::pair{256, 128}, {100, 100}, {0, 0}}) {
    auto face = NewBitmap();
    face->SetSize(w, h);
    fmx::TTexture plain;
    plain.SetSize(w, h);
    try {
      // The overload taking a plain fmx::TTexture with no data goes through the same size check.
      cube->UpdateCubeMapFace(TNorvaleCubeMapFace::PositiveX, &plain, nullptr, 0);
      ADD_FAILURE() << w << "x" << h;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(),
                "Invalid cube map face texture size! Cubemap texture needs to be even and dimension must be a power "
                "of 2 (2^x).");
    }
  }
  // A 1 x 1 face is accepted and goes to its own face only.
  auto face = NewBitmap();
  face->SetSize(1, 1);
  SetPixels(*face, {0xFF11AA33u});
  cube->UpdateCubeMapFace(TNorvaleCubeMapFace::NegativeY, face.get());
  // The cube takes the size of the face it was given.
  EXPECT_EQ(cube->Width(), 1);
  // Chooses which face a read-back of the texture returns.
  cube->SetAttachedCubeMapFace(TNorvaleCubeMapFace::NegativeY);
  TNorvaleTexture* texture = cube->NorvaleTexture();
  EXPECT_EQ(texture->AttachedCubeMapFace(), TNorvaleCubeMapFace::NegativeY);
  EXPECT_EQ(ReadLevel(*texture), BytesOf({0xFF11AA33u}));
  texture->SetAttachedCubeMapFace(TNorvaleCubeMapFace::PositiveY);
  // A face never written reads back as zero bytes.
  EXPECT_EQ(ReadLevel(*texture), BytesOf({0u}));

  // A 2 x 2 face resizes the cube; its buffer-less pixels are read from the face bitmap.
  const std::vector<std::uint32_t> pixels = {0xFF000001u, 0xFF000002u, 0xFF000003u, 0xFF000004u};
  face->SetSize(2, 2);
  SetPixels(*face, pixels);
  cube->UpdateCubeMapFace(TNorvaleCubeMapFace::NegativeZ, face.get());
  EXPECT_EQ(cube->Width(), 2);
  // Fetched again after the resize before choosing the face to read.
  texture = cube->NorvaleTexture();
  texture->SetAttachedCubeMapFace(TNorvaleCubeMapFace::NegativeZ);
  EXPECT_EQ(ReadLevel(*texture), BytesOf(pixels));

  // A face with a buffer of its own goes up in its own format (float red here).
  auto floatFace = NewBitmap();
  SetUpBitmap(*floatFace, F::RGBA32F, F::RGBA, D::dtFloat, 2, 2);
  const float red[4] = {1, 0, 0, 1};
  // Four texels of 16 bytes each, float RGBA (1, 0, 0, 1).
  for (int i = 0; i < 4; ++i) std::memcpy(floatFace->Buffer() + 16 * i, red, 16);
  cube->UpdateCubeMapFace(TNorvaleCubeMapFace::PositiveZ, floatFace.get());
  texture->SetAttachedCubeMapFace(TNorvaleCubeMapFace::PositiveZ);
  // The read-back gives 4-byte texels, with float 1.0 turned into 0xFF, so the float red face
  // compares equal to BGRA red.
  EXPECT_EQ(ReadLevel(*texture), BytesOf(std::vector<std::uint32_t>(4, 0xFFFF0000u)));

  // Cube maps take no whole-buffer uploads, other kinds no faces.
  const auto data = Pattern(16, 1);
  // Ignored on a cube map, without raising.
  cube->UpdateBuffer(data.data(), 1);
  auto flat = NewBitmap();
  // Ignored on a 2D bitmap; no texture is made.
  flat->UpdateCubeMapFace(TNorvaleCubeMapFace::PositiveX, face.get());
  EXPECT_EQ(flat->CurrentTexture(), nullptr);
}

TEST(TexturingGL, ClearZeroesEveryMipmapLevel) {
  NV_REQUIRE_GL();
  auto bitmap = NewBitmap();
  bitmap->SetStyle({fmx::TTextureStyle::MipMaps});
  bitmap->SetMipMapLevels(4);
  bitmap->SetSize(8, 8);
  // With MipMaps style the levels are built when the texture is made: level 1 of 8 x 8 is 4 x 4
  // pixels * 4 bytes = 64 bytes, all 0xFF after the white clear.
  bitmap->Clear(fmx::claWhite);
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  EXPECT_EQ(ReadLevel(*texture, 1), std::vector<rtl::Byte>(4 * 4 * 4, 0xFF)) << "mipmaps were built";
  // Clear zeroes every level, not just the base: 8 >> level gives sizes 8, 4, 2, 1, so the levels
  // hold 256, 64, 16 and 4 bytes.
  texture->Clear();
  for (int level = 0; level < 4; ++level) {
    const auto bytes = ReadLevel(*texture, level);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>((8 >> level) * (8 >> level) * 4)) << level;
    EXPECT_TRUE(AllZero(bytes)) << level;
  }
  // Mipmaps built again from the cleared base.
  texture->GenerateMipMap();
  EXPECT_TRUE(AllZero(ReadLevel(*texture, 2)));
}

TEST(TexturingGL, UploadErrorsAndTheActiveUnit) {
  NV_REQUIRE_GL();
  auto bitmap = NewBitmap();
  SetUpBitmap(*bitmap, F::RGBA32F, F::RGBA, D::dtFloat, 4, 4);
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  const auto data = Pattern(4 * 4 * 16, 5);
  // One byte short of 4 * 4 * 16 raises an out-of-range error; null data with the right size
  // raises a nil error.
  EXPECT_THROW(bitmap->UpdateBuffer(data.data(), 4 * 4 * 16 - 1), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(bitmap->UpdateBuffer(nullptr, 4 * 4 * 16), rtl::EArgumentNilException);
  // Unit -1 selects texture unit 0, which stays active.
  glActiveTexture(GL_TEXTURE3);
  EXPECT_EQ(texture->TextureUnit(), -1);
  // Unit -1 means unit 0: after the upload GL_TEXTURE0 is active instead of the GL_TEXTURE3
  // selected before.
  bitmap->UpdateBuffer(data.data(), static_cast<rtl::Int64>(data.size()));
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);

  // A kind outside the enumeration cannot be read back.
  const K kind = texture->Kind();
  // The value 7 lies outside the enumeration; the kind is put back right after the failing
  // request.
  texture->SetKind(static_cast<K>(7));
  std::vector<rtl::Byte> bytes;
  rtl::Int64 size = 0;
  try {
    texture->RequestTextureData(bytes, size, 0);
    ADD_FAILURE() << "unsupported kind";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to request texture data - unsupported texture kind");
  }
  texture->SetKind(kind);
  // A level the texture does not have.
  try {
    // Level 40 does not exist, so GL reports an error and the request raises.
    texture->RequestTextureData(bytes, size, 40);
    ADD_FAILURE() << "level 40";
  } catch (const rtl::Exception& e) {
    // Only the prefix is checked, since the error number depends on the driver; rfind(..., 0) == 0
    // tests whether the message starts with it.
    EXPECT_EQ(e.Message().rfind("failed to request texture data [error = ", 0), 0u) << e.Message();
  }
  // The failed request leaves the vector empty.
  EXPECT_TRUE(bytes.empty());

  // Integer texels cannot be filtered into mipmaps.
  auto integer = NewBitmap();
  SetUpBitmap(*integer, F::R32UI, F::RedInteger, D::dtUnsignedInt, 4, 4);
  try {
    integer->NorvaleTexture()->GenerateMipMap();
    ADD_FAILURE() << "mipmaps of an integer texture";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to generate mipmaps by GenerateMipMap (Error = 1282)");
  }
  // After the failure GL has no error left pending, so later GL calls are not blamed for it.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(TexturingGL, UpdateBufferRestoresTheBindingOfTheUnitItSelects) {
  NV_REQUIRE_GL();
  auto bitmap = NewBitmap();
  SetUpBitmap(*bitmap, F::RGBA8, F::BGRA, D::dtUnsignedByte, 2, 2);
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  ASSERT_NE(texture->Handle(), 0u);
  // The upload should work through unit 1, where another texture is already bound.
  texture->SetTextureUnit(1);
  // Other textures bound on units 0 and 1, unit 0 active when the upload starts.
  GLuint names[2] = {0, 0};
  glGenTextures(2, names);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, names[0]);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, names[1]);
  glActiveTexture(GL_TEXTURE0);
  const auto data = Pattern(2 * 2 * 4, 9);
  // Starts with unit 0 active; afterwards both units must still hold their own textures.
  bitmap->UpdateBuffer(data.data(), static_cast<rtl::Int64>(data.size()));
  // Leaves the unit it queried active, so unit 0 is checked last to end on unit 0.
  auto boundOn = [](GLenum AUnit) {
    glActiveTexture(AUnit);
    GLint name = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return static_cast<GLuint>(name);
  };
  // Checked on unit 1 first, so the following check on unit 0 leaves unit 0 active for the
  // read-back.
  EXPECT_EQ(boundOn(GL_TEXTURE1), names[1]) << "the selected unit keeps its own texture";
  EXPECT_EQ(boundOn(GL_TEXTURE0), names[0]);
  EXPECT_EQ(ReadLevel(*texture), data);
  // Unbinds on both units and deletes the names, so later cases start with nothing of this case
  // bound and no pending error.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glDeleteTextures(2, names);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(TexturingGL, FailedEngineTextureNamesItsFormatsAndLeavesTheReport) {
  NV_REQUIRE_GL();
  // The report file read below is looked up under home.Path().
  nvtest::TTempDataHome home;
  // Integer components handed over as BGRA bytes: the driver refuses the storage.
  TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  // R32UI storage with BGRA unsigned-byte data, a combination the driver refuses.
  texture->SetComponents(F::R32UI);
  texture->SetSize(2, 2);
  texture->SetPixelFormat(fmx::TPixelFormat::BGRA);
  rtl::TLogCapture log;
  try {
    texture->Initialize();
    ADD_FAILURE() << "the storage was accepted";
  } catch (const fmx::EContext3DException& e) {
    // The message names the three formats by their table names: internal format, format and data
    // type.
    EXPECT_EQ(e.Message(),
              "Textur für 'TOpenGLNorvaleTexture (Error = 1282) internal-format=R32UI, format=BGRA, "
              "type=UnsignedByte' kann nicht erstellt werden.");
  }
  // After the failure the texture has no GL name.
  EXPECT_EQ(texture->Handle(), 0u);
  std::ifstream report(home.Path() + "/norvale3d.context.log", std::ios::binary);
  std::stringstream content;
  content << report.rdbuf();
  // The report file must start with the same message after "Error: ".
  EXPECT_EQ(content.str().rfind("Error: Textur für 'TOpenGLNorvaleTexture (Error = 1282)", 0), 0u)
      << content.str().substr(0, 80);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// --- Shaders sampling engine textures -------------------------------------------------------

namespace {

// Passes each corner's clip-space xy on as v_Pos, so fragments see x and y from -1 to 1 across the
// frame.
const char* const QuadVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "out vec2 v_Pos;\n"
    "void main() { v_Pos = a_Position.xy; gl_Position = vec4(a_Position, 1.0); }\n";

// Left half and right half of the frame sample different places of the texture.
const char* const Sample2DSource =
    "#version 430\n"
    "in vec2 v_Pos;\n"
    "uniform sampler2D _Texture0;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = texture(_Texture0, v_Pos * 0.5 + 0.5); }\n";
// Left half looks along +X, right half along -Y, so each half shows one face.
const char* const SampleCubeSource =
    "#version 430\n"
    "in vec2 v_Pos;\n"
    "uniform samplerCube _Texture0;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = texture(_Texture0, v_Pos.x < 0.0 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, -1.0, 0.0)); }\n";
// With nearest filtering on a 2-layer volume, r = 0.25 and r = 0.75 land in the middles of layers
// 0 and 1.
const char* const Sample3DSource =
    "#version 430\n"
    "in vec2 v_Pos;\n"
    "uniform sampler3D _Texture0;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = texture(_Texture0, vec3(0.5, 0.5, v_Pos.x < 0.0 ? 0.25 : 0.75)); }\n";

// Three floats per corner, matching the single Vertex element of QuadDeclaration.
struct TQuadVertex {
  float X, Y, Z;
};
// One element: the position at offset 0.
const fmx::TVertexDeclaration QuadDeclaration = {{fmx::TVertexFormat::Vertex, 0}};

class TexturingShader : public ::testing::Test {
 protected:
  // Draws a full-frame quad with the pixel stage APixelSource sampling ATexture as
  // "Texture0", and returns the image.
  TOwned<fmx::TBitmap> Render(const char* APixelSource, fmx::TTexture* ATexture) {
    // 32 x 32 target, so each half of the frame is 16 pixels wide.
    TTextureContext ctx;
    TOwned<fmx::TContextShader> vs(fmx::TContextShader::Create(
        fmx::TContextShaderKind::VertexShader, "TexturingTest.VS",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(QuadVertexSource), {})}));
    TOwned<fmx::TContextShader> ps(fmx::TContextShader::Create(
        fmx::TContextShaderKind::PixelShader, "TexturingTest.PS",
        {fmx::TContextShaderSource::Create(
            fmx::TContextShaderArch::GLSL, std::string(APixelSource),
            {fmx::TContextShaderVariable::Create("Texture0", fmx::TContextShaderVariableKind::Texture, 0, 0)})}));
    EXPECT_TRUE(ctx->BeginScene());
    ctx->Clear(fmx::claBlack);
    // No depth test, so the quad always covers the black clear.
    ctx->SetContextState(fmx::TContextState::csZTestOff);
    ctx->SetShaders(vs.get(), ps.get());
    // Binding the texture through the context's hook also sets the texture's unit, as
    // SamplesATwoDimensionalEngineTexture checks.
    ctx->SetShaderVariable("Texture0", ATexture);
    // Two triangles, (0, 1, 2) and (0, 2, 3), cover all of clip space.
    const TQuadVertex quad[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, QuadDeclaration, sizeof(TQuadVertex), 4, 2, 6);
    ctx->EndScene();
    auto image = ctx.ReadBack();
    // Called before vs and ps are freed at the end of the function.
    TNorvaleContext::RemoveProgram(vs.get(), ps.get());
    return image;
  }
};

}  // namespace

TEST_F(TexturingShader, SamplesATwoDimensionalEngineTexture) {
  NV_REQUIRE_GL();
  auto bitmap = NewBitmap();
  // Nearest filtering keeps the four texels apart, so each quarter of the frame has one flat
  // colour.
  bitmap->SetMinFilter(fmx::TTextureFilter::Nearest);
  bitmap->SetMagFilter(fmx::TTextureFilter::Nearest);
  bitmap->SetSize(2, 2);
  // Row 0 of the bitmap is texture row t = 0, the bottom of the frame.
  SetPixels(*bitmap, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFF00u});
  TNorvaleTexture* texture = bitmap->NorvaleTexture();
  auto image = Render(Sample2DSource, texture);
  // The unit -1 of a new texture has become 1 through the shader-variable hook.
  EXPECT_EQ(texture->TextureUnit(), 1) << "the hook hands the variable's unit to the texture";
  // Image row 0 is the top: pixel (8, 24) has x = 8.5 / 32 * 2 - 1 = -0.47, so u = 0.27, which is
  // texel column 0, and it lies in the bottom half, texture row 0, so it shows the first pixel,
  // red.
  EXPECT_EQ(Pixel(*image, 8, 24), 0xFFFF0000u);
  EXPECT_EQ(Pixel(*image, 24, 24), 0xFF00FF00u);
  EXPECT_EQ(Pixel(*image, 8, 8), 0xFF0000FFu);
  EXPECT_EQ(Pixel(*image, 24, 8), 0xFFFFFF00u);
}

// A plain framework bitmap handed to the engine context comes back as an engine texture
// holding its pixels.
TEST_F(TexturingShader, BitmapToTextureMakesAnEngineTextureOfTheBitmap) {
  NV_REQUIRE_GL();
  TTextureContext ctx;
  // A null bitmap gives a null texture.
  EXPECT_EQ(ctx->BitmapToTexture(nullptr), nullptr);
  TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>(2, 2));
  SetPixels(*bitmap, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFF00u});
  TOwned<fmx::TTexture> texture(ctx->BitmapToTexture(bitmap.get()));
  // The cast shows the context returned an engine texture, not a plain fmx::TTexture.
  auto* engine = dynamic_cast<TNorvaleTexture*>(texture.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Width(), 2);
  EXPECT_EQ(engine->Height(), 2);
  ASSERT_NE(engine->Handle(), 0u);
  // Nearest filtering keeps the four texels apart; filters reach GL with the next upload.
  engine->SetMinFilter(fmx::TTextureFilter::Nearest);
  engine->SetMagFilter(fmx::TTextureFilter::Nearest);
  // The upload from the bitmap's own rows carries the new filters to GL.
  engine->UpdateTexture(bitmap->Pixels().data(), bitmap->BytesPerLine());
  auto image = Render(Sample2DSource, engine);
  EXPECT_EQ(Pixel(*image, 8, 24), 0xFFFF0000u);
  EXPECT_EQ(Pixel(*image, 24, 24), 0xFF00FF00u);
  EXPECT_EQ(Pixel(*image, 8, 8), 0xFF0000FFu);
  EXPECT_EQ(Pixel(*image, 24, 8), 0xFFFFFF00u);
}

TEST_F(TexturingShader, SamplesTheFacesOfACubeMap) {
  NV_REQUIRE_GL();
  auto cube = NewBitmap(K::CubeMap);
  auto face = NewBitmap();
  face->SetSize(1, 1);
  // One 1 x 1 face bitmap is reused: red goes to +X, then green to -Y.
  SetPixels(*face, {0xFFFF0000u});
  cube->UpdateCubeMapFace(TNorvaleCubeMapFace::PositiveX, face.get());
  SetPixels(*face, {0xFF00FF00u});
  cube->UpdateCubeMapFace(TNorvaleCubeMapFace::NegativeY, face.get());
  auto image = Render(SampleCubeSource, cube->NorvaleTexture());
  // Pixel column 8 is in the left half (+X), column 24 in the right half (-Y); row 16 is the
  // middle.
  EXPECT_EQ(Pixel(*image, 8, 16), 0xFFFF0000u) << "+X";
  EXPECT_EQ(Pixel(*image, 24, 16), 0xFF00FF00u) << "-Y";
}

TEST_F(TexturingShader, SamplesAVolumeAndBindsItAsAnImage) {
  NV_REQUIRE_GL();
  // An ImageTexture3D is sampled like a volume and also bound as an image, as the checks below
  // show.
  auto volume = NewBitmap(K::ImageTexture3D);
  volume->SetMinFilter(fmx::TTextureFilter::Nearest);
  volume->SetMagFilter(fmx::TTextureFilter::Nearest);
  // 1 x 1 x 2 volume: one BGRA texel per layer.
  volume->Set3DSize(1, 1, 2);
  TNorvaleTexture* texture = volume->NorvaleTexture();
  const std::vector<std::uint32_t> layers = {0xFFFF00FFu, 0xFF00FFFFu};
  const auto bytes = BytesOf(layers);
  // 2 layers of 4 bytes each, from layer 0.
  volume->Update3DSlice(2, bytes.data(), static_cast<rtl::Int64>(bytes.size()));
  auto image = Render(Sample3DSource, texture);
  EXPECT_EQ(Pixel(*image, 8, 16), 0xFFFF00FFu) << "layer 0";
  EXPECT_EQ(Pixel(*image, 24, 16), 0xFF00FFFFu) << "layer 1";
  GLint bound = 0;
  // After the draw, image unit 0 holds the volume's GL name.
  glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &bound);
  EXPECT_EQ(static_cast<rtl::NativeUInt>(bound), texture->Handle());
  // Unbinds image unit 0 so no later case sees the volume there.
  glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
}

// --- Texture references ------------------------------------------------------------------------

TEST(TexturingBitmap, TextureReferencesAreBorrowed) {
  auto bitmap = NewBitmap();
  fmx::TTexture external;
  // The bitmap only refers to the external texture and does not take ownership of it.
  bitmap->SetTextureReference(&external);
  EXPECT_EQ(bitmap->CurrentTexture(), &external);
  // CurrentTexture is the reference, yet TextureReference is null because the external texture has
  // no GL name.
  EXPECT_EQ(bitmap->TextureReference(), nullptr) << "made but without a GPU name";
  bitmap->UnsetTextureReference();
  // After unsetting, both accessors give null.
  EXPECT_EQ(bitmap->CurrentTexture(), nullptr);
  EXPECT_EQ(bitmap->TextureReference(), nullptr);
  bitmap->SetTextureReference(&external);
  bitmap.reset();  // lets the external texture go without freeing it
  // The external texture outlives the bitmap and still has no GL name.
  EXPECT_EQ(external.Handle(), 0u);
}
