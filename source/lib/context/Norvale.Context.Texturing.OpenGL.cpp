/*
 * Maps the engine's pixel formats, wrap modes and data types to GL values through helper class
 * tables; RegisterOpenGLTextures installs them and the OpenGL texture classes in the global class
 * slots, and UnregisterOpenGLTextures puts the base classes back. Also implements clearing, mipmap
 * generation, read-back and uploads for OpenGL textures. Each texture operation saves its target's
 * binding with TBindingScope, binds the texture and, for most transfers, forces tightly packed
 * rows with TTightPixelStore. Client buffer sizes come from GLTransferBytesPerPixel and are
 * checked with CheckUploadSize before upload. GL errors left afterwards are drained and raised as
 * exceptions.
 */
#include "Norvale.Context.Texturing.OpenGL.h"

#include <epoxy/gl.h>

#include <algorithm>

#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "Norvale.Context.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TOpenGLPixelFormatExHelper, "Norvale.Context.Texturing.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLNorvaleTextureWrapHelper, "Norvale.Context.Texturing.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLNorvaleTextureDataTypeHelper, "Norvale.Context.Texturing.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLNorvaleTexture, "Norvale.Context.Texturing.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLNorvaleTextureBitmap, "Norvale.Context.Texturing.OpenGL")

namespace {

// The GL value of every TPixelFormatEx, in value order, and whether it is an integer format.
struct TGLFormat {
  GLenum Value;
  bool IsInteger;
};
// Indexed by the TPixelFormatEx value, so the order of the rows must follow the enum. The compiler
// rejects more rows than PixelFormatExCount; with fewer rows, the trailing entries would be {0,
// false}.
constexpr TGLFormat GLFormats[PixelFormatExCount] = {
    {0, false},                        // None
    {GL_RGB, false},                   // RGB
    {GL_RGBA, false},                  // RGBA
    {GL_BGR, false},                   // BGR
    {GL_BGRA, false},                  // BGRA
    {GL_RGBA16F, false},               // RGBA16
    {GL_BGR, false},                   // BGR_565
    {GL_BGRA, false},                  // BGRA4
    {GL_BGR, false},                   // BGR4
    {GL_BGRA, false},                  // BGR5_A1
    {GL_BGR, false},                   // BGR5
    {GL_BGRA, false},                  // BGR10_A2
    {GL_RGBA, false},                  // RGB10_A2
    {GL_LUMINANCE, false},             // L
    {GL_LUMINANCE_ALPHA, false},       // LA
    {GL_LUMINANCE_ALPHA, false},       // LA4
    {GL_LUMINANCE, false},             // L16
    {GL_ALPHA, false},                 // Alpha
    {GL_R16F, false},                  // R16F
    {GL_RG16F, false},                 // RG16F
    {GL_RGBA16F, false},               // RGBA16F
    {GL_R32F, false},                  // R32F
    {GL_RG32F, false},                 // RG32F
    {GL_RGBA32F, false},               // RGBA32F
    {GL_RED, false},                   // R
    {GL_R8, false},                    // R8
    {GL_R8_SNORM, false},              // R8_SNORM
    {GL_RED_INTEGER, true},            // RedInteger
    {GL_R8UI, true},                   // R8UI
    {GL_R8I, true},                    // R8I
    {GL_R16UI, true},                  // R16UI
    {GL_R16I, true},                   // R16I
    {GL_R32UI, true},                  // R32UI
    {GL_R32I, true},                   // R32I
    {GL_RG, false},                    // RG
    {GL_RG8, false},                   // RG8
    {GL_RG8_SNORM, false},             // RG8_SNORM
    {GL_RG_INTEGER, true},             // RGInteger
    {GL_RG8UI, true},                  // RG8UI
    {GL_RG8I, true},                   // RG8I
    {GL_RG16UI, true},                 // RG16UI
    {GL_RG16I, true},                  // RG16I
    {GL_RG32UI, true},                 // RG32UI
    {GL_RG32I, true},                  // RG32I
    {GL_RGB8, false},                  // RGB8
    {GL_SRGB8, false},                 // SRGB8
    {GL_RGB565, false},                // RGB565
    {GL_RGB8_SNORM, false},            // RGB8_SNORM
    {GL_R11F_G11F_B10F, false},        // R11F_G11F_B10F
    {GL_RGB9_E5, false},               // RGB9_E5
    {GL_RGB16F, false},                // RGB16F
    {GL_RGB32F, false},                // RGB32F
    {GL_RGB_INTEGER, true},            // RGBInteger
    {GL_RGB8UI, true},                 // RGB8UI
    {GL_RGB8I, true},                  // RGB8I
    {GL_RGB16UI, true},                // RGB16UI
    {GL_RGB16I, true},                 // RGB16I
    {GL_RGB32UI, true},                // RGB32UI
    {GL_RGB32I, true},                 // RGB32I
    {GL_RGBA8, false},                 // RGBA8
    {GL_SRGB8_ALPHA8, false},          // SRGB8_ALPHA8
    {GL_RGBA8_SNORM, false},           // RGBA8_SNORM
    {GL_RGB5_A1, false},               // RGB5_A1
    {GL_RGBA4, false},                 // RGBA4
    {GL_RGBA_INTEGER, true},           // RGBAInteger
    {GL_RGBA8UI, true},                // RGBA8UI
    {GL_RGBA8I, true},                 // RGBA8I
    {GL_RGB10_A2UI, true},             // RGB10_A2UI
    {GL_RGBA16UI, true},               // RGBA16UI
    {GL_RGBA16I, true},                // RGBA16I
    {GL_RGBA32I, true},                // RGBA32I
    {GL_RGBA32UI, true},               // RGBA32UI
    {GL_STENCIL_INDEX, false},         // StencilIndex
    {GL_DEPTH_COMPONENT, false},       // Depth
    {GL_DEPTH_COMPONENT16, false},     // Depth16
    {GL_DEPTH_COMPONENT24, false},     // Depth24
    {GL_DEPTH_COMPONENT32, false},     // Depth32
    {GL_DEPTH24_STENCIL8, false},      // Depth24Stencil8
    {GL_DEPTH32F_STENCIL8, false},     // Depth32Stencil8
    {GL_DEPTH_STENCIL, false},         // DepthStencil
};

// Rebinds the texture that was bound to ATarget when the scope began.
class TBindingScope {
 public:
  // Saves the name bound for ABinding, the binding query matching ATarget; the destructor rebinds
  // it even when an exception leaves the scope.
  TBindingScope(GLenum ATarget, GLenum ABinding) : FTarget(ATarget) { glGetIntegerv(ABinding, &FSaved); }
  ~TBindingScope() { glBindTexture(FTarget, static_cast<GLuint>(FSaved)); }
  TBindingScope(const TBindingScope&) = delete;
  TBindingScope& operator=(const TBindingScope&) = delete;

