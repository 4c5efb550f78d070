#include "Norvale.Context.GLES.h"

#include <epoxy/gl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Layered.h"
#include "Norvale.Context.State.OpenGL.h"
#include "Norvale.Context.Texturing.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "gl/GLContext.h"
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

// The uniform variable AName of the current program, nullptr when there is no current
// program or it has no variable of that name.
TShaderUniform* FindUniform(const std::string& AName) {
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  return program ? program->FindUniform(AName) : nullptr;
}

// The form of a uniform call, as the driver judges it: the function and its count (or the
// one integer a single int takes, as a sampler's unit is checked by value). The driver's
// verdict on a call never depends on the values otherwise, so a form the current program
// has accepted for a variable is accepted again. 0: a form that is checked every time.
enum class TUniformForm : std::uint64_t { Float1 = 1, Float2, Float3, Vector, Matrix, Int };
constexpr std::uint64_t UniformCallOf(TUniformForm AForm, std::uint32_t AArgument) {
  return (static_cast<std::uint64_t>(AForm) << 32) | AArgument;
}

// Runs AFunc, the GL call of a uniform setter, with the context's current program bound.
// An error raises "Schattierervariable ... nicht gefunden." with the name, and every
// Exception is swallowed at design time. The errors are read after a call form the
// variable has not had accepted yet on the program the call goes to; a form accepted
// before needs no check.
template <class F>
void UniformCall(const rtl::TObject* ASender, const std::string& AName, TShaderUniform& AUniform, std::uint64_t ACall,
                 F AFunc) {
  try {
    TGLBindings::BindWantedProgram();
    const TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
    const bool onItsProgram = program && TGLBindings::WantedProgram() == static_cast<Cardinal>(program->Prog());
    if (ACall != 0 && onItsProgram && AUniform.AcceptedCall == ACall) {
      AFunc();
      return;
    }
    AFunc();
    if (DrainGLErrors() != 0)
      RaiseContextException(ASender, "Schattierervariable \"%s\" nicht gefunden.", {AName});
    if (onItsProgram) AUniform.AcceptedCall = ACall;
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
    // New storage for a texture a frame buffer may hold.
    FrameBufferAttachmentsChanged();
    TActiveTextureScope unit(GetTextureByTextureIndex(setup.Unit));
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
    FrameBufferAttachmentsChanged();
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
  TActiveTextureScope unit(GetTextureByTextureIndex(setup.Unit));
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
          FrameBufferAttachmentsChanged();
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

void TNorvaleContextOpenGLES::DoEndScene() {
  // The draws of the scene leave their vertex array object bound; the default one is bound
  // again behind the scene, as whatever comes after it expects.
  struct TRelease {
    ~TRelease() {
      if (TNorvaleContext::IsContextAvailable()) ReleaseDefaultVertexArray();
    }
  } release;
  inherited::DoEndScene();
}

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
    case S::csAlphaBlendOn: TGLBindings::AllBuffersBlendingEnabled(true); break;
    case S::csAlphaBlendOff: TGLBindings::AllBuffersBlendingEnabled(false); break;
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
    TGLBindings::AllBuffersBlendingEnabled(false);
  else if (has(S::csAlphaBlendOn))
    TGLBindings::AllBuffersBlendingEnabled(true);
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
  // Drawn with the program the context has current (the fixed function after a draw) and
  // the default vertex arrays.
  TGLBindings::BindWantedProgram();
  TGLBindings::ReleaseVertexArray();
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

// The viewport is remembered as it is set, so saving it at every scene and pass asks GL
// nothing (GL is asked once when the remembered one is not known).
void TNorvaleContextOpenGLES::StorePreviousContextSize() { TGLBindings::GetViewport(FOldViewport); }
void TNorvaleContextOpenGLES::GetContextSize(TNorvaleContextSize& ASize) { TGLBindings::GetViewport(ASize); }
void TNorvaleContextOpenGLES::SetContextSize(Integer AXOfs, Integer AYOfs, Integer AWidth, Integer AHeight) {
  TGLBindings::SetViewport({AXOfs, AYOfs, AWidth, AHeight});
}
void TNorvaleContextOpenGLES::SetContextSize(const TNorvaleContextSize& ASize) { TGLBindings::SetViewport(ASize); }

// --- Blending --------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::SetGlobalBlending(const TBlendSetting& AValue) {
  DisableBlendingBuffers();
  TGLBindings::AllBuffersBlendingEnabled(AValue.Enabled);
  FBlendingBuffers[0] = AValue;
  if (IsContextAvailable()) TGLBindings::AllBuffersBlendingEquations(AValue);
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
  // The process's GL context keeps what each draw buffer was last given: an unchanged
  // setting (every frame's brackets set the same ones) is not sent again.
  TGLBindings::SetBufferBlending(AIndex, AValue, IsContextAvailable());
}

void TNorvaleContextOpenGLES::EnableBlendingBuffers() {
  FBlendingBuffers = TBlendSettings{};
  const TBlendSetting setting = TBlendSetting::Create(true);
  const Integer count = std::min<Integer>(MaxDrawBufferCount, BlendSettingCount);
  for (Integer i = 0; i < count; ++i) FBlendingBuffers[i] = setting;
  TGLBindings::AllBuffersBlendingEnabled(true);
  TGLBindings::AllBuffersBlendingEquations(setting);
}

void TNorvaleContextOpenGLES::DisableBlendingBuffers() {
  FBlendingBuffers = TBlendSettings{};
  const Integer count = std::min<Integer>(MaxDrawBufferCount, BlendSettingCount - 1);
  for (Integer i = 0; i < count; ++i) FBlendingBuffers[i] = TBlendSetting::Create(false);
  // One glDisable(GL_BLEND) turns blending off on every draw buffer.
  TGLBindings::AllBuffersBlendingEnabled(false);
}

// --- Drawing ---------------------------------------------------------------------------------

namespace {

// One attribute of a vertex declaration: how the shader reads it and where it starts in a
// vertex.
struct TAttribute {
  TVertexAttrib Format;
  Integer Offset;
};

// The attributes of ADeclaration, in its order, the position from its first Vertex element
// only, or from none when the position comes from elsewhere.
void CollectAttributes(const fmx::TVertexDeclaration& ADeclaration, bool APositionElsewhere,
                       std::vector<TAttribute>& AAttributes) {
  AAttributes.clear();
  bool positionSet = APositionElsewhere;
  for (const fmx::TVertexElement& element : ADeclaration) {
    TVertexAttrib attrib;
    if (!AttribOf(element.Format, attrib)) continue;
    if (element.Format == fmx::TVertexFormat::Vertex) {
      if (positionSet) continue;
      positionSet = true;
    }
    AAttributes.push_back({attrib, element.Offset});
  }
}

// AOffset bytes past ABase: a client address, or an offset into the bound array buffer when
// ABase is nullptr.
const void* AttribAddress(const rtl::Byte* ABase, Integer AOffset) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(ABase) + static_cast<std::uintptr_t>(AOffset));
}

