#include "Norvale.Context.GLES.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Texturing.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Paths.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleContextOpenGLES, "Norvale.Context.GLES")

namespace {

const char* const KContextError = "Fehler im Kontext: Methode='%s'.";
const char* const KInvalidContext = "TNorvaleContextOpenGLES.CreateFromTexture failed - invalid context";

// The process-wide read-back buffer of CopyToBits.
std::vector<rtl::Byte>& CopyBuffer() {
  static std::vector<rtl::Byte> buffer;
  return buffer;
}

Integer GDirectStateAccess = 0;  // 0: not determined yet

struct TDefaultBlendingCache {
  bool Computed = false;
  TBlendSetting Value;
};
TDefaultBlendingCache GDefaultBlending;

Integer GetInteger(GLenum AName) {
  GLint value = 0;
  glGetIntegerv(AName, &value);
  return value;
}

std::string GetGLString(GLenum AName) {
  const GLubyte* text = glGetString(AName);
  if (!text) {
    DrainGLErrors();
    return std::string();
  }
  return reinterpret_cast<const char*>(text);
}

Cardinal StencilOpOf(fmx::TStencilOp AOp) { return StencilOpToGL(static_cast<TStencilOpEx>(AOp)); }

GLenum StencilFuncToGL(fmx::TStencilFunc AFunc) {
  switch (AFunc) {
    case fmx::TStencilFunc::Never: return GL_NEVER;
    case fmx::TStencilFunc::Less: return GL_LESS;
    case fmx::TStencilFunc::Lequal: return GL_LEQUAL;
    case fmx::TStencilFunc::Greater: return GL_GREATER;
    case fmx::TStencilFunc::Gequal: return GL_GEQUAL;
    case fmx::TStencilFunc::Equal: return GL_EQUAL;
    case fmx::TStencilFunc::NotEqual: return GL_NOTEQUAL;
    default: return GL_ALWAYS;
  }
}

void EnableIf(GLenum ACap, bool AEnable) {
  if (AEnable)
    glEnable(ACap);
  else
    glDisable(ACap);
}

// The uniform variable AName of the current program, or nullptr.
bool FindVariable(const std::string& AName, fmx::TContextShaderVariable& AVariable) {
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  return program && program->Variables().TryGetValue(AName, AVariable);
}

// Runs AFunc; errors raise "Schattierervariable ... nicht gefunden." with the name,
// and every Exception is swallowed at design time.
template <class F>
void UniformCall(const rtl::TObject* ASender, const std::string& AName, F AFunc) {
  try {
    AFunc();
    if (DrainGLErrors() != 0)
      RaiseContextException(ASender, "Schattierervariable \"%s\" nicht gefunden.", {AName});
  } catch (const rtl::Exception&) {
    if (!TNorvaleContext::DesignTime) throw;
  }
}

struct TVertexAttrib {
  GLuint Location;
  GLint Size;
  GLenum Type;
  GLboolean Normalized;
};

// Packed colours are B, G, R, A bytes in memory (TAlphaColor); the BGRA size hands them to
// the shader as (R, G, B, A).
bool AttribOf(fmx::TVertexFormat AFormat, TVertexAttrib& AAttrib) {
  using F = fmx::TVertexFormat;
  switch (AFormat) {
    case F::Vertex: AAttrib = {0, 3, GL_FLOAT, GL_FALSE}; return true;
    case F::Normal: AAttrib = {1, 3, GL_FLOAT, GL_FALSE}; return true;
    case F::Color0: AAttrib = {2, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE}; return true;
    case F::Color1: AAttrib = {3, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE}; return true;
    case F::Color2: AAttrib = {4, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE}; return true;
    case F::Color3: AAttrib = {5, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE}; return true;
    case F::ColorF0: AAttrib = {2, 4, GL_FLOAT, GL_FALSE}; return true;
    case F::ColorF1: AAttrib = {3, 4, GL_FLOAT, GL_FALSE}; return true;
    case F::ColorF2: AAttrib = {4, 4, GL_FLOAT, GL_FALSE}; return true;
    case F::ColorF3: AAttrib = {5, 4, GL_FLOAT, GL_FALSE}; return true;
    case F::TexCoord0: AAttrib = {6, 2, GL_FLOAT, GL_FALSE}; return true;
    case F::TexCoord1: AAttrib = {7, 2, GL_FLOAT, GL_FALSE}; return true;
    case F::TexCoord2: AAttrib = {8, 2, GL_FLOAT, GL_FALSE}; return true;
    case F::TexCoord3: AAttrib = {9, 2, GL_FLOAT, GL_FALSE}; return true;
    case F::BiNormal: AAttrib = {10, 3, GL_FLOAT, GL_FALSE}; return true;
    case F::Tangent: AAttrib = {11, 3, GL_FLOAT, GL_FALSE}; return true;
  }
  return false;
}

}  // namespace

Integer& ClientAttribStackDepth() {
  static Integer depth = 0;
  return depth;
}

void CheckGLErrors(const rtl::TObject* ASender, const char* AMethod) {
  if (DrainGLErrors() != 0) RaiseContextException(ASender, KContextError, {AMethod});
}

// --- Class-level operations ----------------------------------------------------------------

Integer TNorvaleContextOpenGLESClass::PlatformDirectStateAccess() const {
  if (GDirectStateAccess == 0) {
    TExtensions* extensions = TNorvaleContext::Extensions();
    if (extensions->Extension("GL_EXT_direct_state_access"))
      GDirectStateAccess = 2000;
    else if (extensions->Extension("GL_ARB_direct_state_access"))
      GDirectStateAccess = 1000;
    else
      GDirectStateAccess = 1;
  }
  return GDirectStateAccess;
}

void TNorvaleContextOpenGLESClass::PlatformSetTextureFiltering(fmx::TTexture* ATexture, fmx::TTextureStyles AStyles,
                                                               Cardinal ATextureKind, NativeInt AInternalFormat) const {
  const GLenum target = ATextureKind;
  // Integer formats cannot be filtered.
  const bool integer = (AInternalFormat >= GL_R8I && AInternalFormat <= GL_RG32UI) ||
                       (AInternalFormat >= GL_RGBA32UI && AInternalFormat <= GL_RGB8I) ||
                       AInternalFormat == GL_RGB10_A2UI;
  const bool mipmaps = AStyles.Contains(fmx::TTextureStyle::MipMaps);
  if (integer) {
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  } else {
    const bool magLinear = ATexture->MagFilter() == fmx::TTextureFilter::Linear;
    const bool minLinear = ATexture->MinFilter() == fmx::TTextureFilter::Linear;
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
    if (mipmaps)
      glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    else
      glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minLinear ? GL_LINEAR : GL_NEAREST);
  }
  if (mipmaps) {
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 16);
  }
}

void TNorvaleContextOpenGLESClass::PlatformUnsetPixelState() const {
  if (ClientAttribStackDepth() > 0) {
    glPopClientAttrib();
    ClientAttribStackDepth() = GetInteger(GL_CLIENT_ATTRIB_STACK_DEPTH);
  }
}

std::string TNorvaleContextOpenGLESClass::PlatformGetVendorName() const { return GetGLString(GL_VENDOR); }
std::string TNorvaleContextOpenGLESClass::PlatformGetRendererName() const { return GetGLString(GL_RENDERER); }
std::string TNorvaleContextOpenGLESClass::PlatformGetVersion() const { return GetGLString(GL_VERSION); }
std::string TNorvaleContextOpenGLESClass::PlatformGetExtensionString() const { return GetGLString(GL_EXTENSIONS); }

bool TNorvaleContextOpenGLESClass::PlatformHasAnyErrors() const { return DrainGLErrors() != 0; }

bool TNorvaleContextOpenGLESClass::PlatformHasAnyErrors(NativeInt& AError) const {
  AError = static_cast<NativeInt>(DrainGLErrors());
  return AError != 0;
}

