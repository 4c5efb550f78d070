// TNorvaleContext: the engine's render context, the framework's TContext3D widened with
// off-screen frame buffers and their stack, blending per draw buffer, near and far planes,
// scene and frustum boundaries, lights in shader layout, fog, the render-pass registry and
// stack, instancing, eight clip planes, point sprites, the process-wide program cache,
// uniform setters and draw counters.
//
// The class is backend-neutral: every graphics operation is abstract here and implemented
// by the OpenGL backend (Norvale.Context.GLES); the window-system part and registration
// are Norvale.Context.GLES.Windows. The class-level driver queries go to the framework's
// current default context class, so they answer for the registered backend even when
// called on TNorvaleContext itself.
//
// Everything runs on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.Frustum.h"
#include "Norvale.Context.Rendering.h"
#include "Norvale.Context.Shader.h"
#include "Norvale.Context.Types.h"
#include "fmx/CanvasLock.h"
#include "fmx/Context3D.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Int64;
class TMeshBufferObject;

// What a render pass's material source offers the context: its material, built when
// needed. The engine's material sources implement it; a controller may also hand out a
// material directly.
class IValidMaterialSource {
 public:
  virtual fmx::TMaterial* GetValidMaterial() = 0;

 protected:
  ~IValidMaterialSource() = default;
};

// --- Records handed to the shaders as arrays of structures ---
// C++ keeps no field list at run time, so a record that goes to a uniform array of
// structures describes its fields in a table: the member's name as declared to the
// framework (no "_" prefix), its kind and its byte offset. NV_SHADER_FIELD fills an entry
// from the member itself:
//
//   struct TLight { Integer Kind; fmx::TVector3D Position; Single Range; };
//   const TShaderStructInfo LightInfo{"TLight", sizeof(TLight),
//       {NV_SHADER_FIELD(TLight, Kind), NV_SHADER_FIELD(TLight, Position), NV_SHADER_FIELD(TLight, Range)}};
//
// A static array of records is NV_SHADER_ARRAY_FIELD(TRecord, Member, &ElementInfo); its
// elements are set recursively as "Name[k].Member[i].Field".
enum class TShaderFieldKind : std::uint8_t {
  ShortInt, Byte, SmallInt, Word, Integer, Cardinal,  // integers of up to 32 bits: an int uniform
  Int64, UInt64,                                      // no shader type: not supported
  Boolean, LongBool,                                  // 0 or 1
  Enum8, Enum16, Enum32,                              // enumerations by ordinal
  Single, Double, Extended,                           // (value, 0, 0, 0)
  PointF, Point3D, Vector3D, AlphaColorF,             // (X, Y, 0, 0), (X, Y, Z, 0), (X, Y, Z, W), (R, G, B, A)
  Matrix3D,                                           // one mat4
  StaticArray,                                        // ElementCount elements of ElementType
  Unsupported                                         // anything else (strings, pointers, ...)
};

struct TShaderStructInfo;

struct TShaderStructField {
  const char* Name = "";
  TShaderFieldKind Kind = TShaderFieldKind::Unsupported;
  std::size_t Offset = 0;
  const TShaderStructInfo* ElementType = nullptr;  // StaticArray: the element record (nullptr: not a record)
  Integer ElementCount = 0;                        // StaticArray
};

// The field table of one record type.
struct TShaderStructInfo {
  std::string Name;
  std::size_t Size = 0;  // bytes from one element to the next
  std::vector<TShaderStructField> Fields;
};
using PShaderStructInfo = const TShaderStructInfo*;