 private:
  GLenum FTarget;
  GLint FSaved = 0;
};

// Tightly packed client rows (alignment 1, no row length) for the scope; the client
// pixel-store state is restored afterwards. Odd row sizes would otherwise be padded to 4
// bytes and a transfer would run past the caller's buffer.
class TTightPixelStore {
 public:
  TTightPixelStore() {
    // Pushing the whole client pixel-store group lets the destructor restore every value, whatever
    // the caller had set.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    for (GLenum name : {GL_PACK_ALIGNMENT, GL_UNPACK_ALIGNMENT}) glPixelStorei(name, 1);
    for (GLenum name : {GL_PACK_ROW_LENGTH, GL_UNPACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT, GL_UNPACK_IMAGE_HEIGHT,
                        GL_PACK_SKIP_ROWS, GL_UNPACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS, GL_UNPACK_SKIP_PIXELS,
                        GL_PACK_SKIP_IMAGES, GL_UNPACK_SKIP_IMAGES})
      glPixelStorei(name, 0);
  }
  ~TTightPixelStore() { glPopClientAttrib(); }
  TTightPixelStore(const TTightPixelStore&) = delete;
  TTightPixelStore& operator=(const TTightPixelStore&) = delete;
};

// The context's pixel state for an upload, unset when the scope ends.
class TPixelStateScope {
 public:
  TPixelStateScope(Integer AWidth, Integer AHeight, Integer ADepth, Integer ABytesPerPixel, Integer APitch) {
    TNorvaleContext::SetPixelState(AWidth, AHeight, ADepth, ABytesPerPixel, APitch);
  }
  // This may run during unwinding, where an escaping exception would terminate the program, so
  // failures of the unset are swallowed.
  ~TPixelStateScope() {
    try {
      TNorvaleContext::UnsetPixelState();
    } catch (...) {
    }
  }
  TPixelStateScope(const TPixelStateScope&) = delete;
  TPixelStateScope& operator=(const TPixelStateScope&) = delete;
};

// glClearTexImage needs GL 4.4 or the extension; epoxy reports the version times ten, so 44 is
// 4.4.
bool ClearTexImageAvailable() { return epoxy_gl_version() >= 44 || epoxy_has_gl_extension("GL_ARB_clear_texture"); }

// Raises when an upload of ANeeded bytes would read past ASize bytes.
void CheckUploadSize(const char* AMethod, const void* AData, Int64 ASize, Int64 ANeeded) {
  // Null data raises before the size test.
  if (!AData) throw rtl::EArgumentNilException(rtl::Format("%s: no pixel data", {AMethod}));
  if (ASize < ANeeded)
    throw rtl::EArgumentOutOfRangeException(
        rtl::Format("%s: %d bytes given, the upload reads %d", {AMethod, ASize, ANeeded}));
}

}  // namespace