Integer TNorvaleContextOpenGLESClass::PlatformMaxTextureSize() const {
  return PlatformIsContextAvailable() ? GetInteger(GL_MAX_TEXTURE_SIZE) : 0;
}
Integer TNorvaleContextOpenGLESClass::PlatformMaxTexture3DSize() const {
  return PlatformIsContextAvailable() ? GetInteger(GL_MAX_3D_TEXTURE_SIZE) : 0;
}
Integer TNorvaleContextOpenGLESClass::PlatformTextureUnitCount() const {
  return PlatformIsContextAvailable() ? GetInteger(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) : 0;
}
Integer TNorvaleContextOpenGLESClass::PlatformMaxTextureImageUnits() const { return GetInteger(GL_MAX_TEXTURE_IMAGE_UNITS); }
Integer TNorvaleContextOpenGLESClass::PlatformMaxVertexShaderUniformBlocks() const {
  return GetInteger(GL_MAX_VERTEX_UNIFORM_BLOCKS);
}
Integer TNorvaleContextOpenGLESClass::PlatformMaxFragmentShaderUniformBlocks() const {
  return GetInteger(GL_MAX_FRAGMENT_UNIFORM_BLOCKS);
}
Integer TNorvaleContextOpenGLESClass::PlatformMaxUniformBlockSize() const { return GetInteger(GL_MAX_UNIFORM_BLOCK_SIZE); }
Integer TNorvaleContextOpenGLESClass::PlatformMaxDrawBuffers() const { return GetInteger(GL_MAX_DRAW_BUFFERS); }

Integer TNorvaleContextOpenGLESClass::GetTextureByTextureIndex(Integer ATextureIndex) const {
  if (ATextureIndex >= 1 && ATextureIndex <= 31) return GL_TEXTURE0 + ATextureIndex;
  return GL_TEXTURE0;
}

TBlendSetting TNorvaleContextOpenGLESClass::GetDefaultBlending() const {
  if (!GDefaultBlending.Computed) {
    GDefaultBlending.Value = TBlendSetting::CreateForFMX();
    GDefaultBlending.Computed = true;
  }
  return GDefaultBlending.Value;
}

std::string TNorvaleContextOpenGLESClass::CrashReportFileName() {
  return rtl::TPath::Combine(rtl::TPath::GetCachePath(), "norvale3d.context.log");
}

void TNorvaleContextOpenGLESClass::WriteCrashReport(const std::string& AMessage) const {
  try {
    const std::string name = CrashReportFileName();
    // On a fresh account the data folder often does not exist yet.
    if (!rtl::ForceDirectories(rtl::ExtractFileDir(name))) {
      rtl::Log.Warning("cannot create the folder of " + name);
      return;
    }
    std::ofstream report(name, std::ios::binary | std::ios::trunc);
    if (report) report << CrashReportText(AMessage);
    if (!report) rtl::Log.Warning("cannot write " + name);
  } catch (const std::exception& e) {
    rtl::Log.Warning(std::string("cannot write the crash report: ") + e.what());
  }
}

std::string TNorvaleContextOpenGLESClass::CrashReportText(const std::string& AMessage) const {
  std::string text;
  auto line = [&](const std::string& ALine) { text += ALine + "\r\n"; };
  line(rtl::Format("Error: %s", {AMessage}));
  line(rtl::Format("Vendor-Name: %s", {PlatformGetVendorName()}));
  line(rtl::Format("Renderer-Name: %s", {PlatformGetRendererName()}));
  line(rtl::Format("Version: %s", {PlatformGetVersion()}));
  line(rtl::Format("Extensions: %s", {PlatformGetExtensionString()}));
  line(rtl::Format("MaxTextureSize: %d", {PlatformMaxTextureSize()}));
  line(rtl::Format("MaxTexture3DSize: %d", {PlatformMaxTexture3DSize()}));
  line(rtl::Format("TextureUnitCount: %d", {PlatformTextureUnitCount()}));
  line(rtl::Format("MaxTextureImageUnits: %d", {PlatformMaxTextureImageUnits()}));
  line(rtl::Format("MaxVertexShaderUniformBlocks: %d", {PlatformMaxVertexShaderUniformBlocks()}));
  line(rtl::Format("MaxFragmentShaderUniformBlocks: %d", {PlatformMaxFragmentShaderUniformBlocks()}));
  line(rtl::Format("MaxUniformBlockSize: %d", {PlatformMaxUniformBlockSize()}));
  line(rtl::Format("MaxDrawBuffers: %d", {PlatformMaxDrawBuffers()}));
  return text;
}

namespace {

const char* const KCannotCreateTexture = "Textur für '%s' kann nicht erstellt werden.";
const char* const KCannotUploadTexture = "Pixel-Daten können nicht für '%s' zu Textur hochgeladen werden.";

// What the texture hooks need of a texture: a TNorvaleTexture gives its own target, unit,
// formats, wraps, border colour, depth and levels; a plain framework texture is a 2D RGBA8
// texture filled from BGRA bytes on unit 0.
struct TTextureSetup {
  TNorvaleTexture* Engine = nullptr;
  TNorvaleTextureKind Kind = TNorvaleTextureKind::Texture2D;
  GLenum Target = GL_TEXTURE_2D;
  GLenum Binding = GL_TEXTURE_BINDING_2D;
  Integer Unit = 0;
  Integer Depth = 0;
  Integer Levels = 0;
  Integer BytesPerPixel = 4;
  Cardinal Comps = GL_RGBA8;
  Cardinal Format = GL_BGRA;
  Cardinal Type = GL_UNSIGNED_BYTE;
  fmx::TTextureStyles Styles;

  explicit TTextureSetup(fmx::TTexture* ATexture) : Engine(dynamic_cast<TNorvaleTexture*>(ATexture)) {
    Styles = ATexture->Style();
    BytesPerPixel = ATexture->BytesPerPixel();
    if (Engine) {
      Cardinal binding = 0, target = 0;
      Engine->GetBindingAndKind(binding, target);
      Target = target;
      Binding = binding;
      Kind = Engine->Kind();
      Unit = std::max(Engine->TextureUnit(), 0);
      Depth = Engine->Depth();
      Levels = Engine->MipMapLevels();
      Engine->GetFormatAndType(Comps, Format, Type);
      Styles = Styles + Engine->StyleEx();
      BytesPerPixel = PixelFormatBytes(Engine->Components());
    }
    if (Kind != TNorvaleTextureKind::CubeMap && Styles.Contains(fmx::TTextureStyle::RenderTarget))
      Styles.Exclude(fmx::TTextureStyle::MipMaps);
  }

  // Wraps S and T (and R for the 3D kinds) and, for an engine texture, the border colour.
  void ApplyWraps() const {
    if (!Engine) {
      glTexParameteri(Target, GL_TEXTURE_WRAP_S, GL_REPEAT);
      glTexParameteri(Target, GL_TEXTURE_WRAP_T, GL_REPEAT);
      return;
    }
    glTexParameteri(Target, GL_TEXTURE_WRAP_S, static_cast<GLint>(TNorvaleTextureWrapHelper::ToValue(Engine->WrapS())));
    glTexParameteri(Target, GL_TEXTURE_WRAP_T, static_cast<GLint>(TNorvaleTextureWrapHelper::ToValue(Engine->WrapT())));
    if (Is3DTextureKind(Kind))
      glTexParameteri(Target, GL_TEXTURE_WRAP_R, static_cast<GLint>(TNorvaleTextureWrapHelper::ToValue(Engine->WrapR())));
    const fmx::TAlphaColorF& border = Engine->BorderColor();
    const GLfloat color[4] = {border.R, border.G, border.B, border.A};
    glTexParameterfv(Target, GL_TEXTURE_BORDER_COLOR, color);
  }

