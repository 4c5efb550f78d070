// TNorvaleContextOpenGLES: every graphics operation of the render context done with OpenGL
// (compatibility profile): states, clears, blending per draw buffer, stencil, smoothing,
// point sprites, polygon offset, memory barriers, viewport save and restore, drawing
// from client memory (plain and instanced), texture creation, upload and release, shader
// stages, uniforms, read-back into a bitmap or memory, and the driver queries. It knows
// nothing of windows: Norvale.Context.GLES.Windows supplies the GL context and the class
// the framework instantiates.
#pragma once

#include <span>
#include <string>

#include "Norvale.Context.h"

namespace Norvale {

// The class-level operations of the OpenGL backend.
class TNorvaleContextOpenGLESClass : public TNorvaleContextClass {
 public:
  Integer PlatformDirectStateAccess() const override;
  void PlatformSetTextureFiltering(fmx::TTexture* ATexture, fmx::TTextureStyles AStyles, Cardinal ATextureKind,
                                   NativeInt AInternalFormat) const override;
  // Nothing here: the window-system layer pushes the pixel-store state.
  void PlatformSetPixelState(Integer, Integer, Integer, Integer, Integer) const override {}
  void PlatformUnsetPixelState() const override;
  std::string PlatformGetVendorName() const override;
  std::string PlatformGetRendererName() const override;
  std::string PlatformGetVersion() const override;
  std::string PlatformGetExtensionString() const override;
  bool PlatformHasAnyErrors() const override;
  bool PlatformHasAnyErrors(NativeInt& AError) const override;
  Integer PlatformMaxTextureSize() const override;
  Integer PlatformMaxTexture3DSize() const override;
  Integer PlatformTextureUnitCount() const override;
  Integer PlatformMaxTextureImageUnits() const override;
  Integer PlatformMaxVertexShaderUniformBlocks() const override;
  Integer PlatformMaxFragmentShaderUniformBlocks() const override;
  Integer PlatformMaxUniformBlockSize() const override;
  Integer PlatformMaxDrawBuffers() const override;
  // GL_TEXTURE0 + index for 1 to 31; GL_TEXTURE0 for anything else.
  Integer GetTextureByTextureIndex(Integer ATextureIndex) const override;
  TBlendSetting GetDefaultBlending() const override;

  // Creates the GPU texture: an engine texture (TNorvaleTexture) by its kind, unit,
  // formats, wraps, border colour, depth and levels; a plain framework texture as 2D RGBA8
  // from BGRA bytes. A failure writes the crash report "norvale3d.context.log" to the data
  // folder and raises again.
  void DoInitializeTexture(fmx::TTexture* ATexture) const override;
  void DoFinalizeTexture(fmx::TTexture* ATexture) const override;
  void DoUpdateTexture(fmx::TTexture* ATexture, const void* ABits, Integer APitch) const override;
  void DoInitializeShader(fmx::TContextShader* AShader) const override;
  void DoFinalizeShader(fmx::TContextShader* AShader) const override;

  // The text of the crash report for AMessage (lines ended by CR LF).
  std::string CrashReportText(const std::string& AMessage) const;
  // Where the crash report goes: the user's data folder ($XDG_DATA_HOME, else
  // ~/.local/share; the machine-wide data folders are not writable for a user).
  static std::string CrashReportFileName();
  // Writes the report for AMessage, creating the data folder when it is missing. Never
  // raises: the failure being reported is what the caller raises.
  void WriteCrashReport(const std::string& AMessage) const;
};

class TNorvaleContextOpenGLES : public TNorvaleContext {
  NV_CLASS(TNorvaleContextOpenGLES, TNorvaleContext)
 public:
  ~TNorvaleContextOpenGLES() override;
  void BeforeDestruction() override;