// The instance matrix is read from attributes 12 to 15, one matrix row each, advancing once
// per instance.
constexpr GLuint FirstInstanceAttribute = 12;
constexpr GLuint InstanceAttributeCount = 4;

class TVertexArray;
TVertexArray*& LastBoundArray();

// A vertex array object of the backend, made on first use, or the default one (0). It
// remembers which attributes it has enabled, so a new set of attributes enables and disables
// only those that change. GL takes client memory for attributes only in the default object.
//
// It also remembers whether its instance attributes (12 to 15) are set up, and for which
// instance buffer: consecutive instanced draws then leave them as they are (setting them up
// and tearing them down around every draw makes the driver build its vertex fetch state
// anew each time), and a draw without instances turns them off first.
class TVertexArray {
 public:
  explicit TVertexArray(bool ADefault = false) : FDefault(ADefault) {}
  ~TVertexArray() {
    if (LastBoundArray() == this) LastBoundArray() = nullptr;
    // After the GL context is gone its objects are gone with it.
    if (FName != 0 && gl::HasCurrentContext()) {
      TGLBindings::VertexArrayDeleted(FName);
      glDeleteVertexArrays(1, &FName);
    }
  }
  TVertexArray(const TVertexArray&) = delete;
  TVertexArray& operator=(const TVertexArray&) = delete;

  void Bind() {
    if (FName == 0 && !FDefault) glGenVertexArrays(1, &FName);
    TGLBindings::BindVertexArray(FName);
    LastBoundArray() = this;
  }
  // Whether GL has this object bound, as far as the bindings know.
  bool IsBound() const { return TGLBindings::IsVertexArrayBound(FName); }
  // A new set of attributes for the bound object: Point each, then EndAttributes.
  void BeginAttributes() { FWanted = 0; }
  // Points one attribute at AAddress (into the buffer bound to the array target, or client
  // memory when none is), AStride bytes per vertex.
  void Point(const TVertexAttrib& AAttrib, GLsizei AStride, const void* AAddress) {
    glVertexAttribPointer(AAttrib.Location, AAttrib.Size, AAttrib.Type, AAttrib.Normalized, AStride, AAddress);
    FWanted |= 1u << AAttrib.Location;
  }
  // Enables the attributes pointed since BeginAttributes and disables the others this object
  // had enabled. The default object is shared with whatever else draws on the GL context:
  // there every attribute of the set is enabled again.
  void EndAttributes() {
    for (GLuint location = 0; location < 16; ++location) {
      const std::uint32_t bit = 1u << location;
      if ((FWanted & bit) && (FDefault || !(FEnabled & bit)))
        glEnableVertexAttribArray(location);
      else if (!(FWanted & bit) && (FEnabled & bit))
        glDisableVertexAttribArray(location);
    }
    FEnabled = FWanted;
  }
  // Disables what the object has enabled, the instance attributes too (it must be bound).
  void DisableAttributes() {
    BeginAttributes();
    EndAttributes();
    ClearInstanceAttributes();
  }
  bool HasEnabledAttributes() const { return FEnabled != 0 || FInstanceBuffer != NoInstances; }
  // Someone else may have enabled attributes here: the next set disables every other one,
  // and the instance attributes count as set up for no buffer of ours.
  void ForgetAttributes() {
    FEnabled = 0xFFFFu;
    ForgetInstanceAttributes();
  }
  void ForgetInstanceAttributes() { FInstanceBuffer = UnknownInstances; }