  // The detail of a creation or upload failure: the format names of an engine texture, the
  // GL values of a plain one.
  std::string Detail(const fmx::TTexture* ATexture, Cardinal ACode) const {
    if (Engine)
      return rtl::Format("%s (Error = %d) internal-format=%s, format=%s, type=%s",
                         {ATexture->ClassName(), static_cast<Integer>(ACode),
                          TPixelFormatExHelper::ToString(Engine->Components()),
                          TPixelFormatExHelper::ToString(Engine->Format()),
                          TNorvaleTextureDataTypeHelper::ToString(Engine->DataType())});
    return rtl::Format("%s (Error = %d) internal-format=%d, format=%d",
                       {ATexture->ClassName(), static_cast<Integer>(ACode), static_cast<Integer>(Comps),
                        static_cast<Integer>(Format)});
  }

  // Cube maps keep ten levels; a failure names the texture's GL name.
  void SetCubeMapLevels(GLuint AHandle) const {
    if (Kind != TNorvaleTextureKind::CubeMap) return;
    glTexParameteri(Target, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(Target, GL_TEXTURE_MAX_LEVEL, 9);
    if (const Cardinal code = DrainGLErrors(); code != 0)
      throw rtl::Exception(rtl::Format("failed to create texture storage for cubemap @%d (error = %d)",
                                       {static_cast<Integer>(AHandle), static_cast<Integer>(code)}));
  }
};

// Rebinds the texture found on a target when the scope began (also when a hook raises).
class TTextureRebind {
 public:
  TTextureRebind(GLenum ATarget, GLenum ABinding) : FTarget(ATarget), FPrevious(GetInteger(ABinding)) {}
  ~TTextureRebind() { Restore(); }
  TTextureRebind(const TTextureRebind&) = delete;
  TTextureRebind& operator=(const TTextureRebind&) = delete;
  void Restore() {
    if (FDone) return;
    FDone = true;
    glBindTexture(FTarget, static_cast<GLuint>(FPrevious));
  }

 private:
  GLenum FTarget;
  GLint FPrevious;
  bool FDone = false;
};

// The context's pixel state for the scope.
class TPixelStateGuard {
 public:
  TPixelStateGuard(Integer AWidth, Integer AHeight, Integer ADepth, Integer ABytesPerPixel, Integer APitch) {
    TNorvaleContext::SetPixelState(AWidth, AHeight, ADepth, ABytesPerPixel, APitch);
  }
  ~TPixelStateGuard() {
    try {
      TNorvaleContext::UnsetPixelState();
    } catch (...) {
    }
  }
  TPixelStateGuard(const TPixelStateGuard&) = delete;
  TPixelStateGuard& operator=(const TPixelStateGuard&) = delete;
};

}  // namespace

void TNorvaleContextOpenGLESClass::DoInitializeTexture(fmx::TTexture* ATexture) const {
  try {
    if (!PlatformIsContextAvailable()) throw rtl::Exception(KInvalidContext);
    if (!ATexture || ATexture->PixelFormat() == fmx::TPixelFormat::None) return;
    // An unrelated error left pending would be blamed on this texture; report it and go on.
    if (const Cardinal pending = DrainGLErrors(); pending != 0)
      rtl::Log.Warning(rtl::Format("TNorvaleContextOpenGLES: GL error %d pending before texture creation",
                             {static_cast<Integer>(pending)}));
    const TTextureSetup setup(ATexture);
    const Integer width = ATexture->Width();
    const Integer height = ATexture->Height();
    glActiveTexture(static_cast<GLenum>(GetTextureByTextureIndex(setup.Unit)));
    TTextureRebind rebind(setup.Target, setup.Binding);
    GLuint handle = static_cast<GLuint>(ATexture->Handle());
    const bool generated = handle == 0;
    if (generated) glGenTextures(1, &handle);
    // A failed creation leaves no GL name behind.
    struct TNameGuard {
      GLuint& Handle;
      bool Owned;
      ~TNameGuard() {
        if (Owned) glDeleteTextures(1, &Handle);
      }
    } nameGuard{handle, generated};
    glBindTexture(setup.Target, handle);
    setup.ApplyWraps();
    TNorvaleContext::DoSetTextureFiltering(ATexture, setup.Styles, setup.Target, static_cast<NativeInt>(setup.Comps));
    setup.SetCubeMapLevels(handle);
    {
      TPixelStateGuard pixelState(width, height, setup.Depth, setup.BytesPerPixel, 0);
      const auto comps = static_cast<GLint>(setup.Comps);
      switch (setup.Kind) {
        case TNorvaleTextureKind::CubeMap:
          for (GLenum face = 0; face < 6; ++face)
            glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, comps, width, height, 0, setup.Format, setup.Type,
                         nullptr);
          break;
        case TNorvaleTextureKind::Texture2D:
          glTexImage2D(setup.Target, 0, comps, width, height, 0, setup.Format, setup.Type, nullptr);
          break;
        default:
          glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
          if (setup.Kind == TNorvaleTextureKind::ImageTexture3D && setup.Levels > 1) {
            // Each level halves every side, down to 1; the last level is Levels - 1, so the
            // texture is complete for mipmapped sampling.
            glTexParameteri(setup.Target, GL_TEXTURE_BASE_LEVEL, 0);
            glTexParameteri(setup.Target, GL_TEXTURE_MAX_LEVEL, setup.Levels - 1);
            for (Integer level = 0; level < setup.Levels; ++level)
              glTexImage3D(setup.Target, level, comps, std::max(width >> level, 1), std::max(height >> level, 1),
                           std::max(setup.Depth >> level, 1), 0, setup.Format, setup.Type, nullptr);
          } else {
            glTexImage3D(setup.Target, 0, comps, width, height, setup.Depth, 0, setup.Format, setup.Type, nullptr);
          }
      }
    }
    if (const Cardinal code = DrainGLErrors(); code != 0)
      RaiseContextException(ATexture, KCannotCreateTexture, {setup.Detail(ATexture, code)});
    if (setup.Styles.Contains(fmx::TTextureStyle::MipMaps)) glGenerateMipmap(setup.Target);
    rebind.Restore();
    if (const Cardinal code = DrainGLErrors(); code != 0)
      RaiseContextException(ATexture, KCannotCreateTexture,
                            {rtl::Format("%s (Error = %d)", {ATexture->ClassName(), static_cast<Integer>(code)})});
    nameGuard.Owned = false;
    ATexture->SetHandle(handle);
  } catch (const rtl::Exception& e) {
    // Leave the driver's description where a user can send it, then fail as before.
    WriteCrashReport(e.Message());
    throw;
  }
}

void TNorvaleContextOpenGLESClass::DoFinalizeTexture(fmx::TTexture* ATexture) const {
  if (!ATexture) return;
  if (PlatformIsContextAvailable() && ATexture->Handle() != 0) {
    const GLuint handle = static_cast<GLuint>(ATexture->Handle());
    glDeleteTextures(1, &handle);
    CheckGLErrors(ATexture, "DoFinalizeTexture");
  }
  ATexture->SetHandle(0);
}