// The field kind of a member type.
template <class T>
constexpr TShaderFieldKind ShaderFieldKindOf() {
  using U = std::remove_cv_t<T>;
  using K = TShaderFieldKind;
  if constexpr (std::is_same_v<U, bool>) return K::Boolean;
  else if constexpr (std::is_enum_v<U>) {
    if constexpr (sizeof(U) == 1) return K::Enum8;
    else if constexpr (sizeof(U) == 2) return K::Enum16;
    else if constexpr (sizeof(U) == 4) return K::Enum32;
    else return K::Unsupported;
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 1) return std::is_signed_v<U> ? K::ShortInt : K::Byte;
  else if constexpr (std::is_integral_v<U> && sizeof(U) == 2) return std::is_signed_v<U> ? K::SmallInt : K::Word;
  else if constexpr (std::is_integral_v<U> && sizeof(U) == 4) return std::is_signed_v<U> ? K::Integer : K::Cardinal;
  else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) return std::is_signed_v<U> ? K::Int64 : K::UInt64;
  else if constexpr (std::is_same_v<U, float>) return K::Single;
  else if constexpr (std::is_same_v<U, double>) return K::Double;
  else if constexpr (std::is_same_v<U, long double>) return K::Extended;
  else if constexpr (std::is_same_v<U, fmx::TPointF>) return K::PointF;
  else if constexpr (std::is_same_v<U, fmx::TPoint3D>) return K::Point3D;
  else if constexpr (std::is_same_v<U, fmx::TVector3D>) return K::Vector3D;
  else if constexpr (std::is_same_v<U, fmx::TAlphaColorF>) return K::AlphaColorF;
  else if constexpr (std::is_same_v<U, fmx::TMatrix3D>) return K::Matrix3D;
  else if constexpr (std::is_array_v<U>) return K::StaticArray;
  else return K::Unsupported;
}

// A 32-bit Boolean (four bytes, any non-zero value is true).
enum class LongBool : std::int32_t {};
template <>
constexpr TShaderFieldKind ShaderFieldKindOf<LongBool>() { return TShaderFieldKind::LongBool; }

// The element count of a static array member.
template <class T>
constexpr Integer ShaderArrayCountOf() {
  static_assert(std::is_array_v<T> && std::rank_v<T> == 1, "a shader array field must be a one-dimensional C array");
  return static_cast<Integer>(std::extent_v<T>);
}

#define NV_SHADER_FIELD(Record, Member)                                                             \
  ::Norvale::TShaderStructField {                                                                   \
    #Member, ::Norvale::ShaderFieldKindOf<decltype(Record::Member)>(), offsetof(Record, Member)     \
  }
#define NV_SHADER_ARRAY_FIELD(Record, Member, ElementInfo)                                          \
  ::Norvale::TShaderStructField {                                                                   \
    #Member, ::Norvale::TShaderFieldKind::StaticArray, offsetof(Record, Member), (ElementInfo),     \
        ::Norvale::ShaderArrayCountOf<decltype(Record::Member)>()                                   \
  }

// Primitive kinds passed where a framework kind is expected: the ordinal is what counts.
inline fmx::TPrimitivesKind ToFMXKind(TNorvalePrimitivesKind AKind) {
  return static_cast<fmx::TPrimitivesKind>(AKind);
}

// The class-level operations of an engine context class: the framework's ones plus the
// driver queries, which the backend answers.
class TNorvaleContextClass : public fmx::TContext3DClass {
 public:
  // 1000: ARB direct state access, 2000: EXT direct state access, 1: neither.
  virtual Integer PlatformDirectStateAccess() const = 0;
  virtual void PlatformSetTextureFiltering(fmx::TTexture* ATexture, fmx::TTextureStyles AStyles,
                                           Cardinal ATextureKind, NativeInt AInternalFormat) const = 0;
  virtual void PlatformSetPixelState(Integer AWidth, Integer AHeight, Integer ADepth, Integer ABytesPerPixel,
                                     Integer APitch) const = 0;
  virtual void PlatformUnsetPixelState() const = 0;
  virtual bool PlatformIsContextAvailable() const = 0;
  virtual std::string PlatformGetVendorName() const = 0;
  virtual std::string PlatformGetRendererName() const = 0;
  virtual std::string PlatformGetVersion() const = 0;
  virtual std::string PlatformGetExtensionString() const = 0;
  virtual bool PlatformHasAnyErrors() const = 0;
  virtual bool PlatformHasAnyErrors(NativeInt& AError) const = 0;
  virtual fmx::TContextShaderArch PlatformShaderArch() const = 0;
  virtual Integer PlatformMaxTextureSize() const = 0;
  virtual Integer PlatformMaxTexture3DSize() const = 0;
  virtual Integer PlatformTextureUnitCount() const = 0;
  virtual Integer PlatformMaxTextureImageUnits() const = 0;
  virtual Integer PlatformMaxVertexShaderUniformBlocks() const = 0;
  virtual Integer PlatformMaxFragmentShaderUniformBlocks() const = 0;
  virtual Integer PlatformMaxUniformBlockSize() const = 0;
  virtual Integer PlatformMaxDrawBuffers() const = 0;
  virtual Integer PlatformMaxLightCount() const = 0;
  virtual fmx::TContextStyles PlatformStyle() const = 0;
  virtual bool PlatformTextureCompressionAllowed() const = 0;
  // Creates and destroys the one process-wide GPU context (the window-system layer).
  virtual void CreateSharedContext() const = 0;
  virtual void DestroySharedContext() const = 0;
  // The backend texture-unit value of a texture index.
  virtual Integer GetTextureByTextureIndex(Integer ATextureIndex) const = 0;
  // The backend's default blending (computed once).
  virtual TBlendSetting GetDefaultBlending() const = 0;