  // Points the instance attributes of the bound object at ABuffer (the context's instance
  // buffer) unless they read it already.
  void SetInstanceAttributes(TBufferObject& ABuffer) {
    if (FInstanceBuffer == ABuffer.Serial()) return;
    PointInstanceAttributes(ABuffer);
    FInstanceBuffer = ABuffer.Serial();
  }
  // Turns the instance attributes of the bound object off, when they may be on.
  void ClearInstanceAttributes() {
    if (FInstanceBuffer == NoInstances) return;
    DisableInstanceAttributes();
    FInstanceBuffer = NoInstances;
  }

  // The calls themselves, for whatever object is bound.
  static void PointInstanceAttributes(TBufferObject& ABuffer) {
    ABuffer.Bind();
    for (GLuint column = 0; column < InstanceAttributeCount; ++column) {
      const GLuint location = FirstInstanceAttribute + column;
      glVertexAttribPointer(location, 4, GL_FLOAT, GL_FALSE, 64, reinterpret_cast<const void*>(std::uintptr_t(column * 16)));
      glEnableVertexAttribArray(location);
      glVertexAttribDivisor(location, 1);
    }
    ABuffer.Unbind();
  }
  static void DisableInstanceAttributes() {
    for (GLuint location = FirstInstanceAttribute; location < FirstInstanceAttribute + InstanceAttributeCount; ++location) {
      glVertexAttribDivisor(location, 0);
      glDisableVertexAttribArray(location);
    }
  }

 private:
  // Buffer serials start at 1.
  static constexpr std::uint64_t NoInstances = 0;
  static constexpr std::uint64_t UnknownInstances = ~std::uint64_t(0);

  bool FDefault = false;
  GLuint FName = 0;
  std::uint32_t FEnabled = 0;  // locations 0 to 11 (the instance matrix at 12 to 15 is FInstanceBuffer's)
  std::uint32_t FWanted = 0;
  // The serial of the instance buffer attributes 12 to 15 read, with divisor 1; NoInstances
  // when they are off, UnknownInstances when they may be on for anything.
  std::uint64_t FInstanceBuffer = NoInstances;
};

// The backend's object bound last, whether or not GL still has it bound.
TVertexArray*& LastBoundArray() {
  static TVertexArray* array = nullptr;
  return array;
}

// The default vertex array object, where vertices from client memory are drawn.
TVertexArray& DefaultVertexArray() {
  static TVertexArray array(true);
  return array;
}

// Where a mesh buffer's vertices came from in its last draw.
enum class TMeshSource : std::uint8_t { None, CompressedPositions, CompressedVertices, PositionBuffer, StaticBuffer };

// The OpenGL drawing state of a mesh buffer: its vertex array object and what the object
// holds, by the serials of the buffers it points at and the layout it reads them with. A
// draw from the same buffers with the same layout binds the object and nothing else.
class TGLMeshDrawState : public TMeshBufferDrawState {
  NV_CLASS(TGLMeshDrawState, TMeshBufferDrawState)
 public:
  TVertexArray Array;
  TMeshSource Source = TMeshSource::None;
  std::uint64_t PositionSerial = 0;
  std::uint64_t VerticesSerial = 0;
  std::uint64_t IndicesSerial = 0;
  Integer Stride = 0;
  fmx::TVertexDeclaration Declaration;

  bool Holds(TMeshSource ASource, std::uint64_t APosition, std::uint64_t AVertices, std::uint64_t AIndices,
             const fmx::TVertexDeclaration& ADeclaration, Integer AStride) const {
    return Source == ASource && PositionSerial == APosition && VerticesSerial == AVertices &&
           IndicesSerial == AIndices && Stride == AStride && Declaration == ADeclaration;
  }
};

// Points the attributes of ADeclaration at client memory ABase in the default vertex array
// object and enables them.
void SetClientVertices(const fmx::TVertexDeclaration& ADeclaration, Integer AStride, const void* ABase) {
  static thread_local std::vector<TAttribute> attributes;
  CollectAttributes(ADeclaration, false, attributes);
  TVertexArray& array = DefaultVertexArray();
  array.Bind();
  // Client addresses are taken as such only with no buffer on the array target.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  array.BeginAttributes();
  for (const TAttribute& a : attributes)
    array.Point(a.Format, AStride, AttribAddress(static_cast<const rtl::Byte*>(ABase), a.Offset));
  array.EndAttributes();
}

// Raises the buffer's own message when someone left it bound, as binding it would.
void CheckNotBound(const TBufferObject* ABuffer) {
  if (ABuffer->Binded()) throw rtl::Exception("failed to bind - buffer object already bound");
}