void TNorvaleContextOpenGLESClass::DoUpdateTexture(fmx::TTexture* ATexture, const void* ABits, Integer APitch) const {
  if (!ATexture || !PlatformIsContextAvailable() || ATexture->Handle() == 0) return;
  const TTextureSetup setup(ATexture);
  const Integer width = ATexture->Width();
  const Integer height = ATexture->Height();
  const GLuint handle = static_cast<GLuint>(ATexture->Handle());
  glActiveTexture(static_cast<GLenum>(GetTextureByTextureIndex(setup.Unit)));
  {
    TTextureRebind rebind(setup.Target, setup.Binding);
    glBindTexture(setup.Target, handle);
    setup.ApplyWraps();
    TNorvaleContext::DoSetTextureFiltering(ATexture, setup.Styles, setup.Target, static_cast<NativeInt>(setup.Comps));
    setup.SetCubeMapLevels(handle);
    if (!setup.Styles.Contains(fmx::TTextureStyle::RenderTarget)) {
      // The texture's own buffer (lent by its bitmap) goes up in place of the caller's bits.
      const void* data = ABits;
      const Int64 rowBytes = static_cast<Int64>(width) * GLTransferBytesPerPixel(setup.Format, setup.Type);
      if (setup.Engine && setup.Engine->Buffer()) {
        data = setup.Engine->Buffer();
        if (setup.Engine->BufferSize() < rowBytes * height)
          RaiseContextException(ATexture, KCannotUploadTexture,
                                {rtl::Format("%s: the buffer holds %d bytes, the upload reads %d",
                                             {ATexture->ClassName(), setup.Engine->BufferSize(), rowBytes * height})});
      } else if (data && APitch > 0 && APitch < rowBytes) {
        RaiseContextException(ATexture, KCannotUploadTexture,
                              {rtl::Format("%s: rows of %d bytes, the upload reads %d per row",
                                           {ATexture->ClassName(), APitch, rowBytes})});
      }
      // The unpack state describes the data handed over: tightly packed rows of the
      // texture's own buffer, or the caller's rows APitch bytes apart.
      const Integer transferBytes = GLTransferBytesPerPixel(setup.Format, setup.Type);
      TPixelStateGuard pixelState(width, height, setup.Depth, transferBytes,
                                  data == ABits ? APitch : width * transferBytes);
      switch (setup.Kind) {
        case TNorvaleTextureKind::Texture2D:
          if (data) glTexSubImage2D(setup.Target, 0, 0, 0, width, height, setup.Format, setup.Type, data);
          break;
        case TNorvaleTextureKind::CubeMap:
          if (data)
            for (GLenum face = 0; face < 6; ++face)
              glTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, 0, 0, width, height, setup.Format, setup.Type,
                              data);
          break;
        case TNorvaleTextureKind::Texture3D:
        case TNorvaleTextureKind::Array2D:
          // New storage; the layers arrive through UpdateBuffer or Update3DSlice.
          glTexImage3D(setup.Target, 0, static_cast<GLint>(setup.Comps), width, height, setup.Depth, 0, setup.Format,
                       setup.Type, nullptr);
          break;
        case TNorvaleTextureKind::ImageTexture3D: break;
      }
      if (const Cardinal code = DrainGLErrors(); code != 0)
        RaiseContextException(ATexture, KCannotUploadTexture, {setup.Detail(ATexture, code)});
    }
    if (setup.Styles.Contains(fmx::TTextureStyle::MipMaps)) glGenerateMipmap(setup.Target);
  }
  if (DrainGLErrors() != 0) RaiseContextException(ATexture, KCannotUploadTexture, {ATexture->ClassName()});
}

void TNorvaleContextOpenGLESClass::DoInitializeShader(fmx::TContextShader* AShader) const {
  if (!PlatformIsContextAvailable()) throw rtl::Exception(KInvalidContext);
  if (!AShader) return;
  fmx::TContextShaderSource source = AShader->GetSourceByArch(PlatformShaderArch());
  if (source.Code.empty()) source = AShader->GetSourceByArch(fmx::TContextShaderArch::GLSL);
  if (source.Code.empty()) return;
  const Cardinal stage = ShaderKindToGL(static_cast<TContextShaderKindEx>(AShader->KindOrdinal()));
  const Integer handle = ::Norvale::BuildShaderBinary(
      ClassInfo()->Name, true, true, static_cast<Integer>(stage), source.Code, TNorvaleContext::DesignTime,
      []() -> bool { return DrainGLErrors() != 0; });
  AShader->SetHandle(static_cast<fmx::TContextShaderHandle>(handle));
}

void TNorvaleContextOpenGLESClass::DoFinalizeShader(fmx::TContextShader* AShader) const {
  if (!AShader) return;
  if (PlatformIsContextAvailable() && AShader->Handle() != 0) {
    // The driver reuses the name: cached programs of this stage go with it.
    TNorvaleContext::RemoveProgramsOfStage(AShader->Handle());
    glDeleteShader(static_cast<GLuint>(AShader->Handle()));
    CheckGLErrors(AShader, "DoFinalizeShader");
  }
  AShader->SetHandle(0);
}

// --- Construction ----------------------------------------------------------------------------

TNorvaleContextOpenGLES::~TNorvaleContextOpenGLES() = default;

void TNorvaleContextOpenGLES::BeforeDestruction() {
  auto& buffer = CopyBuffer();
  if (!buffer.empty()) std::vector<rtl::Byte>().swap(buffer);
  inherited::BeforeDestruction();
}

std::size_t TNorvaleContextOpenGLES::CopyBufferSize() { return CopyBuffer().size(); }

void TNorvaleContextOpenGLES::CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                               fmx::TMultisample AMultisample, bool ADepthStencil) {
  FPointOrigin = GL_LOWER_LEFT;
  inherited::CreateFromWindow(AParent, AWidth, AHeight, AMultisample, ADepthStencil);
}

void TNorvaleContextOpenGLES::CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample,
                                                bool ADepthStencil) {
  FPointOrigin = GL_LOWER_LEFT;
  if (IsContextAvailable()) {
    glEnable(GL_TEXTURE_3D);
    glEnable(GL_TEXTURE_CUBE_MAP);
  }
  inherited::CreateFromTexture(ATexture, AMultisample, ADepthStencil);
}

// --- Clears and states -------------------------------------------------------------------------

void TNorvaleContextOpenGLES::DoClear(fmx::TClearTargets ATarget, fmx::TAlphaColor AColor, Single ADepth,
                                      Cardinal AStencil) {
  if (!Valid()) return;
  GLbitfield mask = 0;
  GLboolean oldDepthMask = GL_TRUE;
  bool depthMaskChanged = false;
  if (DepthStencil() && ATarget.Contains(fmx::TClearTarget::Depth)) {
    glGetBooleanv(GL_DEPTH_WRITEMASK, &oldDepthMask);
    glDepthMask(GL_TRUE);
    depthMaskChanged = true;
    glClearDepthf(ADepth);
    mask |= GL_DEPTH_BUFFER_BIT;
  }
  if (DepthStencil() && ATarget.Contains(fmx::TClearTarget::Stencil)) {
    glClearStencil(static_cast<GLint>(AStencil));
    mask |= GL_STENCIL_BUFFER_BIT;
  }
  if (ATarget.Contains(fmx::TClearTarget::Color)) {
    glClearColor(fmx::AlphaColorR(AColor) / 255.0f, fmx::AlphaColorG(AColor) / 255.0f,
                 fmx::AlphaColorB(AColor) / 255.0f, fmx::AlphaColorA(AColor) / 255.0f);
    mask |= GL_COLOR_BUFFER_BIT;
  }
  glClear(mask);
  if (const Cardinal code = DrainGLErrors(); code != 0)
    RaiseContextException(this, KContextError, {rtl::Format("DoClear (Error = %d)", {static_cast<Integer>(code)})});
  if (depthMaskChanged) {
    glDepthMask(oldDepthMask);
    if (const Cardinal code = DrainGLErrors(); code != 0)
      RaiseContextException(this, KContextError, {rtl::Format("DoClear (Error = %d)", {static_cast<Integer>(code)})});
  }
}