// Bytes per pixel of a client transfer: AFormat's component count times AType's component size.
// Examples: GL_RGB with GL_UNSIGNED_BYTE gives 3; GL_RGBA with GL_FLOAT gives 16; GL_RG with
// GL_HALF_FLOAT gives 4.
Integer GLTransferBytesPerPixel(Cardinal AFormat, Cardinal AType) {
  Integer components = 4;
  switch (AFormat) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
    case GL_STENCIL_INDEX:
    case GL_GREEN:
    case GL_BLUE: components = 1; break;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
    case GL_DEPTH_STENCIL: components = 2; break;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB_INTEGER:
    case GL_BGR_INTEGER: components = 3; break;
    // Four-component formats such as GL_RGBA, GL_BGRA and GL_RGBA_INTEGER take this branch, as
    // does any format not listed.
    default: components = 4; break;
  }
  Integer size = 1;
  switch (AType) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: size = 1; break;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
    case GL_2_BYTES: size = 2; break;
    case GL_3_BYTES: size = 3; break;
    case GL_DOUBLE: size = 8; break;
    // GL_INT, GL_UNSIGNED_INT, GL_FLOAT and GL_4_BYTES get 4 from this branch.
    default: size = 4; break;
  }
  return components * size;
}

void RegisterOpenGLTextures() {
  // From here on, helpers and texture factories that read these slots use the OpenGL classes.
  PixelFormatExHelperClass() = TOpenGLPixelFormatExHelper::ClassRef();
  TextureWrapHelperClass() = TOpenGLNorvaleTextureWrapHelper::ClassRef();
  TextureDataTypeHelperClass() = TOpenGLNorvaleTextureDataTypeHelper::ClassRef();
  NorvaleTextureClass() = TOpenGLNorvaleTexture::StaticClass();
  NorvaleTextureBitmapClass() = TOpenGLNorvaleTextureBitmap::StaticClass();
}

void UnregisterOpenGLTextures() {
  PixelFormatExHelperClass() = TPixelFormatExHelper::ClassRef();
  TextureWrapHelperClass() = TNorvaleTextureWrapHelper::ClassRef();
  TextureDataTypeHelperClass() = TNorvaleTextureDataTypeHelper::ClassRef();
  NorvaleTextureClass() = TNorvaleTexture::StaticClass();
  NorvaleTextureBitmapClass() = TNorvaleTextureBitmap::StaticClass();
}

// --- Helpers -------------------------------------------------------------------------------

const TPixelFormatExHelper::TClassRef* TOpenGLPixelFormatExHelper::ClassRef() {
  // Fields in TClassRef order: Class, PlatformToValue, PlatformIsIntegerTexture.
  static constexpr TClassRef ref{&StaticClass, &PlatformToValue, &PlatformIsIntegerTexture};
  return &ref;
}

NativeInt TOpenGLPixelFormatExHelper::PlatformToValue(TPixelFormatEx AFormat) {
  const auto index = static_cast<std::size_t>(AFormat);
  // A value beyond the table maps to GL_BGRA.
  return index < static_cast<std::size_t>(PixelFormatExCount) ? GLFormats[index].Value : GL_BGRA;
}