// The vertex and index source of a batch drawn from a mesh buffer. Prepare finds the
// buffers and raises for a missing or bound one as the static bind calls of the mesh buffer
// would, in the same order, before any GL call; then it binds the mesh buffer's vertex array
// object, setting it up again only when the buffers or the layout changed. Compressed
// components are decoded and drawn from memory for this one batch.
class TMeshBufferSource {
 public:
  explicit TMeshBufferSource(TMeshBufferObject* ACache) : FCache(ACache) {}
  ~TMeshBufferSource() { Release(); }
  TMeshBufferSource(const TMeshBufferSource&) = delete;
  TMeshBufferSource& operator=(const TMeshBufferSource&) = delete;

  // Positions from the compressed position component, the compressed combined component,
  // the position buffer or the static combined buffer, in that order of preference; the
  // other attributes from the static combined buffer (or the decoded combined data); the
  // indices from the static index buffer, whose size in bytes is the result.
  NativeInt Prepare(const fmx::TVertexDeclaration& ADeclaration, Integer AVertexSize, Integer AVertexCount) {
    using C = TMeshBufferComponent;
    TMeshSource source;
    TBufferObject* position = nullptr;
    TBufferObject* vertices = nullptr;
    if (FCache->IsCompressed(C::Vertex)) {
      source = TMeshSource::CompressedPositions;
      FDecoded = FCache->Decompress(C::Vertex);
      CheckDecodedSize(AVertexCount, 12);
      vertices = StaticVertices(false);
    } else if (FCache->IsCompressed(C::All)) {
      source = TMeshSource::CompressedVertices;
      FDecoded = FCache->Decompress(C::All);
      CheckDecodedSize(AVertexCount, AVertexSize);
    } else if (FCache->ComponentAvailable(C::Vertex)) {
      source = TMeshSource::PositionBuffer;
      position = FCache->Components(C::Vertex);
      if (!position) throw rtl::Exception("uncompressed vertex position framebuffer not available");
      CheckNotBound(position);
      if (position->Size() <= 0) throw rtl::Exception("failed to draw buffer - buffer object empty");
      vertices = StaticVertices(false);
    } else {
      source = TMeshSource::StaticBuffer;
      if (!FCache->ComponentAvailable(C::All)) throw rtl::Exception("cache used, but no meshbuffer object found ...");
      vertices = StaticVertices(true);
    }
    if (!FCache->StaticBuffer()) throw rtl::Exception("failed to bind indices - static buffer not assigned");
    TBufferObject* indices = FCache->StaticBuffer()->GetComponent(C::Indices);
    CheckNotBound(indices);
    // The draw is followed by an error check whenever it read from a buffer of the mesh.
    FCheckAfterDraw = position || vertices;

    static thread_local std::vector<TAttribute> attributes;
    const auto stride = static_cast<GLsizei>(AVertexSize);
    if (FDecoded) {
      // Decoded data is client memory, which GL takes in the default vertex array object
      // only; the index buffer is bound there for this batch.
      TVertexArray& array = DefaultVertexArray();
      array.Bind();
      glBindBuffer(GL_ARRAY_BUFFER, 0);
      array.BeginAttributes();
      const auto* decoded = static_cast<const rtl::Byte*>(FDecoded->Memory());
      if (source == TMeshSource::CompressedPositions) {
        array.Point({0, 3, GL_FLOAT, GL_FALSE}, 12, decoded);
      } else {
        CollectAttributes(ADeclaration, false, attributes);
        for (const TAttribute& a : attributes) array.Point(a.Format, stride, AttribAddress(decoded, a.Offset));
      }
      if (vertices) {
        glBindBuffer(GL_ARRAY_BUFFER, vertices->Handle());
        CollectAttributes(ADeclaration, true, attributes);
        for (const TAttribute& a : attributes) array.Point(a.Format, stride, AttribAddress(nullptr, a.Offset));
        glBindBuffer(GL_ARRAY_BUFFER, 0);
      }
      array.EndAttributes();
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices->Handle());
      FDefaultIndices = true;
      return indices->Size();
    }