void TNorvaleContextOpenGLES::DoClearEx(TRenderTargets ATarget, fmx::TAlphaColor AColor, Single ADepth,
                                        Cardinal AStencil) {
  if (!Valid()) return;
  GLbitfield mask = 0;
  GLboolean oldDepthMask = GL_TRUE;
  bool depthMaskChanged = false;
  if (DepthStencil() && ATarget.Contains(TRenderTarget::Depth)) {
    glGetBooleanv(GL_DEPTH_WRITEMASK, &oldDepthMask);
    glDepthMask(GL_TRUE);
    depthMaskChanged = true;
    glClearDepthf(ADepth);
    mask |= GL_DEPTH_BUFFER_BIT;
  }
  if (DepthStencil() && ATarget.Contains(TRenderTarget::Stencil)) {
    glClearStencil(static_cast<GLint>(AStencil));
    mask |= GL_STENCIL_BUFFER_BIT;
  }
  if (ATarget.Contains(TRenderTarget::Color_0)) {
    glClearColor(fmx::AlphaColorR(AColor) / 255.0f, fmx::AlphaColorG(AColor) / 255.0f,
                 fmx::AlphaColorB(AColor) / 255.0f, fmx::AlphaColorA(AColor) / 255.0f);
    mask |= GL_COLOR_BUFFER_BIT;
  }
  glClear(mask);
  if (depthMaskChanged) glDepthMask(oldDepthMask);
  if (const Cardinal code = DrainGLErrors(); code != 0)
    RaiseContextException(this, "error in context method \"%s\" (error = %d)",
                          {"DoClearEx", static_cast<Integer>(code)});
}

void TNorvaleContextOpenGLES::DoClearBufferFloat(Integer ABuf, const Single* APtr) {
  glClearBufferfv(GL_COLOR, ABuf, APtr);
}

void TNorvaleContextOpenGLES::DoSetContextState(fmx::TContextState AState) {
  if (FMultipleSetContextState.load() > 0 || !IsContextAvailable()) return;
  using S = fmx::TContextState;
  switch (AState) {
    case S::csZTestOn:
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(GL_LEQUAL);
      break;
    case S::csZTestOff: glDisable(GL_DEPTH_TEST); break;
    case S::csZWriteOn: glDepthMask(GL_TRUE); break;
    case S::csZWriteOff: glDepthMask(GL_FALSE); break;
    case S::csAlphaBlendOn: glEnable(GL_BLEND); break;
    case S::csAlphaBlendOff: glDisable(GL_BLEND); break;
    case S::csStencilOn: glEnable(GL_STENCIL_TEST); break;
    case S::csStencilOff: glDisable(GL_STENCIL_TEST); break;
    case S::csColorWriteOn: glColorMask(1, 1, 1, 1); break;
    case S::csColorWriteOff: glColorMask(0, 0, 0, 0); break;
    case S::csScissorOn: glEnable(GL_SCISSOR_TEST); break;
    case S::csScissorOff: glDisable(GL_SCISSOR_TEST); break;
    case S::csFrontFace:
      glFrontFace(GL_CW);
      glCullFace(GL_BACK);
      glEnable(GL_CULL_FACE);
      break;
    case S::csBackFace:
      glFrontFace(GL_CW);
      glCullFace(GL_FRONT);
      glEnable(GL_CULL_FACE);
      break;
    case S::csAllFace: glDisable(GL_CULL_FACE); break;
    case S::cs2DScene:
    case S::cs3DScene: break;
  }
}

void TNorvaleContextOpenGLES::DoSetContextStates(TFMXContextStates AStates) {
  if (!IsContextAvailable()) return;
  using S = fmx::TContextState;
  auto has = [&](S AState) { return AStates.Contains(AState); };
  if (has(S::csZWriteOff))
    glDepthMask(GL_FALSE);
  else if (has(S::csZWriteOn))
    glDepthMask(GL_TRUE);
  if (has(S::csZTestOff)) {
    glDisable(GL_DEPTH_TEST);
  } else if (has(S::csZTestOn)) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
  }
  if (has(S::csAlphaBlendOff))
    glDisable(GL_BLEND);
  else if (has(S::csAlphaBlendOn))
    glEnable(GL_BLEND);
  if (has(S::csStencilOff))
    glDisable(GL_STENCIL_TEST);
  else if (has(S::csStencilOn))
    glEnable(GL_STENCIL_TEST);
  if (has(S::csColorWriteOff))
    glColorMask(0, 0, 0, 0);
  else if (has(S::csColorWriteOn))
    glColorMask(1, 1, 1, 1);
  if (has(S::csScissorOff))
    glDisable(GL_SCISSOR_TEST);
  else if (has(S::csScissorOn))
    glEnable(GL_SCISSOR_TEST);
  if (has(S::csFrontFace) || has(S::csBackFace)) {
    glFrontFace(GL_CW);
    glCullFace(has(S::csFrontFace) ? GL_BACK : GL_FRONT);
    glEnable(GL_CULL_FACE);
  } else if (has(S::csAllFace)) {
    glDisable(GL_CULL_FACE);
  }
}

void TNorvaleContextOpenGLES::DoSetStencilOp(fmx::TStencilOp AFail, fmx::TStencilOp AZFail, fmx::TStencilOp AZPass) {
  if (!Valid()) return;
  glStencilOp(StencilOpOf(AFail), StencilOpOf(AZFail), StencilOpOf(AZPass));
  CheckGLErrors(this, "DoSetStencilOp");
}

void TNorvaleContextOpenGLES::DoSetStencilFunc(fmx::TStencilFunc AFunc, Cardinal ARef, Cardinal AMask) {
  if (!Valid()) return;
  glStencilFunc(StencilFuncToGL(AFunc), static_cast<GLint>(ARef), AMask);
  CheckGLErrors(this, "DoSetStencilFunc");
}

void TNorvaleContextOpenGLES::DoSetTwoSidedRendering(TStencilOpEx AFrontFaceFail, TStencilOpEx AFrontFaceZFail,
                                                     TStencilOpEx AFrontFaceZPass, TStencilOpEx ABackFaceFail,
                                                     TStencilOpEx ABackFaceZFail, TStencilOpEx ABackFaceZPass,
                                                     Cardinal AFrontStencilMask, Cardinal ABackStencilMask) {
  // The separate-face calls of OpenGL 2.0 do what the old two-side extension did.
  glStencilOpSeparate(GL_BACK, StencilOpToGL(ABackFaceFail), StencilOpToGL(ABackFaceZFail),
                      StencilOpToGL(ABackFaceZPass));
  glStencilMaskSeparate(GL_BACK, ABackStencilMask);
  glStencilOpSeparate(GL_FRONT, StencilOpToGL(AFrontFaceFail), StencilOpToGL(AFrontFaceZFail),
                      StencilOpToGL(AFrontFaceZPass));
  glStencilMaskSeparate(GL_FRONT, AFrontStencilMask);
}

void TNorvaleContextOpenGLES::DoSetPolygonOffsetFill(TPolygonOffsetFill AMode, Single AFactor, Single AUnits) {
  if (AMode == TPolygonOffsetFill::pofOffsetFillOn) {
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(AFactor, AUnits);
  } else {
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
}

void TNorvaleContextOpenGLES::DoSetSmoothMode(const TSmoothSetting& ASetting) {
  FSmoothTargets = ASetting.Targets;
  EnableIf(GL_POINT_SMOOTH, ASetting.Targets.Contains(TSmoothTarget::stPoints));
  EnableIf(GL_LINE_SMOOTH, ASetting.Targets.Contains(TSmoothTarget::stLines));
  EnableIf(GL_POLYGON_SMOOTH, ASetting.Targets.Contains(TSmoothTarget::stPolygons));
}

void TNorvaleContextOpenGLES::DoSetPointSprites(bool AEnabled) {
  if (!AEnabled) {
    glDisable(GL_POINT_SPRITE);
    return;
  }
  glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
  glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, 1);
  glPointParameterf(GL_POINT_SIZE_MIN, FPointSizeMin);
  glPointParameterf(GL_POINT_SIZE_MAX, FPointSizeMax);
  glPointParameterf(GL_POINT_FADE_THRESHOLD_SIZE, FPointThreshold);
  glPointParameteri(GL_POINT_SPRITE_COORD_ORIGIN, FPointOrigin);
  glEnable(GL_POINT_SPRITE);
}