bool TOpenGLPixelFormatExHelper::PlatformIsIntegerTexture(NativeInt AValue) {
  // Scans the whole table: a GL value counts as an integer format if any entry flagged as integer
  // carries it.
  return std::any_of(std::begin(GLFormats), std::end(GLFormats), [&](const TGLFormat& AFormat) {
    return AFormat.IsInteger && static_cast<NativeInt>(AFormat.Value) == AValue;
  });
}

const TNorvaleTextureWrapHelper::TClassRef* TOpenGLNorvaleTextureWrapHelper::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &PlatformToValue};
  return &ref;
}

NativeInt TOpenGLNorvaleTextureWrapHelper::PlatformToValue(TNorvaleTextureWrap AType) {
  switch (AType) {
    case TNorvaleTextureWrap::Clamp: return GL_CLAMP;
    case TNorvaleTextureWrap::ClampToEdge: return GL_CLAMP_TO_EDGE;
    case TNorvaleTextureWrap::ClampToBorder: return GL_CLAMP_TO_BORDER;
    case TNorvaleTextureWrap::Repeated: return GL_REPEAT;
    case TNorvaleTextureWrap::MirroredRepeat: return GL_MIRRORED_REPEAT;
  }
  // Reached only for a value outside the enumerators listed.
  return GL_REPEAT;
}

const TNorvaleTextureDataTypeHelper::TClassRef* TOpenGLNorvaleTextureDataTypeHelper::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &PlatformToValue};
  return &ref;
}

NativeInt TOpenGLNorvaleTextureDataTypeHelper::PlatformToValue(TNorvaleTextureDataType AType) {
  using D = TNorvaleTextureDataType;
  switch (AType) {
    case D::dtByte: return GL_BYTE;
    case D::dtUnsignedByte: return GL_UNSIGNED_BYTE;
    case D::dtShort: return GL_SHORT;
    case D::dtUnsignedShort: return GL_UNSIGNED_SHORT;
    case D::dtInt: return GL_INT;
    case D::dtUnsignedInt: return GL_UNSIGNED_INT;
    case D::dtFloat: return GL_FLOAT;
    case D::dtHalfFloat: return GL_HALF_FLOAT;
    case D::dt2Bytes: return GL_2_BYTES;
    case D::dt3Bytes: return GL_3_BYTES;
    case D::dt4Bytes: return GL_4_BYTES;
    case D::dtDouble: return GL_DOUBLE;
  }
  // Reached only for a value outside the enumerators listed.
  return GL_UNSIGNED_BYTE;
}

// --- TOpenGLNorvaleTexture -----------------------------------------------------------------

void TOpenGLNorvaleTexture::GetBindingAndKind(Cardinal& ABinding, Cardinal& AKind) const {
  // Texture3D and ImageTexture3D share GL_TEXTURE_3D; Texture2D and any value not listed end up at
  // GL_TEXTURE_2D.
  switch (Kind()) {
    case TNorvaleTextureKind::Texture3D:
    case TNorvaleTextureKind::ImageTexture3D:
      AKind = GL_TEXTURE_3D;
      ABinding = GL_TEXTURE_BINDING_3D;
      return;
    case TNorvaleTextureKind::CubeMap:
      AKind = GL_TEXTURE_CUBE_MAP;
      ABinding = GL_TEXTURE_BINDING_CUBE_MAP;
      return;
    case TNorvaleTextureKind::Array2D:
      AKind = GL_TEXTURE_2D_ARRAY;
      ABinding = GL_TEXTURE_BINDING_2D_ARRAY;
      return;
    case TNorvaleTextureKind::Texture2D: break;
  }
  AKind = GL_TEXTURE_2D;
  ABinding = GL_TEXTURE_BINDING_2D;
}