    TGLMeshDrawState& state = StateOf(FCache);
    state.Array.Bind();
    const std::uint64_t positionSerial = position ? position->Serial() : 0;
    const std::uint64_t verticesSerial = vertices ? vertices->Serial() : 0;
    if (state.Holds(source, positionSerial, verticesSerial, indices->Serial(), ADeclaration, AVertexSize))
      return indices->Size();
    state.Array.BeginAttributes();
    if (position) {
      glBindBuffer(GL_ARRAY_BUFFER, position->Handle());
      state.Array.Point({0, 3, GL_FLOAT, GL_FALSE}, 12, nullptr);
    }
    glBindBuffer(GL_ARRAY_BUFFER, vertices->Handle());
    CollectAttributes(ADeclaration, position != nullptr, attributes);
    for (const TAttribute& a : attributes) state.Array.Point(a.Format, stride, AttribAddress(nullptr, a.Offset));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    state.Array.EndAttributes();
    // The element buffer belongs to the vertex array object.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices->Handle());
    state.Source = source;
    state.PositionSerial = positionSerial;
    state.VerticesSerial = verticesSerial;
    state.IndicesSerial = indices->Serial();
    state.Stride = AVertexSize;
    state.Declaration = ADeclaration;
    return indices->Size();
  }

  // After the draw: errors of a draw from the mesh's buffers raise "DoDrawPrimitivesBatch:
  // Error = %d"; the decoded data goes.
  void Finish() {
    Release();
    if (!FCheckAfterDraw) return;
    if (const Cardinal code = DrainGLErrors(); code != 0)
      throw rtl::Exception(rtl::Format("DoDrawPrimitivesBatch: Error = %d", {static_cast<Integer>(code)}));
  }

 private:
  static TGLMeshDrawState& StateOf(TMeshBufferObject* ACache) {
    TMeshBufferDrawState* state = ACache->DrawState();
    if (!state || state->ClassType() != TGLMeshDrawState::StaticClass()) {
      ACache->SetDrawState(rtl::TOwned<TMeshBufferDrawState>(rtl::Create<TGLMeshDrawState>()));
      state = ACache->DrawState();
    }
    return static_cast<TGLMeshDrawState&>(*state);
  }

  // The static combined buffer for the attributes (made when missing, as binding it would);
  // without a static buffer nullptr, or, when ARequired, the bind call's message.
  TBufferObject* StaticVertices(bool ARequired) {
    TMeshBufferObject* staticBuffer = FCache->StaticBuffer();
    if (!staticBuffer) {
      if (ARequired) throw rtl::Exception("failed to bind vertices - static buffer not assigned");
      return nullptr;
    }
    TBufferObject* buffer = staticBuffer->GetComponent(TMeshBufferComponent::All);
    CheckNotBound(buffer);
    return buffer;
  }

  // Decoded data is handed to the driver as client memory: it must cover every vertex.
  void CheckDecodedSize(Integer AVertexCount, Integer AStride) const {
    if (static_cast<Int64>(AVertexCount) * AStride > FDecoded->Size())
      throw rtl::Exception("failed to draw buffer - decompressed vertex data smaller than the vertex count");
  }

  // The decoded data goes, and the index buffer bound for it in the default vertex array
  // object is unbound again.
  void Release() {
    FDecoded.reset();
    if (!FDefaultIndices) return;
    FDefaultIndices = false;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  }

  TMeshBufferObject* FCache;
  rtl::TOwned<rtl::TMemoryStream> FDecoded;
  bool FCheckAfterDraw = false;
  bool FDefaultIndices = false;  // the index buffer is bound in the default vertex array object
};

}  // namespace

NV_IMPLEMENT_CLASS(TGLMeshDrawState, "Norvale.Context.GLES")

void ReleaseDefaultVertexArray() {
  TGLBindings::ReleaseVertexArray();
  // The attributes client-memory draws enabled are off again, as everything else that draws
  // on the default object expects.
  if (DefaultVertexArray().HasEnabledAttributes()) DefaultVertexArray().DisableAttributes();
}

void TNorvaleContextOpenGLES::ForgetGLBindings() {
  TGLBindings::Forget();
  DefaultVertexArray().ForgetAttributes();
}

