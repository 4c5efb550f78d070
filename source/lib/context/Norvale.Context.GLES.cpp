#include "Norvale.Context.GLES.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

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
  std::string folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    folder = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::string(home) + "/.local/share";
  } else {
    folder = ".";
  }
  return folder + "/norvale3d.context.log";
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

void TNorvaleContextOpenGLESClass::DoInitializeTexture(fmx::TTexture* ATexture) const {
  try {
    if (!PlatformIsContextAvailable()) throw rtl::Exception(KInvalidContext);
    if (!ATexture || ATexture->PixelFormat() == fmx::TPixelFormat::None) return;
    // An unrelated error left pending would be blamed on this texture; report it and go on.
    if (const Cardinal pending = DrainGLErrors(); pending != 0)
      rtl::Log.Warning(rtl::Format("TNorvaleContextOpenGLES: GL error %d pending before texture creation",
                             {static_cast<Integer>(pending)}));
    const GLenum target = GL_TEXTURE_2D;
    const GLint previous = GetInteger(GL_TEXTURE_BINDING_2D);
    glActiveTexture(static_cast<GLenum>(GetTextureByTextureIndex(0)));
    GLuint handle = static_cast<GLuint>(ATexture->Handle());
    if (handle == 0) glGenTextures(1, &handle);
    glBindTexture(target, handle);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_REPEAT);
    fmx::TTextureStyles styles = ATexture->Style();
    if (styles.Contains(fmx::TTextureStyle::RenderTarget)) styles.Exclude(fmx::TTextureStyle::MipMaps);
    TNorvaleContext::DoSetTextureFiltering(ATexture, styles, target, GL_RGBA8);
    TNorvaleContext::SetPixelState(ATexture->Width(), ATexture->Height(), 0, ATexture->BytesPerPixel(), 0);
    glTexImage2D(target, 0, GL_RGBA8, ATexture->Width(), ATexture->Height(), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    TNorvaleContext::UnsetPixelState();
    if (const Cardinal code = DrainGLErrors(); code != 0) {
      glBindTexture(target, static_cast<GLuint>(previous));
      if (ATexture->Handle() == 0) glDeleteTextures(1, &handle);
      RaiseContextException(ATexture, "Textur für '%s' kann nicht erstellt werden.",
                            {rtl::Format("%s (Error = %d) internal-format=%d, format=%d",
                                         {ATexture->ClassName(), static_cast<Integer>(code),
                                          static_cast<Integer>(GL_RGBA8), static_cast<Integer>(GL_BGRA)})});
    }
    if (styles.Contains(fmx::TTextureStyle::MipMaps)) glGenerateMipmap(target);
    glBindTexture(target, static_cast<GLuint>(previous));
    if (const Cardinal code = DrainGLErrors(); code != 0)
      RaiseContextException(ATexture, "Textur für '%s' kann nicht erstellt werden.",
                            {rtl::Format("%s (Error = %d)", {ATexture->ClassName(), static_cast<Integer>(code)})});
    ATexture->SetHandle(handle);
  } catch (const rtl::Exception& e) {
    // Leave the driver's description where a user can send it, then fail as before.
    std::ofstream report(CrashReportFileName(), std::ios::binary | std::ios::trunc);
    if (report) report << CrashReportText(e.Message());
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
  const GLenum target = GL_TEXTURE_2D;
  const GLint previous = GetInteger(GL_TEXTURE_BINDING_2D);
  glActiveTexture(static_cast<GLenum>(GetTextureByTextureIndex(0)));
  glBindTexture(target, static_cast<GLuint>(ATexture->Handle()));
  fmx::TTextureStyles styles = ATexture->Style();
  if (styles.Contains(fmx::TTextureStyle::RenderTarget)) styles.Exclude(fmx::TTextureStyle::MipMaps);
  TNorvaleContext::DoSetTextureFiltering(ATexture, styles, target, GL_RGBA8);
  if (!styles.Contains(fmx::TTextureStyle::RenderTarget) && ABits) {
    TNorvaleContext::SetPixelState(ATexture->Width(), ATexture->Height(), 0, ATexture->BytesPerPixel(), APitch);
    glTexSubImage2D(target, 0, 0, 0, ATexture->Width(), ATexture->Height(), GL_BGRA, GL_UNSIGNED_BYTE, ABits);
    TNorvaleContext::UnsetPixelState();
    if (const Cardinal code = DrainGLErrors(); code != 0) {
      glBindTexture(target, static_cast<GLuint>(previous));
      RaiseContextException(ATexture, "Pixel-Daten können nicht für '%s' zu Textur hochgeladen werden.",
                            {rtl::Format("%s (Error = %d) internal-format=%d, format=%d",
                                         {ATexture->ClassName(), static_cast<Integer>(code),
                                          static_cast<Integer>(GL_RGBA8), static_cast<Integer>(GL_BGRA)})});
    }
  }
  if (styles.Contains(fmx::TTextureStyle::MipMaps)) glGenerateMipmap(target);
  glBindTexture(target, static_cast<GLuint>(previous));
  if (DrainGLErrors() != 0)
    RaiseContextException(ATexture, "Pixel-Daten können nicht für '%s' zu Textur hochgeladen werden.",
                          {ATexture->ClassName()});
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

void TNorvaleContextOpenGLES::DrawBatch(Cardinal AMode, const void* AIndices, Integer AVertexCount, Integer AIndexSize,
                                        Integer AIndexCount) {
  const bool instanced = FInstanceCount >= 1;
  const Int64 n = instanced ? FInstanceCount : 1;
  ++DrawCalls;
  TotalVertexCount += static_cast<Int64>(AVertexCount) * n;
  TotalIndexCount += static_cast<Int64>(AIndexCount) * n;
  DrawInstances += n;
  // Without indices (no pointer, no bound element buffer) the vertices are drawn in order
  // rather than handing the driver a null client pointer.
  GLint elementBuffer = 0;
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
  const bool hasIndices = AIndices != nullptr || elementBuffer != 0;
  if (!instanced) {
    if (AIndexSize != 2 && AIndexSize != 4) throw rtl::Exception("DrawElements(2): invalid index size");
    if (!hasIndices || AIndexCount <= 0)
      glDrawArrays(AMode, 0, AVertexCount);
    else
      glDrawElements(AMode, AIndexCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices);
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
  if (!hasIndices || AIndexCount <= 0)
    glDrawArraysInstanced(AMode, 0, AVertexCount, FInstanceCount);
  else
    glDrawElementsInstanced(AMode, AIndexCount, AIndexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, AIndices,
                            FInstanceCount);
}

void TNorvaleContextOpenGLES::DoDrawPrimitivesBatch(fmx::TPrimitivesKind AKind, const void* AVertices,
                                                    const void* AIndices,
                                                    const fmx::TVertexDeclaration& AVertexDeclaration,
                                                    Integer AVertexSize, Integer AVertexCount, Integer AIndexSize,
                                                    Integer AIndexCount) {
  try {
    const Single lineWidth = 1.0f;
    if (!Valid()) return;
    // Mesh buffers (CurrentCache) and layered materials arrive with their own modules;
    // until then a batch always draws from client memory.
    FCurrentCache = nullptr;
    FCurrentLayeredMaterial = nullptr;
    if (!AVertices) return;
    // Client arrays need no buffer bound to the array target.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    const auto* base = static_cast<const rtl::Byte*>(AVertices);
    bool positionSet = false;
    for (const fmx::TVertexElement& element : AVertexDeclaration) {
      TVertexAttrib attrib;
      if (!AttribOf(element.Format, attrib)) continue;
      if (element.Format == fmx::TVertexFormat::Vertex) {
        if (positionSet) continue;
        positionSet = true;
      }
      glVertexAttribPointer(attrib.Location, attrib.Size, attrib.Type, attrib.Normalized, AVertexSize,
                            base + element.Offset);
      glEnableVertexAttribArray(attrib.Location);
    }
    const Cardinal mode = PrimitivesKindToGL(static_cast<TNorvalePrimitivesKind>(AKind));
    if (mode == GL_LINES || mode == GL_LINE_LOOP || mode == GL_LINE_STRIP) glLineWidth(lineWidth);
    struct TAttribCleanup {
      Cardinal Mode;
      ~TAttribCleanup() {
        if (Mode == GL_LINES) glLineWidth(1.0f);
        for (GLuint location = 0; location < 16; ++location) glDisableVertexAttribArray(location);
      }
    } cleanup{mode};
    DrawBatch(mode, AIndices, AVertexCount, AIndexSize, AIndexCount);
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
      glActiveTexture(static_cast<GLenum>(PlatformClass().GetTextureByTextureIndex(unit)));
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(ATexture->Handle()));
      glUniform1i(variable.Index, unit);
    } catch (const rtl::Exception& e) {
      RaiseContextException(this, "Failed to initialize texture: %s", {e.Message()});
    }
  });
}

void TNorvaleContextOpenGLES::DoSetShaderVariableMat4(const std::string& AName, const fmx::TMatrix3D& AMatrix) {
  fmx::TContextShaderVariable variable;
  if (!FindVariable(AName, variable)) return;
  UniformCall(this, AName, [&] {
    glUniformMatrix4fv(variable.Index, std::max(variable.Size, 1), GL_FALSE, &AMatrix.m11);
  });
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
  // Bitmaps live in memory here: the framework's copy through CopyToBits is the one path.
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