void TOpenGLNorvaleTexture::Clear() {
  // A texture with no GL object yet has nothing to clear.
  if (Handle() == 0) return;
  Cardinal comps = 0, format = 0, type = 0;
  GetFormatAndType(comps, format, type);
  const auto handle = static_cast<GLuint>(Handle());
  if (ClearTexImageAvailable()) {
    // Null data makes glClearTexImage fill with zeros; every mipmap level from 0 to MipMapLevels()
    // - 1 is cleared.
    glClearTexImage(handle, 0, format, type, nullptr);
    for (Integer level = 1; level < MipMapLevels(); ++level) glClearTexImage(handle, level, format, type, nullptr);
  } else {
    // Zeros sized from the transfer format and type: the upload reads exactly that much.
    const Int64 pixels = static_cast<Int64>(Width()) * Height() * (Is3DTextureKind(Kind()) ? std::max(Depth(), 1) : 1);
    const std::vector<Byte> zeros(static_cast<std::size_t>(pixels * GLTransferBytesPerPixel(format, type)), 0);
    Cardinal binding = 0, target = 0;
    GetBindingAndKind(binding, target);
    TBindingScope scope(target, binding);
    TTightPixelStore store;
    glBindTexture(target, handle);
    switch (Kind()) {
      case TNorvaleTextureKind::CubeMap:
        // All six faces get the same zero buffer at level 0; the face target is POSITIVE_X plus
        // the face number.
        for (GLenum face = 0; face < 6; ++face)
          glTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, 0, 0, Width(), Height(), format, type, zeros.data());
        break;
      case TNorvaleTextureKind::Texture2D:
        // Without glClearTexImage, only the current mipmap level is cleared.
        glTexSubImage2D(target, CurrentMipMapLevel(), 0, 0, Width(), Height(), format, type, zeros.data());
        break;
      default:
        glTexSubImage3D(target, CurrentMipMapLevel(), 0, 0, 0, Width(), Height(), Depth(), format, type,
                        zeros.data());
    }
  }
  // Errors are taken here, so they are not blamed on the next caller.
  if (const Cardinal code = DrainGLErrors(); code != 0)
    throw rtl::Exception(rtl::Format("failed to clear texture [error = %d]", {code}));
}

void TOpenGLNorvaleTexture::GenerateMipMap() {
  if (Handle() == 0) return;
  Cardinal binding = 0, target = 0;
  GetBindingAndKind(binding, target);
  {
    // The inner block restores the binding before the errors are drained.
    TBindingScope scope(target, binding);
    glBindTexture(target, static_cast<GLuint>(Handle()));
    glGenerateMipmap(target);
  }
  if (const Cardinal code = DrainGLErrors(); code != 0)
    throw rtl::Exception(rtl::Format("failed to generate mipmaps by GenerateMipMap (Error = %d)", {code}));
}