namespace {

// The backend's object GL has bound; nullptr when the bindings do not know it to be one of
// the backend's.
TVertexArray* BoundArray() {
  TVertexArray* array = LastBoundArray();
  if (array && array->IsBound()) return array;
  if (DefaultVertexArray().IsBound()) return &DefaultVertexArray();
  return nullptr;
}

// A draw on an object the bindings do not know may change the instance attributes of
// either object the backend may have bound.
void ForgetInstanceAttributes() {
  if (TVertexArray* array = LastBoundArray()) array->ForgetInstanceAttributes();
  DefaultVertexArray().ForgetInstanceAttributes();
}

// The instanced draw call: AInstances copies of the vertices in order, or of ADrawCount
// elements from AIndices.
void DrawInstanced(Cardinal AMode, bool AHasIndices, const void* AIndices, Integer AVertexCount, Integer AIndexSize,
                   Integer ADrawCount, Integer AInstances) {
  if (!AHasIndices)
    glDrawArraysInstanced(AMode, 0, AVertexCount, AInstances);
  else
    glDrawElementsInstanced(AMode, ADrawCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices,
                            AInstances);
}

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
    // Instance attributes an earlier draw left on would feed this one.
    if (TVertexArray* array = BoundArray()) {
      array->ClearInstanceAttributes();
    } else {
      ForgetInstanceAttributes();
      TVertexArray::DisableInstanceAttributes();
    }
    if (!AHasIndices)
      glDrawArrays(AMode, 0, AVertexCount);
    else
      glDrawElements(AMode, drawCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices);
    return;
  }
  if (AIndexSize != 2 && AIndexSize != 4) throw rtl::Exception("DrawElements(1): invalid index size");
  CreateInstanceBuffer();
  // The instances serve this draw only, whatever happens to it.
  struct TInstancesReset {
    TNorvaleContextOpenGLES* Context;
    ~TInstancesReset() { Context->UnsetInstances(); }
  } instancesReset{this};
  if (TVertexArray* array = BoundArray()) {
    // The attributes stay set up for the next instanced draw from this object.
    array->SetInstanceAttributes(*FInstanceVAO);
  } else {
    // Bindings that are not known: set up for this draw alone.
    ForgetInstanceAttributes();
    TVertexArray::PointInstanceAttributes(*FInstanceVAO);
    struct TInstanceCleanup {
      ~TInstanceCleanup() { TVertexArray::DisableInstanceAttributes(); }
    } cleanup;
    DrawInstanced(AMode, AHasIndices, AIndices, AVertexCount, AIndexSize, drawCount, FInstanceCount);
    return;
  }
  DrawInstanced(AMode, AHasIndices, AIndices, AVertexCount, AIndexSize, drawCount, FInstanceCount);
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
  FBatchErrorsChecked = false;
  // A layered material serves one batch only, whatever happens to it.
  rtl::TObject* const layeredObject = FCurrentLayeredMaterial;
  struct TLayeredReset {
    rtl::TObject*& Layered;
    ~TLayeredReset() { Layered = nullptr; }
  } layeredReset{FCurrentLayeredMaterial};
  try {
    if (!Valid()) return;
    TMeshBufferObject* const cache = FCurrentCache;
    if (!cache && !AVertices) return;
    auto kind = static_cast<TNorvalePrimitivesKind>(AKind);
    Single lineWidth = 1.0f;
    TMeshBufferSource source(cache);
    NativeInt indexBytes = 0;
    if (cache) {
      kind = cache->Kind();
      lineWidth = cache->LineWidth();
      indexBytes = source.Prepare(AVertexDeclaration, AVertexSize, AVertexCount);
    } else {
      SetClientVertices(AVertexDeclaration, AVertexSize, AVertices);
    }
    const Cardinal mode = PrimitivesKindToGL(kind);
    if (mode == GL_LINES || mode == GL_LINE_LOOP || mode == GL_LINE_STRIP) glLineWidth(lineWidth);
    {
      struct TLineWidthReset {
        Cardinal Mode;
        ~TLineWidthReset() {
          if (Mode == GL_LINES) glLineWidth(1.0f);
        }
      } reset{mode};
      auto drawOnce = [&] {
        // The program the context has current (a draw after another one without a new
        // program draws with the default, as always).
        TGLBindings::BindWantedProgram();
        if (cache) {
          // The indices always come from the static buffer, from offset 0 of the bound buffer.
          if (indexBytes > 0) {
            const bool validSize = AIndexSize == 2 || AIndexSize == 4;
            const auto count = static_cast<Integer>(validSize ? indexBytes / AIndexSize : 0);
            DrawBatch(mode, true, nullptr, AVertexCount, AIndexSize, AIndexCount, count);
          }
        } else {
          // Client indices only: an element buffer someone left bound is no index list.
          DrawBatch(mode, AIndices != nullptr, AIndices, AVertexCount, AIndexSize, AIndexCount, AIndexCount);
        }
      };
      auto* layered = dynamic_cast<INorvaleLayeredMaterial*>(layeredObject);
      if (!layered) {
        drawOnce();
      } else {
        // The base, then each layer blended over it without the depth test; the blend
        // settings and the blending state come back afterwards, also when a pass raises.
        const bool blending = CurrentState(fmx::TContextState::csAlphaBlendOn);
        struct TBlendRestore {
          TNorvaleContextOpenGLES* Context;
          TBlendSettings Settings;
          bool Blending;
          ~TBlendRestore() {
            if (!Blending) Context->SetContextState(fmx::TContextState::csAlphaBlendOff);
            Context->SetBlendings(Settings);
          }
        } restore{this, Blendings(), blending};
        if (!blending) SetContextState(fmx::TContextState::csAlphaBlendOff);
        SetBlendings(TBlendSettings{});
        const Integer passes = layered->GetMaterialsCount() + 1;
        for (Integer pass = 0; pass < passes; ++pass) {
          if (pass == 0) {
            drawOnce();
            continue;
          }
          if (!blending) SetContextState(fmx::TContextState::csAlphaBlendOn);
          if (pass == 1) {
            SetContextState(fmx::TContextState::csZTestOff);
            TBlendSettings over;
            over.fill(TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne,
                                            TBlendFactor::bfOneMinusSrcColor, TBlendFactor::bfOne,
                                            TBlendFactor::bfOneMinusSrcAlpha));
            SetBlendings(over);
          }
          fmx::TMaterial* material = layered->GetLayerMaterial(this, pass - 1);
          if (!material) continue;
          ApplyMaterial(material);
          struct TMaterialReset {
            TNorvaleContextOpenGLES* Context;
            fmx::TMaterial* Material;
            ~TMaterialReset() { Context->ResetMaterial(Material); }
          } materialReset{this, material};
          drawOnce();
        }
      }
    }
    if (cache) {
      source.Finish();
      FBatchErrorsChecked = true;
    }
  } catch (const rtl::Exception& e) {
    throw rtl::Exception("Exception in TNorvaleContextOpenGLES.DoDrawPrimitivesBatch(): " + e.Message());
  }
}

// --- Uniforms --------------------------------------------------------------------------------