  void CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                        fmx::TMultisample AMultisample, bool ADepthStencil) override;
  void CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample, bool ADepthStencil) override;

  bool Valid() const override { return IsContextAvailable(); }

  void SetGlobalBlending(const TBlendSetting& AValue) override;
  void SetBlendingByIndex(Cardinal AIndex, const TBlendSetting& AValue) override;
  void EnableBlendingBuffers() override;
  void DisableBlendingBuffers() override;

  void StorePreviousContextSize() override;
  void GetContextSize(TNorvaleContextSize& ASize) override;
  void SetContextSize(Integer AXOfs, Integer AYOfs, Integer AWidth, Integer AHeight) override;
  void SetContextSize(const TNorvaleContextSize& ASize) override;

  Cardinal MemoryBarrierFlagToValue(TMemoryBarrierFlag AFlag) const override;
  void SetMemoryBarrierBits(TMemoryBarrierFlags ABits) override;
  void SetMemoryBarrierBit(TMemoryBarrierFlag ABit) override;
  void FetchMemoryBarrierBit() override;
  void SetFlatShading() override;
  void SetSmoothShading() override;
  using TNorvaleContext::DrawScreenRectangle;
  void DrawScreenRectangle(const fmx::TAlphaColorF& AColor) override;
  void BeginOrtho(Single ALeft, Single ATop, Single ARight, Single ABottom, Single ANear, Single AFar) override;
  void BeginOrtho(const TOrthographicData& AData) override;
  void EndOrtho() override {}

  // Bytes held by the process-wide read-back buffer (0 until the first CopyToBits).
  static std::size_t CopyBufferSize();

  // The context remembers what it has bound on the one GL context (program, vertex array
  // object, viewport) so that a draw binds only what changes. Code that binds those itself,
  // outside the context, calls this before the context draws again.
  static void ForgetGLBindings();

 protected:
  void DoClear(fmx::TClearTargets ATarget, fmx::TAlphaColor AColor, Single ADepth, Cardinal AStencil) override;
  void DoSetContextState(fmx::TContextState AState) override;
  void DoSetStencilOp(fmx::TStencilOp AFail, fmx::TStencilOp AZFail, fmx::TStencilOp AZPass) override;
  void DoSetStencilFunc(fmx::TStencilFunc AFunc, Cardinal ARef, Cardinal AMask) override;
  void DoDrawPrimitivesBatch(fmx::TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                             const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                             Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) override;
  void DoSetShaderVariable(const std::string& AName, std::span<const fmx::TVector3D> AData) override;
  void DoSetShaderVariable(const std::string& AName, fmx::TTexture* ATexture) override;
  using TNorvaleContext::DoSetShaderVariable;
  void DoEndScene() override;
  void DoCopyToBitmap(fmx::TBitmap* ABitmap, const fmx::TRect& ARect) override;
  void DoCopyToBits(void* ABits, Integer APitch, const fmx::TRect& ARect) override;

  void DoSetContextStates(TFMXContextStates AStates) override;
  void DoClearEx(TRenderTargets ATarget, fmx::TAlphaColor AColor, Single ADepth, Cardinal AStencil) override;
  void DoClearBufferFloat(Integer ABuf, const Single* APtr) override;
  void DoSetTwoSidedRendering(TStencilOpEx AFrontFaceFail, TStencilOpEx AFrontFaceZFail, TStencilOpEx AFrontFaceZPass,
                              TStencilOpEx ABackFaceFail, TStencilOpEx ABackFaceZFail, TStencilOpEx ABackFaceZPass,
                              Cardinal AFrontStencilMask, Cardinal ABackStencilMask) override;
  void DoSetPolygonOffsetFill(TPolygonOffsetFill AMode, Single AFactor, Single AUnits) override;
  void DoSetSmoothMode(const TSmoothSetting& ASetting) override;
  void DoSetPointSprites(bool AEnabled) override;
  void DoSetPointSpriteTextureMode() override;
  void DoSetShaderVariableMat4(const std::string& AName, const fmx::TMatrix3D& AMatrix) override;
  void DoSetShaderVariableInt(const std::string& AName, std::span<const Integer> AValue) override;

  TNorvaleContextOpenGLES() = default;

 private:
  // One draw of the batch (counters, then the GL call). With AHasIndices the elements are
  // drawn: ADrawIndexCount of them from AIndices (a client address, or an offset into the
  // bound element buffer), so a count of 0 draws nothing; without, the vertices in order.
  // The counters keep AIndexCount.
  void DrawBatch(Cardinal AMode, bool AHasIndices, const void* AIndices, Integer AVertexCount, Integer AIndexSize,
                 Integer AIndexCount, Integer ADrawIndexCount);
};

// The client-attribute stack depth read after the last pixel-state push (the window-system
// layer pushes, the backend's UnsetPixelState pops while it is above 0).
Integer& ClientAttribStackDepth();

// Raises the framework's context error "Fehler im Kontext: Methode='%s'." for AMethod when
// a GL error is pending.
void CheckGLErrors(const rtl::TObject* ASender, const char* AMethod);

// Binds the default vertex array object and disables the attributes client-memory draws
// enabled there: how a scene leaves the GL context behind it.
void ReleaseDefaultVertexArray();

}  // namespace Norvale