void TNorvaleContextOpenGLES::DoSetPointSpriteTextureMode() {
  glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

Cardinal TNorvaleContextOpenGLES::MemoryBarrierFlagToValue(TMemoryBarrierFlag AFlag) const {
  return MemoryBarrierFlagToGL(AFlag);
}

void TNorvaleContextOpenGLES::SetMemoryBarrierBits(TMemoryBarrierFlags ABits) {
  glMemoryBarrier(MemoryBarrierFlagsToValue(ABits));
}

void TNorvaleContextOpenGLES::SetMemoryBarrierBit(TMemoryBarrierFlag ABit) {
  glMemoryBarrier(MemoryBarrierFlagToValue(ABit));
}

void TNorvaleContextOpenGLES::FetchMemoryBarrierBit() { glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT); }
void TNorvaleContextOpenGLES::SetFlatShading() { glShadeModel(GL_FLAT); }
void TNorvaleContextOpenGLES::SetSmoothShading() { glShadeModel(GL_SMOOTH); }

void TNorvaleContextOpenGLES::DrawScreenRectangle(const fmx::TAlphaColorF& AColor) {
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, 1, 1, 0, 0, 1);
  glColor4f(AColor.R, AColor.G, AColor.B, AColor.A);
  glBegin(GL_QUADS);
  glVertex2f(0, 0);
  glVertex2f(0, 1);
  glVertex2f(1, 1);
  glVertex2f(1, 0);
  glEnd();
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
}

void TNorvaleContextOpenGLES::BeginOrtho(Single ALeft, Single ATop, Single ARight, Single ABottom, Single ANear,
                                         Single AFar) {
  glOrtho(ALeft, ARight, ABottom, ATop, ANear, AFar);
}

void TNorvaleContextOpenGLES::BeginOrtho(const TOrthographicData& AData) {
  glOrtho(AData.Left, AData.Right, AData.Bottom, AData.Top, AData.Near, AData.Far);
}

// --- Viewport --------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::StorePreviousContextSize() { glGetIntegerv(GL_VIEWPORT, FOldViewport.data()); }
void TNorvaleContextOpenGLES::GetContextSize(TNorvaleContextSize& ASize) { glGetIntegerv(GL_VIEWPORT, ASize.data()); }
void TNorvaleContextOpenGLES::SetContextSize(Integer AXOfs, Integer AYOfs, Integer AWidth, Integer AHeight) {
  glViewport(AXOfs, AYOfs, AWidth, AHeight);
}
void TNorvaleContextOpenGLES::SetContextSize(const TNorvaleContextSize& ASize) {
  glViewport(ASize[0], ASize[1], ASize[2], ASize[3]);
}

// --- Blending --------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::SetGlobalBlending(const TBlendSetting& AValue) {
  DisableBlendingBuffers();
  EnableIf(GL_BLEND, AValue.Enabled);
  FBlendingBuffers[0] = AValue;
  if (IsContextAvailable()) {
    glBlendEquationSeparate(BlendEquationToGL(AValue.Func), BlendEquationToGL(AValue.AlphaFunc));
    glBlendFuncSeparate(BlendFactorToGL(AValue.ColorSource), BlendFactorToGL(AValue.ColorDest),
                        BlendFactorToGL(AValue.AlphaSource), BlendFactorToGL(AValue.AlphaDest));
  }
  if (const Cardinal code = DrainGLErrors(); code != 0)
    rtl::Log.d(rtl::Format("(TNorvaleContextOpenGLES.SetGlobalBlending failed: %d, %d: %d > %d, %d > %d (Error = %d)",
                           {static_cast<Integer>(AValue.Func), static_cast<Integer>(AValue.AlphaFunc),
                            static_cast<Integer>(AValue.ColorSource), static_cast<Integer>(AValue.ColorDest),
                            static_cast<Integer>(AValue.AlphaSource), static_cast<Integer>(AValue.AlphaDest),
                            static_cast<Integer>(code)}));
}

void TNorvaleContextOpenGLES::SetBlendingByIndex(Cardinal AIndex, const TBlendSetting& AValue) {
  if (AIndex >= static_cast<Cardinal>(BlendSettingCount)) return;
  if (MaxDrawBufferCount <= 0 || static_cast<Int64>(AIndex) >= MaxDrawBufferCount) {
    FBlendingBuffers[AIndex] = TBlendSetting::Create(false);
    return;
  }
  FBlendingBuffers[AIndex] = AValue;
  if (AValue.Enabled) {
    glEnablei(GL_BLEND, AIndex);
    if (IsContextAvailable()) {
      glBlendEquationSeparatei(AIndex, BlendEquationToGL(AValue.Func), BlendEquationToGL(AValue.AlphaFunc));
      glBlendFuncSeparatei(AIndex, BlendFactorToGL(AValue.ColorSource), BlendFactorToGL(AValue.ColorDest),
                           BlendFactorToGL(AValue.AlphaSource), BlendFactorToGL(AValue.AlphaDest));
    }
  } else {
    glDisablei(GL_BLEND, AIndex);
  }
}

void TNorvaleContextOpenGLES::EnableBlendingBuffers() {
  FBlendingBuffers = TBlendSettings{};
  const TBlendSetting setting = TBlendSetting::Create(true);
  const Integer count = std::min<Integer>(MaxDrawBufferCount, BlendSettingCount);
  for (Integer i = 0; i < count; ++i) FBlendingBuffers[i] = setting;
  glEnable(GL_BLEND);
  glBlendEquationSeparate(BlendEquationToGL(setting.Func), BlendEquationToGL(setting.AlphaFunc));
  glBlendFuncSeparate(BlendFactorToGL(setting.ColorSource), BlendFactorToGL(setting.ColorDest),
                      BlendFactorToGL(setting.AlphaSource), BlendFactorToGL(setting.AlphaDest));
}

void TNorvaleContextOpenGLES::DisableBlendingBuffers() {
  FBlendingBuffers = TBlendSettings{};
  const Integer count = std::min<Integer>(MaxDrawBufferCount, BlendSettingCount - 1);
  for (Integer i = 0; i < count; ++i) SetBlendingByIndex(static_cast<Cardinal>(i), TBlendSetting::Create(false));
  glDisable(GL_BLEND);
}

// --- Drawing ---------------------------------------------------------------------------------

namespace {

// AOffset bytes past ABase: a client address, or an offset into the bound array buffer when
// ABase is nullptr.
const void* AttribAddress(const rtl::Byte* ABase, Integer AOffset) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(ABase) + static_cast<std::uintptr_t>(AOffset));
}

// Points the attributes of ADeclaration at ABase, AStride bytes per vertex. The position
// comes from the first Vertex element only, or from none when it is set up elsewhere.
void SetVertexAttributes(const fmx::TVertexDeclaration& ADeclaration, Integer AStride, const rtl::Byte* ABase,
                         bool APositionSet) {
  bool positionSet = APositionSet;
  for (const fmx::TVertexElement& element : ADeclaration) {
    TVertexAttrib attrib;
    if (!AttribOf(element.Format, attrib)) continue;
    if (element.Format == fmx::TVertexFormat::Vertex) {
      if (positionSet) continue;
      positionSet = true;
    }
    glVertexAttribPointer(attrib.Location, attrib.Size, attrib.Type, attrib.Normalized, AStride,
                          AttribAddress(ABase, element.Offset));
    glEnableVertexAttribArray(attrib.Location);
  }
}