void TNorvaleContextOpenGLES::DoSetShaderVariable(const std::string& AName, std::span<const fmx::TVector3D> AData) {
  if (AData.empty()) return;
  TShaderUniform* uniform = FindUniform(AName);
  if (!uniform) return;
  const fmx::TContextShaderVariable& variable = uniform->Variable;
  using K = fmx::TContextShaderVariableKind;
  const fmx::TVector3D& v = AData[0];
  switch (variable.Kind) {
    case K::Float:
      UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Float1, 1),
                  [&] { glUniform1f(variable.Index, v.X); });
      break;
    case K::Float2:
      UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Float2, 1),
                  [&] { glUniform2f(variable.Index, v.X, v.Y); });
      break;
    case K::Float3:
      UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Float3, 1),
                  [&] { glUniform3f(variable.Index, v.X, v.Y, v.Z); });
      break;
    default: {
      const auto count = std::min<std::size_t>(AData.size(), static_cast<std::size_t>(std::max(variable.Size, 1)));
      UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Vector, static_cast<std::uint32_t>(count)),
                  [&] { glUniform4fv(variable.Index, static_cast<GLsizei>(count), &AData[0].X); });
    }
  }
}

namespace {
// Where the texture units of the stages other than the pixel stage begin.
constexpr Integer OtherStageUnitOffset = 16;
}  // namespace

void TNorvaleContextOpenGLES::DoSetShaderVariable(const std::string& AName, fmx::TTexture* ATexture) {
  TShaderUniform* uniform = FindUniform(AName);
  if (!uniform) return;
  const fmx::TContextShaderVariable& variable = uniform->Variable;
  // Binding a texture can fail by the texture (a name bound before to another target), so
  // this setter's errors are read every time.
  UniformCall(this, AName, *uniform, 0, [&] {
    if (!ATexture) return;
    try {
      // Units are counted from 1 in each stage; the samplers of the other stages sit after
      // the pixel stage's sixteen, so a vertex-stage map and a pixel-stage texture of the
      // same number do not take each other's unit.
      const bool pixelStage = variable.ShaderKind == static_cast<rtl::Byte>(TContextShaderKindEx::PixelShader);
      const Integer unit = pixelStage ? variable.TextureUnit : variable.TextureUnit + OtherStageUnitOffset;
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
  TShaderUniform* uniform = FindUniform(AName);
  if (!uniform) return;
  const GLint location = uniform->Variable.Index;
  // One matrix is given: a mat4 array takes it in its first element (a count of the
  // array's size would read past the matrix).
  UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Matrix, 1),
              [&] { glUniformMatrix4fv(location, 1, GL_FALSE, &AMatrix.m11); });
}

void TNorvaleContextOpenGLES::DoSetShaderVariableInt(const std::string& AName, std::span<const Integer> AValue) {
  // An empty array has nothing to set (and no first element to read).
  if (AValue.empty()) return;
  TShaderUniform* uniform = FindUniform(AName);
  if (!uniform) return;
  const fmx::TContextShaderVariable& variable = uniform->Variable;
  const int kind = static_cast<int>(variable.Kind);
  if (kind == 6)
    UniformCall(this, AName, *uniform, UniformCallOf(TUniformForm::Int, static_cast<std::uint32_t>(AValue[0])),
                [&] { glUniform1i(variable.Index, AValue[0]); });
  else if (kind == 7)
    // An array of units is checked by its values: every time.
    UniformCall(this, AName, *uniform, 0,
                [&] { glUniform1iv(variable.Index, static_cast<GLsizei>(AValue.size()), AValue.data()); });
  else
    UniformCall(this, AName, *uniform, 0, [] {});
}

// --- Read-back -------------------------------------------------------------------------------

namespace {

// Four pixels of four bytes with the first and third byte of each swapped (RGBA to BGRA).
#if defined(__SSE2__)
inline __m128i SwapRedAndBlue(__m128i APixels) {
  const __m128i greenAlpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i lowByte = _mm_set1_epi32(0xFF);
  const __m128i red = _mm_and_si128(_mm_srli_epi32(APixels, 16), lowByte);
  const __m128i blue = _mm_slli_epi32(_mm_and_si128(APixels, lowByte), 16);
  return _mm_or_si128(_mm_and_si128(APixels, greenAlpha), _mm_or_si128(red, blue));
}
#endif

inline std::uint32_t SwapRedAndBlue(std::uint32_t APixel) {
  return (APixel & 0xFF00FF00u) | ((APixel >> 16) & 0xFFu) | ((APixel & 0xFFu) << 16);
}

// The pixels from AFirst on of two rows exchanged, with red and blue swapped when ASwap.
void ExchangePixels(rtl::Byte* ATop, rtl::Byte* ABottom, std::size_t AFirst, std::size_t APixels, bool ASwap) {
  for (std::size_t i = AFirst; i < APixels; ++i) {
    std::uint32_t a = 0, b = 0;
    std::memcpy(&a, ATop + i * 4, 4);
    std::memcpy(&b, ABottom + i * 4, 4);
    if (ASwap) {
      a = SwapRedAndBlue(a);
      b = SwapRedAndBlue(b);
    }
    std::memcpy(ATop + i * 4, &b, 4);
    std::memcpy(ABottom + i * 4, &a, 4);
  }
}

#if defined(__SSE2__)
// The swap as one byte shuffle per 16 bytes: less than half the time of the SSE2 masks and
// shifts on a 1280x640 image.
__attribute__((target("ssse3"))) void ExchangeRowsShuffled(rtl::Byte* ATop, rtl::Byte* ABottom,
                                                           std::size_t APixels) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const std::size_t whole = APixels - APixels % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    auto* top = reinterpret_cast<__m128i*>(ATop + i * 4);
    auto* bottom = reinterpret_cast<__m128i*>(ABottom + i * 4);
    const __m128i a = _mm_loadu_si128(top);
    const __m128i b = _mm_loadu_si128(bottom);
    _mm_storeu_si128(top, _mm_shuffle_epi8(b, order));
    _mm_storeu_si128(bottom, _mm_shuffle_epi8(a, order));
  }
  ExchangePixels(ATop, ABottom, whole, APixels, true);
}