bool TOpenGLNorvaleTexture::RequestTextureData(std::vector<Byte>& ABytes, Int64& ASize, Integer ALevel) {
  // The outputs are emptied first, so the false return (no GL texture) and every exception leave
  // them empty.
  ABytes.clear();
  ASize = 0;
  if (Handle() == 0) return false;
  // Kinds after Array2D in the enum's order raise.
  if (static_cast<int>(Kind()) > static_cast<int>(TNorvaleTextureKind::Array2D))
    throw rtl::Exception("failed to request texture data - unsupported texture kind");
  Cardinal comps = 0, format = 0, type = 0;
  GetFormatAndType(comps, format, type);
  Cardinal binding = 0, target = 0;
  GetBindingAndKind(binding, target);
  // A cube map is read one face at a time: the attached face.
  const GLenum image = Kind() == TNorvaleTextureKind::CubeMap
                           ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(AttachedCubeMapFace())
                           : target;
  {
    TBindingScope scope(target, binding);
    TTightPixelStore store;
    glBindTexture(target, static_cast<GLuint>(Handle()));
    // The level's own size: levels above 0 are smaller than Width x Height.
    GLint width = 0, height = 0, depth = 1;
    glGetTexLevelParameteriv(image, ALevel, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(image, ALevel, GL_TEXTURE_HEIGHT, &height);
    if (Is3DTextureKind(Kind())) glGetTexLevelParameteriv(image, ALevel, GL_TEXTURE_DEPTH, &depth);
    // This drains errors from the size queries. When a query failed or a size came back empty, the
    // else branch makes GL report the level again, for the check after the block.
    if (DrainGLErrors() == 0 && width > 0 && height > 0 && depth > 0) {
      // Example: level 1 of a 512 x 512 texture with GL_RGBA and GL_UNSIGNED_BYTE reports 256 x
      // 256 x 1, giving 262144 bytes.
      ASize = static_cast<Int64>(width) * height * depth * GLTransferBytesPerPixel(format, type);
      ABytes.assign(static_cast<std::size_t>(ASize), 0);
      glGetTexImage(image, ALevel, format, type, ABytes.data());
    } else {
      glGetTexImage(image, ALevel, format, type, nullptr);  // reports the invalid level
    }
  }
  if (const Cardinal code = DrainGLErrors(); code != 0) {
    // A failed read returns nothing partial: the bytes and size are reset before raising.
    ABytes.clear();
    ASize = 0;
    throw rtl::Exception(rtl::Format("failed to request texture data [error = %d]", {code}));
  }
  return true;
}

// --- TOpenGLNorvaleTextureBitmap -----------------------------------------------------------

void TOpenGLNorvaleTextureBitmap::UpdateCubeMapFace(TNorvaleCubeMapFace ASide, fmx::TTexture* ATexture,
                                                    const void* ABits, Integer APitch) {
  // Other kinds ignore face updates.
  if (Kind() != TNorvaleTextureKind::CubeMap) return;
  if (!ATexture) throw rtl::EArgumentNilException("UpdateCubeMapFace: the face texture is nil");
  const Integer size = ATexture->Width();
  // size & (size - 1) is zero only for powers of two: 256 passes, 384 (256 + 128) fails; the face
  // must also be square.
  if (size <= 0 || ATexture->Height() != size || (size & (size - 1)) != 0)
    throw rtl::Exception(
        "Invalid cube map face texture size! Cubemap texture needs to be even and dimension must be a power of 2 "
        "(2^x).");
  if (Width() != size || Height() != size) SetSize(size, size);
  fmx::TTexture* texture = Texture();
  // With no GL texture yet, the face's scale is copied and the size is set again; the texture is
  // initialised only if SetSize did not already create it.
  if (texture->Handle() == 0) {
    texture->SetTextureScale(ATexture->TextureScale());
    SetSize(size, size);
    if (texture->Handle() == 0) texture->Initialize();
  }
  Cardinal comps = 0, format = 0, type = 0;
  GetFormatAndType(ATexture, comps, format, type);
  // The bytes the upload reads: size x size pixels of the face's transfer format and type.
  const Int64 needed = static_cast<Int64>(size) * size * GLTransferBytesPerPixel(format, type);
  const void* pixels = ABits;
  // A face that is a TNorvaleTexture with a CPU buffer uploads from that buffer, and ABits is then
  // not used.
  if (auto* face = dynamic_cast<TNorvaleTexture*>(ATexture); face && face->Buffer()) {
    pixels = face->Buffer();
    CheckUploadSize("UpdateCubeMapFace", pixels, face->BufferSize(), needed);
  } else {
    // Rows are read tightly packed; a row of the caller's data must hold one.
    CheckUploadSize("UpdateCubeMapFace", pixels, APitch > 0 ? static_cast<Int64>(APitch) * size : needed, needed);
  }
  const GLenum target = GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(ASide);
  TBindingScope scope(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP);
  TTightPixelStore store;
  glBindTexture(GL_TEXTURE_CUBE_MAP, static_cast<GLuint>(texture->Handle()));
  glTexSubImage2D(target, 0, 0, 0, size, size, format, type, pixels);
  // The binding scope and pixel store are restored as the exception unwinds.
  if (HasGraphicsErrors()) RaiseContextException(this, "Cannot upload texture for %s", {ClassName()});
}

void TOpenGLNorvaleTextureBitmap::UpdateBuffer(const void* ABuffer, Int64 ASize) {
  // Cube maps are updated one face at a time through UpdateCubeMapFace.
  if (Kind() == TNorvaleTextureKind::CubeMap) return;
  // As raises when the bitmap's texture is not a TNorvaleTexture.
  auto* texture = rtl::As<TNorvaleTexture>(Texture());
  if (texture->Handle() == 0) texture->Initialize();
  Cardinal binding = 0, target = 0;
  texture->GetBindingAndKind(binding, target);
  Cardinal comps = 0, format = 0, type = 0;
  GetFormatAndType(texture, comps, format, type);
  // Depth is 0 for kinds that are not 3D; the size check still counts at least one layer.
  const Integer depth = Is3DTextureKind(Kind()) ? texture->Depth() : 0;
  CheckUploadSize("UpdateBuffer", ABuffer, ASize,
                  static_cast<Int64>(Width()) * Height() * std::max(depth, 1) * GLTransferBytesPerPixel(format, type));
  // A negative texture unit falls back to unit 0.
  const Integer unit = texture->TextureUnit() < 0 ? 0 : texture->TextureUnit();
  glActiveTexture(static_cast<GLenum>(TNorvaleContext::PlatformClass().GetTextureByTextureIndex(unit)));
  // Bindings belong to a unit: the one saved and restored is that of the unit selected.
  TBindingScope scope(target, binding);
  glBindTexture(target, static_cast<GLuint>(texture->Handle()));
  // Here the context's pixel state is used instead of TTightPixelStore; it is unset before the
  // binding scope ends, in reverse order of construction.
  TPixelStateScope pixelState(Width(), Height(), depth, 0, PixelFormatBytes(texture->Components()));
  if (Is3DTextureKind(Kind())) {
    // The 3D path allocates new storage with glTexImage3D, while the 2D path updates the existing
    // storage in place.
    FrameBufferAttachmentsChanged();  // new storage
    glTexImage3D(target, 0, static_cast<GLint>(comps), Width(), Height(), depth, 0, format, type, ABuffer);
  } else
    glTexSubImage2D(target, 0, 0, 0, Width(), Height(), format, type, ABuffer);
  if (HasGraphicsErrors()) RaiseContextException(this, "Cannot upload texture for %s", {ClassName()});
  // Filtering and mipmaps follow the union of both style sets.
  const fmx::TTextureStyles styles = texture->StyleEx() + texture->Style();
  TNorvaleContext::DoSetTextureFiltering(texture, styles, target, static_cast<NativeInt>(comps));
  if (styles.Contains(fmx::TTextureStyle::MipMaps)) {
    glGenerateMipmap(target);
    if (const Cardinal code = DrainGLErrors(); code != 0)
      throw rtl::Exception(rtl::Format("failed to generate mipmaps by UpdateBuffer (Error = %d)", {code}));
  }
}

void TOpenGLNorvaleTextureBitmap::Update3DSlice(Integer ASlice, const void* ABuffer, Int64 ASize) {
  // Kinds that are not 3D are ignored.
  if (!Is3DTextureKind(Kind())) return;
  auto* texture = rtl::As<TNorvaleTexture>(Texture());
  if (texture->Handle() == 0) texture->Initialize();
  GLenum target = 0, binding = 0;
  switch (texture->Kind()) {
    case TNorvaleTextureKind::Texture3D:
    case TNorvaleTextureKind::ImageTexture3D:
      target = GL_TEXTURE_3D;
      binding = GL_TEXTURE_BINDING_3D;
      break;
    case TNorvaleTextureKind::Array2D:
      target = GL_TEXTURE_2D_ARRAY;
      binding = GL_TEXTURE_BINDING_2D_ARRAY;
      break;
    // Cube maps and 2D textures cannot take slices.
    default: throw rtl::Exception("invalid texture type - 3D texture expected");
  }
  Cardinal comps = 0, format = 0, type = 0;
  GetFormatAndType(texture, comps, format, type);
  // The check asks for ASlice layers: 64 x 64 with GL_RGBA and GL_UNSIGNED_BYTE and ASlice 3 needs
  // 49152 bytes.
  CheckUploadSize("Update3DSlice", ABuffer, ASize,
                  static_cast<Int64>(Width()) * Height() * std::max(ASlice, 0) * GLTransferBytesPerPixel(format, type));
  {
    TBindingScope scope(target, binding);
    TTightPixelStore store;
    glBindTexture(target, static_cast<GLuint>(texture->Handle()));
    // Layers 0 to ASlice - 1: the region starts at layer 0 and is ASlice layers deep.
    glTexSubImage3D(target, 0, 0, 0, 0, Width(), Height(), ASlice, format, type, ABuffer);
    // Raising inside the block still restores the pixel store and binding during unwinding.
    if (HasGraphicsErrors()) RaiseContextException(this, "Cannot upload texture for %s", {ClassName()});
    // Mipmaps are generated while the texture is still bound, before the scope restores the
    // earlier binding.
    if ((texture->StyleEx() + texture->Style()).Contains(fmx::TTextureStyle::MipMaps)) {
      glGenerateMipmap(target);
      if (const Cardinal code = DrainGLErrors(); code != 0)
        throw rtl::Exception(rtl::Format("failed to generate mipmaps by Update3DSlice (Error = %d)", {code}));
    }
  }
}

}  // namespace Norvale