// The vertex and index source of a batch drawn from a mesh buffer: what it decoded and
// bound. Finish takes the bindings back with the error checks; a source left unfinished (a
// step raised) takes them back quietly, so the first error is the one reported.
class TMeshBufferSource {
 public:
  explicit TMeshBufferSource(TMeshBufferObject* ACache) : FCache(ACache) {}
  ~TMeshBufferSource() {
    try {
      Release(false);
    } catch (...) {
    }
  }
  TMeshBufferSource(const TMeshBufferSource&) = delete;
  TMeshBufferSource& operator=(const TMeshBufferSource&) = delete;

  // Positions from the compressed position component, the compressed combined component,
  // the position buffer or the static combined buffer, in that order of preference; the
  // other attributes from the static combined buffer (or the decoded combined data).
  void Prepare(const fmx::TVertexDeclaration& ADeclaration, Integer AVertexSize, Integer AVertexCount) {
    using C = TMeshBufferComponent;
    if (FCache->IsCompressed(C::Vertex)) {
      FDecoded = FCache->Decompress(C::Vertex);
      CheckDecodedSize(AVertexCount, 12);
      glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, FDecoded->Memory());
      glEnableVertexAttribArray(0);
      BindStaticAttributes(ADeclaration, AVertexSize);
    } else if (FCache->IsCompressed(C::All)) {
      FDecoded = FCache->Decompress(C::All);
      CheckDecodedSize(AVertexCount, AVertexSize);
      SetVertexAttributes(ADeclaration, AVertexSize, FDecoded->Memory(), false);
    } else if (FCache->ComponentAvailable(C::Vertex)) {
      TBufferObject* position = FCache->Components(C::Vertex);
      if (!position) throw rtl::Exception("uncompressed vertex position framebuffer not available");
      const NativeInt size = position->Bind();
      FPosition = position;
      if (size <= 0) throw rtl::Exception("failed to draw buffer - buffer object empty");
      glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
      glEnableVertexAttribArray(0);
      BindStaticAttributes(ADeclaration, AVertexSize);
    } else {
      if (!FCache->ComponentAvailable(C::All)) throw rtl::Exception("cache used, but no meshbuffer object found ...");
      FCache->BindStaticVertices();
      FStaticVertices = true;
      SetVertexAttributes(ADeclaration, AVertexSize, nullptr, false);
    }
  }

  // Binds the static index buffer; its size in bytes.
  NativeInt BindIndices() {
    const NativeInt size = FCache->BindStaticIndices();
    FStaticIndices = true;
    return size;
  }
  void UnbindIndices() {
    if (!FStaticIndices) return;
    FStaticIndices = false;
    FCache->UnbindStaticIndices();
  }

  void Finish() { Release(true); }

 private:
  // Decoded data is handed to the driver as client memory: it must cover every vertex.
  void CheckDecodedSize(Integer AVertexCount, Integer AStride) const {
    if (static_cast<Int64>(AVertexCount) * AStride > FDecoded->Size())
      throw rtl::Exception("failed to draw buffer - decompressed vertex data smaller than the vertex count");
  }

  // The non-position attributes from the static combined buffer, when there is one.
  void BindStaticAttributes(const fmx::TVertexDeclaration& ADeclaration, Integer AVertexSize) {
    if (!FCache->IsStaticBufferAvailable()) return;
    FCache->BindStaticVertices();
    FStaticVertices = true;
    SetVertexAttributes(ADeclaration, AVertexSize, nullptr, true);
  }

  // Each step forgets its binding first, so a raising step is not repeated; without checks
  // a raising step does not keep the later ones from running.
  void Release(bool ACheck) {
    auto step = [ACheck](auto AUndo) {
      if (!ACheck) {
        try {
          AUndo();
        } catch (...) {
        }
        return;
      }
      AUndo();
      if (const Cardinal code = DrainGLErrors(); code != 0)
        throw rtl::Exception(rtl::Format("DoDrawPrimitivesBatch: Error = %d", {static_cast<Integer>(code)}));
    };
    if (FStaticIndices) {
      FStaticIndices = false;
      try {
        FCache->UnbindStaticIndices();
      } catch (...) {
        if (ACheck) throw;
      }
    }
    FDecoded.reset();
    if (FStaticVertices) {
      FStaticVertices = false;
      step([this] { FCache->UnbindStaticVertices(); });
    }
    if (FPosition) {
      TBufferObject* position = FPosition;
      FPosition = nullptr;
      step([position] { position->Unbind(); });
    }
  }

  TMeshBufferObject* FCache;
  rtl::TOwned<rtl::TMemoryStream> FDecoded;
  TBufferObject* FPosition = nullptr;  // bound position buffer
  bool FStaticVertices = false;
  bool FStaticIndices = false;
};

}  // namespace

void TNorvaleContextOpenGLES::DrawBatch(Cardinal AMode, bool AHasIndices, const void* AIndices, Integer AVertexCount,
                                        Integer AIndexSize, Integer AIndexCount, Integer ADrawIndexCount) {
  const bool instanced = FInstanceCount >= 1;
  const Int64 n = instanced ? FInstanceCount : 1;
  ++DrawCalls;
  TotalVertexCount += static_cast<Int64>(AVertexCount) * n;
  TotalIndexCount += static_cast<Int64>(AIndexCount) * n;
  DrawInstances += n;
  const Integer drawCount = std::max(ADrawIndexCount, 0);
  // Without indices the vertices are drawn in order, for every index size, rather than
  // handing the driver a null client pointer.
  if (!instanced) {
    if (AIndexSize != 2 && AIndexSize != 4) throw rtl::Exception("DrawElements(2): invalid index size");
    if (!AHasIndices)
      glDrawArrays(AMode, 0, AVertexCount);
    else
      glDrawElements(AMode, drawCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices);
    return;
  }
  if (AIndexSize != 2 && AIndexSize != 4) throw rtl::Exception("DrawElements(1): invalid index size");
  CreateInstanceBuffer();
  FInstanceVAO->Bind();
  struct TInstanceCleanup {
    TNorvaleContextOpenGLES* Context;
    ~TInstanceCleanup() {
      for (GLuint location = 12; location <= 15; ++location) {
        glVertexAttribDivisor(location, 0);
        glDisableVertexAttribArray(location);
      }
      Context->FInstanceVAO->Unbind();
      Context->UnsetInstances();
    }
  } cleanup{this};
  for (GLuint column = 0; column < 4; ++column) {
    const GLuint location = 12 + column;
    glVertexAttribPointer(location, 4, GL_FLOAT, GL_FALSE, 64, reinterpret_cast<const void*>(std::uintptr_t(column * 16)));
    glEnableVertexAttribArray(location);
    glVertexAttribDivisor(location, 1);
  }
  // The element pointer is a client address again once the instance buffer is bound to
  // the array target only.
  if (!AHasIndices)
    glDrawArraysInstanced(AMode, 0, AVertexCount, FInstanceCount);
  else
    glDrawElementsInstanced(AMode, drawCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices,
                            FInstanceCount);
}