bool HasByteShuffle() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// Exchanges the rows ATop and ABottom of APixels pixels, swapping red and blue when ASwap;
// ATop == ABottom swaps the channels of that row in place. Loads come before stores in every
// block, so one pass over the memory does it.
void ExchangeRows(rtl::Byte* ATop, rtl::Byte* ABottom, std::size_t APixels, bool ASwap) {
#if defined(__SSE2__)
  if (ASwap && HasByteShuffle()) return ExchangeRowsShuffled(ATop, ABottom, APixels);
#endif
  std::size_t i = 0;
#if defined(__SSE2__)
  const std::size_t whole = APixels - APixels % 4;
  for (; i < whole; i += 4) {
    auto* top = reinterpret_cast<__m128i*>(ATop + i * 4);
    auto* bottom = reinterpret_cast<__m128i*>(ABottom + i * 4);
    const __m128i a = _mm_loadu_si128(top);
    const __m128i b = _mm_loadu_si128(bottom);
    _mm_storeu_si128(top, ASwap ? SwapRedAndBlue(b) : b);
    _mm_storeu_si128(bottom, ASwap ? SwapRedAndBlue(a) : a);
  }
#endif
  ExchangePixels(ATop, ABottom, i, APixels, ASwap);
}

// Turns AHeight rows read bottom-up at ABits (APitch bytes apart) into top-down rows in
// place, swapping red and blue on the way when ASwap: row pairs from the outside in.
void FlipRowsInPlace(rtl::Byte* ABits, std::ptrdiff_t APitch, Integer AHeight, std::size_t APixels, bool ASwap) {
  for (Integer top = 0, bottom = AHeight - 1; top <= bottom; ++top, --bottom) {
    if (top == bottom && !ASwap) break;
    ExchangeRows(ABits + top * APitch, ABits + bottom * APitch, APixels, ASwap);
  }
}

}  // namespace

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
    // The rows go straight into the caller's bits (the pack row length gives its pitch) and
    // are flipped there in one pass; a pitch in odd bytes or smaller than a row goes through
    // the read-back buffer first.
    const std::size_t rowBytes = static_cast<std::size_t>(size.X) * 4;
    const bool direct = APitch > 0 && APitch % 4 == 0 && static_cast<std::size_t>(APitch) >= rowBytes;
    rtl::Byte* target = static_cast<rtl::Byte*>(ABits);
    rtl::Byte* read = target;
    if (!direct) {
      auto& buffer = CopyBuffer();
      const std::size_t bytes = rowBytes * static_cast<std::size_t>(size.Y);
      if (buffer.size() != bytes) std::vector<rtl::Byte>(bytes).swap(buffer);
      read = buffer.data();
    }
    FDefaultFrameBuf->Bind(this);
    bool rgba = false;
    try {
      // The bytes as the target holds them: a driver asked for BGRA from an RGBA target
      // swaps every pixel on its own pass over the image; the flip below does it on the way.
      GLint format = 0, type = 0;
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
      rgba = format == GL_RGBA && type == GL_UNSIGNED_BYTE;
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      if (direct) glPixelStorei(GL_PACK_ROW_LENGTH, APitch / 4);
      glReadPixels(0, 0, size.X, size.Y, rgba ? GL_RGBA : GL_BGRA, GL_UNSIGNED_BYTE, read);
      if (direct) glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    } catch (...) {
      if (direct) glPixelStorei(GL_PACK_ROW_LENGTH, 0);
      FDefaultFrameBuf->Unbind(this);
      throw;
    }
    FDefaultFrameBuf->Unbind(this);
    if (direct) {
      FlipRowsInPlace(target, APitch, size.Y, static_cast<std::size_t>(size.X), rgba);
    } else {
      for (Integer d = 0; d < size.Y; ++d) {
        rtl::Byte* row = target + static_cast<std::ptrdiff_t>(size.Y - d - 1) * APitch;
        std::memcpy(row, read + static_cast<std::size_t>(d) * rowBytes, rowBytes);
        if (rgba) ExchangeRows(row, row, static_cast<std::size_t>(size.X), true);
      }
    }
    CheckGLErrors(this, "DoCopyToBits");
  } catch (const rtl::Exception& e) {
    rtl::Log.d(rtl::Format("TNorvaleContextOpenGLES.DoCopyToBits: %s", {e.Message()}));
  }
}

}  // namespace Norvale