  // The engine context's answers to the framework's class queries: the platform class's.
  fmx::TContextStyles Style() const override;
  Integer MaxLightCount() const override;
  Integer MaxTextureSize() const override;
  Integer TextureUnitCount() const override { return 8; }
  fmx::TPixelFormat PixelFormat() const override { return fmx::TPixelFormat::BGRA; }
  fmx::TIndexBufferSupport IndexBufferSupport() const override { return fmx::TIndexBufferSupport::Int32; }
};

class TNorvaleContext : public fmx::TContext3D, public IFrameBufferStack, public IRenderPassContext {
  NV_CLASS(TNorvaleContext, fmx::TContext3D)
 public:
  ~TNorvaleContext() override;
  // Frees the stacks, the pass list and registry, the instance buffer and the lights, then
  // the framework's release of the buffers.
  void BeforeDestruction() override;

  // Constructors (see the framework's two-phase creation).
  void CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                        fmx::TMultisample AMultisample, bool ADepthStencil) override;
  // Raises Exception "TNorvaleContext.CreateFromTexture failed - invalid context" when the
  // context is not Valid.
  void CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample, bool ADepthStencil) override;

  // --- Process-wide state ---
  static inline Single DefaultNearPlane = 0.1f;
  static inline Single DefaultFarPlane = 10000.0f;
  static inline bool DesignTime = false;
  static inline Integer MaxDrawBufferCount = 0;
  static inline Int64 DrawCalls = 0;
  static inline Int64 DrawInstances = 0;
  static inline Int64 TotalVertexCount = 0;
  static inline Int64 TotalIndexCount = 0;
  static void ResetDrawCallDiagnostics();

  // --- Class-level queries (forwarded to PlatformClass) ---
  // The framework's current default context class as an engine class (raises
  // EContext3DException when the default class is no engine class).
  static const TNorvaleContextClass& PlatformClass();
  static Integer DirectStateAccess() { return PlatformClass().PlatformDirectStateAccess(); }
  static void DoSetTextureFiltering(fmx::TTexture* ATexture, fmx::TTextureStyles AStyles, Cardinal ATextureKind,
                                    NativeInt AInternalFormat) {
    PlatformClass().PlatformSetTextureFiltering(ATexture, AStyles, ATextureKind, AInternalFormat);
  }
  static void SetPixelState(Integer AWidth, Integer AHeight, Integer ADepth, Integer ABytesPerPixel, Integer APitch) {
    PlatformClass().PlatformSetPixelState(AWidth, AHeight, ADepth, ABytesPerPixel, APitch);
  }
  static void UnsetPixelState() { PlatformClass().PlatformUnsetPixelState(); }
  static bool IsContextAvailable();
  static std::string GetVendorName() { return PlatformClass().PlatformGetVendorName(); }
  static std::string GetRendererName() { return PlatformClass().PlatformGetRendererName(); }
  static std::string GetVersion() { return PlatformClass().PlatformGetVersion(); }
  static std::string GetExtensionString() { return PlatformClass().PlatformGetExtensionString(); }
  static bool HasAnyErrors() { return PlatformClass().PlatformHasAnyErrors(); }
  static bool HasAnyErrors(NativeInt& AError) { return PlatformClass().PlatformHasAnyErrors(AError); }
  static fmx::TContextShaderArch GetShaderArch() { return PlatformClass().PlatformShaderArch(); }
  static Integer MaxTexture3DSize() { return PlatformClass().PlatformMaxTexture3DSize(); }
  static Integer MaxTextureImageUnits() { return PlatformClass().PlatformMaxTextureImageUnits(); }
  static Integer MaxVertexShaderUniformBlocks() { return PlatformClass().PlatformMaxVertexShaderUniformBlocks(); }
  static Integer MaxFragmentShaderUniformBlocks() { return PlatformClass().PlatformMaxFragmentShaderUniformBlocks(); }
  static Integer MaxUniformBlockSize() { return PlatformClass().PlatformMaxUniformBlockSize(); }
  static Integer MaxDrawBuffers() { return PlatformClass().PlatformMaxDrawBuffers(); }
  static bool TextureCompressionAllowed() { return PlatformClass().PlatformTextureCompressionAllowed(); }
  // The extension list (made on first use through ExtensionsClass, freed at shutdown).
  static TExtensions* Extensions();
  static void FreeExtensions();
  // A texture of one texel of AColor, for samplers whose own texture has no pixels: made on
  // first use in the shared context, freed with the context's objects, and made again after a
  // context reset (the old name is forgotten, not deleted: it may belong to the new context).
  static fmx::TTexture* StandInTexture(fmx::TAlphaColor AColor);
  static void FreeStandInTextures();

  // --- Program cache (process-wide) ---
  static TShaderProgram* GetCurrentProgram() { return CurrentProgram; }
  // nil without a context, without VS or PS or their handles; else the first cached
  // program with those two stage handles, or a new one.
  TShaderProgram* FindOrCreateProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                                      fmx::TContextShader* ATSC, fmx::TContextShader* APS);
  void ActivateProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                       fmx::TContextShader* ATSC, fmx::TContextShader* APS);
  static TShaderProgram* GetProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS);
  // Frees the program; when it is the current one, CurrentProgram becomes nil and the
  // default program current first.
  static void RemoveProgram(TShaderProgram* AShaderProgram);
  static void RemoveProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS);
  // Frees every cached program linked with the stage AStageHandle (any of its five
  // stages), resetting the current program when it is one of them. The backend calls it
  // before it deletes a stage: the driver hands the same name to a later stage, which
  // would otherwise find a program of the old one.
  static void RemoveProgramsOfStage(NativeUInt AStageHandle);
  static void FreePrograms();
  static Integer ProgramCount();
  using fmx::TContext3D::SetShaders;
  void SetShaders(fmx::TContextShader* AVertexShader, fmx::TContextShader* AGeometryShader,
                  fmx::TContextShader* ATessEvalShader, fmx::TContextShader* ATessCtrlShader,
                  fmx::TContextShader* APixelShader);
  // Compiles one stage (AType: the backend's stage value) and returns its handle.
  virtual Integer BuildShaderBinary(Integer AType, const fmx::TContextShaderCode& ACode);
  // "texture3" (any case) gives 3; anything not starting with "texture" gives 0.
  static Integer TextureUnitFromName(const std::string& AName);
  // Logs "<AText> - Program = <hash>, Texture = <hash>, Index = <AIndex>"; a missing
  // program or texture is written as "?". An object's hash code is its address folded
  // to 32 bits.
  virtual void LogTextureBinding(const std::string& AText, const rtl::TObject* AProgram, const rtl::TObject* ATexture,
                                 Integer AIndex);

  // --- Uniforms ---
  using fmx::TContext3D::SetShaderVariable;
  // AAsMat4: one mat4 uniform; else four vec4 rows of the transposed matrix.
  void SetShaderVariable(const std::string& AName, const fmx::TMatrix3D& AMatrix, bool AAsMat4);
  void SetShaderVariableInt(const std::string& AName, std::span<const Integer> AValue) {
    DoSetShaderVariableInt(AName, AValue);
  }
  void SetShaderVariableInt(const std::string& AName, std::initializer_list<Integer> AValue) {
    DoSetShaderVariableInt(AName, std::span<const Integer>(AValue.begin(), AValue.size()));
  }
  // ACount records of type AType from AData to the uniform array of structures AName:
  // every field of element k goes to "AName[k].Field" through the setter of its kind.
  // Nothing without a context, a current program or records. A type that is no record
  // raises Exception "TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure type not
  // found by RTTI!", one without fields "... - structure fields missing", a field without a
  // shader type "structure field \"%s\" - type not supported in shader language!"; a GL
  // error afterwards raises "Schattierervariable \"%s\" nicht gefunden." with AName.
  // Failures are swallowed at design time.
  void SetShaderVariableArrayOfStruct(const std::string& AName, PShaderStructInfo AType, Integer ACount,
                                      const void* AData) {
    const void* data = AData;  // the caller's pointer stays where it is
    DoSetShaderVariableArrayOfStruct(AName, AType, data, ACount);
  }

  // --- Frame buffers ---
  TFrameBufferObject* DefaultFrameBuf() const { return FDefaultFrameBuf; }
  TFrameBufferObject* DefaultMSFrameBuf() const { return FDefaultMSFrameBuf; }
  TFrameBufferObject* TranslucentBuf() const { return FTranslucentBuf; }
  void PushFBO(TFrameBufferObject* AFBO) override;
  TFrameBufferObject* PopFBO() override;
  TFrameBufferObject* GetCurrentlyBoundBuffer() const override;
  Integer FBOStackDepth() const { return static_cast<Integer>(FFBOStack.size()); }
  void BindDefaultBuffer();
  void UnbindDefaultBuffer();
  fmx::TTexture* GetDefaultTexture() const;
  // Colour target 0 of the bound frame buffer; the context's own texture when none is bound.
  virtual fmx::TTexture* GetCurrentTexture() const;
  void AttachTextureToDefaultBuffer(fmx::TTexture* ATexture, TRenderTarget ATarget);
  void AttachTextureToTranslucentBuffer(fmx::TTexture* ATexture, TRenderTarget ATarget);
  void LinkDepthBufferToTranslucentBuffer();

  bool TranslucentRendering() const { return FTranslucentRendering; }
  void SetTranslucentRendering(bool AValue) { FTranslucentRendering = AValue; }
  bool IsTranslucentRendering() const { return FTranslucentRendering; }
  Single TranslucentDistance() const { return FTranslucentDistance; }
  void SetTranslucentDistance(Single AValue) { FTranslucentDistance = AValue; }
  Single NearPlane() const { return FNearPlane; }
  // The planes are part of the cached projection: a change rebuilds it on the next frame.
  void SetNearPlane(Single AValue) {
    if (FNearPlane == AValue) return;
    FNearPlane = AValue;
    FRecalcProjectionMatrix = true;
    FRecalcScreenMatrix = true;
  }
  Single FarPlane() const { return FFarPlane; }
  void SetFarPlane(Single AValue) {
    if (FFarPlane == AValue) return;
    FFarPlane = AValue;
    FRecalcProjectionMatrix = true;
    FRecalcScreenMatrix = true;
  }
  const fmx::TMatrix3D& OriginalCameraMatrix() const { return FOriginalCameraMatrix; }
  void SetOriginalCameraMatrix(const fmx::TMatrix3D& AValue) { FOriginalCameraMatrix = AValue; }
  const TNorvaleFogSettings& Fog() const { return FFog; }
  void SetFog(const TNorvaleFogSettings& AValue) { FFog = AValue; }
  TSmoothTargets SmoothTargets() const { return FSmoothTargets; }
  TMeshBufferObject* CurrentCache() const { return FCurrentCache; }
  void SetCurrentCache(TMeshBufferObject* AValue) { FCurrentCache = AValue; }
  rtl::TObject* CurrentLayeredMaterial() const { return FCurrentLayeredMaterial; }
  void SetCurrentLayeredMaterial(rtl::TObject* AValue) { FCurrentLayeredMaterial = AValue; }
  Integer InstanceCount() const { return FInstanceCount; }
  TBufferObject* InstanceBuffer() const { return FInstanceVAO; }

  // --- Clears and states ---
  void ClearEx(TRenderTargets ATarget, fmx::TAlphaColor AColor, Single ADepth, Cardinal AStencil) {
    DoClearEx(ATarget, AColor, ADepth, AStencil);
  }
  void ClearBufferFloat(Integer ABuf, const Single* APtr) { DoClearBufferFloat(ABuf, APtr); }
  // Records every state of the set (in enumeration order, the single-state hook idle) and
  // applies the whole set at once (DoSetContextStates).
  void SetContextStates(TFMXContextStates AStates);
  // The nesting count of SetContextStates (the single-state hook does nothing above 0).
  Integer MultipleSetContextState() const { return FMultipleSetContextState.load(); }
  void SetTwoSidedRendering(TStencilOpEx AFrontFaceFail, TStencilOpEx AFrontFaceZFail, TStencilOpEx AFrontFaceZPass,
                            TStencilOpEx ABackFaceFail, TStencilOpEx ABackFaceZFail, TStencilOpEx ABackFaceZPass,
                            Cardinal AFrontStencilMask, Cardinal ABackStencilMask) {
    DoSetTwoSidedRendering(AFrontFaceFail, AFrontFaceZFail, AFrontFaceZPass, ABackFaceFail, ABackFaceZFail,
                           ABackFaceZPass, AFrontStencilMask, ABackStencilMask);
  }
  void SetPolygonOffsetFill(TPolygonOffsetFill AMode, Single AFactor, Single AUnits) {
    DoSetPolygonOffsetFill(AMode, AFactor, AUnits);
  }
  void SetSmoothMode(const TSmoothSetting& ASetting) { DoSetSmoothMode(ASetting); }
  void SetPointSprites(bool AEnabled) { DoSetPointSprites(AEnabled); }
  void SetPointSpriteTextureMode() { DoSetPointSpriteTextureMode(); }

  // --- Blending ---
  TBlendSetting GlobalBlending() const { return GetDefaultBlendingOfClass(); }
  virtual void SetGlobalBlending(const TBlendSetting& AValue) = 0;
  TBlendSettings Blendings();
  void SetBlendings(const TBlendSettings& AValue);
  // The stored setting below MaxDrawBufferCount and 32; else TBlendSetting::Create(False).
  TBlendSetting GetBlendingByIndex(Cardinal AIndex) const;
  virtual void SetBlendingByIndex(Cardinal AIndex, const TBlendSetting& AValue) = 0;
  virtual void EnableBlendingBuffers() = 0;
  virtual void DisableBlendingBuffers() = 0;

  // --- Drawing ---
  void DirectDrawPrimitives(fmx::TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                            const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                            Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) {
    DoDirectDrawPrimitives(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount, AIndexSize,
                           AIndexCount);
  }
  void DirectDrawPrimitives(TNorvalePrimitivesKind AKind, const void* AVertices, const void* AIndices,
                            const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                            Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) {
    DirectDrawPrimitives(ToFMXKind(AKind), AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount,
                         AIndexSize, AIndexCount);
  }
  // AInstances 4x4 matrices (64 bytes each) from AData for the next draw.
  void SetInstances(Integer AInstances, const void* AData);
  void UnsetInstances() { FInstanceCount = 0; }
  void CreateInstanceBuffer();
  void FreeInstanceBuffer();
  void ApplyMaterial(fmx::TMaterial* AMaterial);
  void ResetMaterial(fmx::TMaterial* AMaterial);

  // --- Lights ---
  const std::vector<TNorvaleShaderLight>& ShaderLights() const { return FShaderLights; }
  Integer AddLight(const fmx::TLightDescription& ALight);
  Integer AddLight(const TNorvaleShaderLight& ALight);
  // Out-of-range indices raise EArgumentOutOfRangeException.
  void RemoveLight(Integer AIdx);
  void ClearLights();

  // --- Scene bracket and viewport ---
  bool BeginSceneRendering();
  void EndSceneRendering();
  virtual void StorePreviousContextSize() = 0;
  using IRenderPassContext::SetContextSize;
  const TNorvaleContextSize& OldViewport() const { return FOldViewport; }

  // --- Render passes ---
  TRenderPasses* RenderPasses() const { return FPasses.get(); }
  const std::vector<TRenderPass*>& IntermediatePasses() const { return FIntermediatePasses; }
  TRenderPass* CurrentPass() const { return FCurrentPass; }
  void BeginRenderPass(TRenderPass* APass) override;
  void EndRenderPass() override;
  bool RenderPassHasAnyErrors() override { return HasAnyErrors(); }
  void ResetRenderPasses() { FCurrentPass = nullptr; }
  TRenderPass* GetCurrentRenderPass() const { return FCurrentPass; }
  void AddIntermediatePass(TRenderPass* APass);
  // Forgets APass (its controller unregistered it); nothing when it is not listed.
  void RemoveIntermediatePass(TRenderPass* APass) { std::erase(FIntermediatePasses, APass); }
  void ExecuteRenderPass(TRenderPass* APass, PRenderContext ARenderContext);
  virtual bool ExecuteRenderPasses(TRenderPassType AType, PRenderContext ARenderContext);
  virtual bool SupportsRenderPasses() const { return true; }
  bool PreProcessing(PRenderContext ARenderContext) { return ExecuteRenderPasses(TRenderPassType::Pre, ARenderContext); }
  bool PostProcessing(PRenderContext ARenderContext) { return ExecuteRenderPasses(TRenderPassType::Post, ARenderContext); }

  // --- Matrices and scene data ---
  void SetProjectionMatrix(const fmx::TMatrix3D& AMat);
  fmx::TBoundingBox GetSceneBoundary() const { return FBoundary; }
  void SetSceneBoundary(const fmx::TBoundingBox& ABounds) { FBoundary = ABounds; }
  TNorvaleFrustum GetFrustum() const { return FFrustum; }
  void SetFrustum(const TNorvaleFrustum& AFrustum);
  fmx::TBoundingBox GetFrustumBoundary() const { return FFrustumBox; }
  fmx::TPoint3D ScreenToWorld(const fmx::TPointF& AScreenPos, fmx::TProjection AProjection);

  // --- Clip planes (indices clamped into 0..7) ---
  void ActivateClipPlane(Integer AIndex, const TPlaneF& APlane);
  void DeactivateClipPlane(Integer AIndex);
  PClipPlaneF GetClippingPlane(Integer AIndex);
  bool IsClippingPlaneActive(Integer AIndex) const;

  // --- Memory barriers, shading, ortho ---
  virtual Cardinal MemoryBarrierFlagToValue(TMemoryBarrierFlag AFlag) const = 0;
  Cardinal MemoryBarrierFlagsToValue(TMemoryBarrierFlags AFlags) const;
  virtual void SetMemoryBarrierBits(TMemoryBarrierFlags ABits) = 0;
  virtual void SetMemoryBarrierBit(TMemoryBarrierFlag ABit) = 0;
  virtual void FetchMemoryBarrierBit() = 0;
  virtual void SetFlatShading() = 0;
  virtual void SetSmoothShading() = 0;
  virtual void DrawScreenRectangle(const fmx::TAlphaColorF& AColor) = 0;
  void DrawScreenRectangle(fmx::TAlphaColor AColor) { DrawScreenRectangle(fmx::TAlphaColorF::Create(AColor)); }
  virtual void BeginOrtho(Single ALeft, Single ATop, Single ARight, Single ABottom, Single ANear, Single AFar) = 0;
  virtual void BeginOrtho(const TOrthographicData& AData) = 0;
  virtual void EndOrtho() = 0;

  // Saves ABitmap to APrefix + a random 12-character name + ".bmp" (nothing for nil).
  // Returns the file name (empty for nil).
  std::string SaveBitmapDebug(fmx::TBitmap* ABitmap, const std::string& APrefix);

 protected:
  TNorvaleContext() = default;

  // Framework hooks.
  void InitContext() override;
  void DoFreeBuffer() override;
  void DoResize() override;
  bool DoBeginScene() override;
  void DoEndScene() override;
  void DoDrawPrimitives(fmx::TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                        const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize, Integer AVertexCount,
                        Integer AIndexSize, Integer AIndexCount) override;
  void DoSetShaders(fmx::TContextShader* AVertexShader, fmx::TContextShader* APixelShader) override;
  // An engine texture (TNorvaleTexture) holding the bitmap.
  fmx::TTexture* DoBitmapToTexture(const fmx::TBitmap* ABitmap) override;
  using fmx::TContext3D::DoSetShaderVariable;
  void DoSetShaderVariable(const std::string& AName, const fmx::TMatrix3D& AMatrix) override;
  fmx::TMatrix3D GetProjectionMatrix() override;
  fmx::TMatrix3D GetScreenMatrix() override;

  // Engine hooks (the backend implements them).
  virtual void DoDirectDrawPrimitives(fmx::TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                      const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                      Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) {
    DoDrawPrimitives(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount, AIndexSize,
                     AIndexCount);
  }
  virtual void DoSetContextStates(TFMXContextStates AStates) = 0;
  virtual void DoClearEx(TRenderTargets ATarget, fmx::TAlphaColor AColor, Single ADepth, Cardinal AStencil) = 0;
  virtual void DoClearBufferFloat(Integer ABuf, const Single* APtr) = 0;
  virtual void DoSetTwoSidedRendering(TStencilOpEx AFrontFaceFail, TStencilOpEx AFrontFaceZFail,
                                      TStencilOpEx AFrontFaceZPass, TStencilOpEx ABackFaceFail,
                                      TStencilOpEx ABackFaceZFail, TStencilOpEx ABackFaceZPass,
                                      Cardinal AFrontStencilMask, Cardinal ABackStencilMask) = 0;
  virtual void DoSetPolygonOffsetFill(TPolygonOffsetFill AMode, Single AFactor, Single AUnits) = 0;
  virtual void DoSetSmoothMode(const TSmoothSetting& ASetting) = 0;
  virtual void DoSetPointSprites(bool AEnabled) = 0;
  virtual void DoSetPointSpriteTextureMode() = 0;
  virtual void DoSetShaderVariableMat4(const std::string& AName, const fmx::TMatrix3D& AMatrix) = 0;
  virtual void DoSetShaderVariableInt(const std::string& AName, std::span<const Integer> AValue) = 0;
  // AData moves on by the record size per element, so it points past the array afterwards.
  virtual void DoSetShaderVariableArrayOfStruct(const std::string& AName, PShaderStructInfo AType,
                                                const void*& AData, Integer ACount);

  TBlendSetting GetDefaultBlendingOfClass() const;

  TFrameBufferObject* FDefaultFrameBuf = nullptr;    // owned
  TFrameBufferObject* FDefaultMSFrameBuf = nullptr;  // owned
  bool FSupportMS = false;
  TFrameBufferObject* FTranslucentBuf = nullptr;  // owned
  bool FTranslucentRendering = false;
  Single FTranslucentDistance = 0;
  Single FNearPlane = 0;
  Single FFarPlane = 0;
  TBlendSettings FBlendingBuffers{};
  TSmoothTargets FSmoothTargets;
  TNorvaleContextSize FOldViewport{};
  fmx::TMatrix3D FOriginalCameraMatrix = fmx::TMatrix3D::Identity();
  fmx::TBoundingBox FBoundary;
  fmx::TBoundingBox FFrustumBox;
  TNorvaleFrustum FFrustum;
  std::vector<TNorvaleShaderLight> FShaderLights;
  TNorvaleFogSettings FFog;
  std::unique_ptr<TRenderPasses> FPasses;
  TRenderPass* FCurrentPass = nullptr;
  std::vector<TRenderPass*> FIntermediatePasses;  // not owned
  std::vector<TRenderPass*> FRenderPassStack;
  std::vector<TFrameBufferObject*> FFBOStack;
  bool FDefaultBufferFallbackBind = false;
  TMeshBufferObject* FCurrentCache = nullptr;
  TBufferObject* FInstanceVAO = nullptr;  // owned
  Integer FInstanceCount = 0;
  rtl::TObject* FCurrentLayeredMaterial = nullptr;
  std::array<TClipPlaneF, ClipPlaneCount> FClippingPlanes{};
  Integer FPointOrigin = 0;
  Single FPointThreshold = 5.0f;
  Single FPointSizeMin = 1.0f;
  Single FPointSizeMax = 512.0f;
  std::atomic<Integer> FMultipleSetContextState{0};
  // The backend's batch ended with its own error check (a draw from a mesh buffer): the
  // draw's check right after it has nothing left to find.
  bool FBatchErrorsChecked = false;

  static inline TShaderProgram* CurrentProgram = nullptr;

 private:
  void SetPointSpriteDefaults();
  // FindOrCreateProgram once the context and the stages have been checked.
  TShaderProgram* FindOrLinkProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                                    fmx::TContextShader* ATSC, fmx::TContextShader* APS);
  static Integer ClampClipIndex(Integer AIndex) { return AIndex < 0 ? 0 : (AIndex > 7 ? 7 : AIndex); }
};

}  // namespace Norvale