void TNorvaleContextOpenGLES::DoDrawPrimitivesBatch(fmx::TPrimitivesKind AKind, const void* AVertices,
                                                    const void* AIndices,
                                                    const fmx::TVertexDeclaration& AVertexDeclaration,
                                                    Integer AVertexSize, Integer AVertexCount, Integer AIndexSize,
                                                    Integer AIndexCount) {
  // A mesh buffer serves one batch only, whatever happens to it: left behind, it would feed
  // the next, unrelated draw.
  struct TCacheReset {
    TMeshBufferObject*& Cache;
    ~TCacheReset() { Cache = nullptr; }
  } cacheReset{FCurrentCache};
  try {
    if (!Valid()) return;
    TMeshBufferObject* const cache = FCurrentCache;
    // Layered materials arrive with their own module; until then a batch has one pass.
    FCurrentLayeredMaterial = nullptr;
    if (!cache && !AVertices) return;
    auto kind = static_cast<TNorvalePrimitivesKind>(AKind);
    Single lineWidth = 1.0f;
    TMeshBufferSource source(cache);
    // Client arrays and the position attribute of decoded data need no buffer bound to the
    // array target.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (cache) {
      kind = cache->Kind();
      lineWidth = cache->LineWidth();
      source.Prepare(AVertexDeclaration, AVertexSize, AVertexCount);
    } else {
      SetVertexAttributes(AVertexDeclaration, AVertexSize, static_cast<const rtl::Byte*>(AVertices), false);
    }
    const Cardinal mode = PrimitivesKindToGL(kind);
    if (mode == GL_LINES || mode == GL_LINE_LOOP || mode == GL_LINE_STRIP) glLineWidth(lineWidth);
    {
      struct TAttribCleanup {
        Cardinal Mode;
        ~TAttribCleanup() {
          if (Mode == GL_LINES) glLineWidth(1.0f);
          for (GLuint location = 0; location < 16; ++location) glDisableVertexAttribArray(location);
        }
      } cleanup{mode};
      if (cache) {
        // The indices always come from the static buffer, from offset 0 of the bound buffer.
        const NativeInt bytes = source.BindIndices();
        if (bytes > 0) {
          const bool validSize = AIndexSize == 2 || AIndexSize == 4;
          const auto count = static_cast<Integer>(validSize ? bytes / AIndexSize : 0);
          DrawBatch(mode, true, nullptr, AVertexCount, AIndexSize, AIndexCount, count);
        }
        source.UnbindIndices();
      } else {
        // Client indices only: an element buffer someone left bound is no index list.
        DrawBatch(mode, AIndices != nullptr, AIndices, AVertexCount, AIndexSize, AIndexCount, AIndexCount);
      }
    }
    if (cache) source.Finish();
  } catch (const rtl::Exception& e) {
    throw rtl::Exception("Exception in TNorvaleContextOpenGLES.DoDrawPrimitivesBatch(): " + e.Message());
  }
}

// --- Uniforms --------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::DoSetShaderVariable(const std::string& AName, std::span<const fmx::TVector3D> AData) {
  fmx::TContextShaderVariable variable;
  if (!FindVariable(AName, variable) || AData.empty()) return;
  UniformCall(this, AName, [&] {
    using K = fmx::TContextShaderVariableKind;
    const fmx::TVector3D& v = AData[0];
    switch (variable.Kind) {
      case K::Float: glUniform1f(variable.Index, v.X); break;
      case K::Float2: glUniform2f(variable.Index, v.X, v.Y); break;
      case K::Float3: glUniform3f(variable.Index, v.X, v.Y, v.Z); break;
      default: {
        const auto count = std::min<std::size_t>(AData.size(), static_cast<std::size_t>(std::max(variable.Size, 1)));
        glUniform4fv(variable.Index, static_cast<GLsizei>(count), &AData[0].X);
      }
    }
  });
}

void TNorvaleContextOpenGLES::DoSetShaderVariable(const std::string& AName, fmx::TTexture* ATexture) {
  fmx::TContextShaderVariable variable;
  if (!FindVariable(AName, variable)) return;
  UniformCall(this, AName, [&] {
    if (!ATexture) return;
    try {
      const Integer unit = variable.TextureUnit;
      // An engine texture binds to the target of its kind, any other one as 2D.
      Cardinal binding = GL_TEXTURE_BINDING_2D, target = GL_TEXTURE_2D;
      auto* engine = dynamic_cast<TNorvaleTexture*>(ATexture);
      if (engine) {
        engine->SetTextureUnit(unit);
        engine->GetBindingAndKind(binding, target);
      }
      const auto handle = static_cast<GLuint>(ATexture->Handle());
      glActiveTexture(static_cast<GLenum>(PlatformClass().GetTextureByTextureIndex(unit)));
      glBindTexture(target, handle);
      glUniform1i(variable.Index, unit);
      // A volume the shader writes to is bound as image unit 0 as well.
      if (engine && engine->Kind() == TNorvaleTextureKind::ImageTexture3D && !engine->ImageAccessable())
        glBindImageTexture(0, handle, engine->CurrentMipMapLevel(), GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8);
    } catch (const rtl::Exception& e) {
      RaiseContextException(this, "Failed to initialize texture: %s", {e.Message()});
    }
  });
}

void TNorvaleContextOpenGLES::DoSetShaderVariableMat4(const std::string& AName, const fmx::TMatrix3D& AMatrix) {
  fmx::TContextShaderVariable variable;
  if (!FindVariable(AName, variable)) return;
  // One matrix is given: a mat4 array takes it in its first element (a count of the
  // array's size would read past the matrix).
  UniformCall(this, AName, [&] { glUniformMatrix4fv(variable.Index, 1, GL_FALSE, &AMatrix.m11); });
}

void TNorvaleContextOpenGLES::DoSetShaderVariableInt(const std::string& AName, std::span<const Integer> AValue) {
  fmx::TContextShaderVariable variable;
  // An empty array has nothing to set (and no first element to read).
  if (AValue.empty() || !FindVariable(AName, variable)) return;
  UniformCall(this, AName, [&] {
    const int kind = static_cast<int>(variable.Kind);
    if (kind == 6)
      glUniform1i(variable.Index, AValue[0]);
    else if (kind == 7)
      glUniform1iv(variable.Index, static_cast<GLsizei>(AValue.size()), AValue.data());
  });
}

// --- Read-back -------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::DoCopyToBitmap(fmx::TBitmap* ABitmap, const fmx::TRect& ARect) {
  if (!Valid()) return;
  // A bitmap's canvas never needs a GPU surface here (bitmaps live in memory, a texture
  // bitmap uploads from them when it changes), so the framework's copy through CopyToBits
  // is the path; it also refreshes a texture bitmap's texture.
  inherited::DoCopyToBitmap(ABitmap, ARect);
}

void TNorvaleContextOpenGLES::DoCopyToBits(void* ABits, Integer APitch, const fmx::TRect& ARect) {
  if (!Valid() || !FDefaultFrameBuf) return;
  try {
    const fmx::TPoint size = FDefaultFrameBuf->Size();
    if (size.X != Width() || size.Y != Height())
      throw rtl::EAbort(rtl::Format(
          "context default framebuffer size is not equal to context size: width=%d<>%d, height=%d<>%d",
          {size.X, Width(), size.Y, Height()}));
    if (ARect.Width() != size.X || ARect.Height() != size.Y)
      throw rtl::EAbort(rtl::Format(
          "context default framebuffer size is not equal to destination render size: width=%d<>%d, height=%d<>%d",
          {size.X, ARect.Width(), size.Y, ARect.Height()}));
    auto& buffer = CopyBuffer();
    const std::size_t bytes = static_cast<std::size_t>(size.X) * static_cast<std::size_t>(size.Y) * 4;
    if (buffer.size() != bytes) std::vector<rtl::Byte>(bytes).swap(buffer);
    FDefaultFrameBuf->Bind(this);
    try {
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glReadPixels(0, 0, size.X, size.Y, GL_BGRA, GL_UNSIGNED_BYTE, buffer.data());
    } catch (...) {
      FDefaultFrameBuf->Unbind(this);
      throw;
    }
    FDefaultFrameBuf->Unbind(this);
    const std::size_t rowBytes = static_cast<std::size_t>(ARect.Width()) * 4;
    for (Integer d = 0; d < size.Y; ++d)
      std::memcpy(static_cast<rtl::Byte*>(ABits) + static_cast<std::ptrdiff_t>(size.Y - d - 1) * APitch,
                  buffer.data() + static_cast<std::size_t>(d) * size.X * 4, rowBytes);
    CheckGLErrors(this, "DoCopyToBits");
  } catch (const rtl::Exception& e) {
    rtl::Log.d(rtl::Format("TNorvaleContextOpenGLES.DoCopyToBits: %s", {e.Message()}));
  }
}

}  // namespace Norvale
