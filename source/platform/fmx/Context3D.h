// The framework's 3D context layer: TContext3D (matrices, scene bracket, context states,
// lights, drawing entry points and the hooks a backend implements), its class-level
// operations (TContext3DClass: constructors, texture and shader creation, limits), and
// TContextManager, which knows the registered context classes and the default one.
//
// Class-level ("static virtual") operations live in one TContext3DClass object per
// context class; a context class reference is a pointer to that object. A backend derives
// its class object from its parent's and registers it with TContextManager.
//
// Construction is two-phase: the C++ constructor sets nothing up; the class object's
// factory runs the virtual constructor body (CreateFromWindow or CreateFromTexture, which
// subclasses override and chain), then AfterConstruction. Contexts are freed with Free():
// BeforeDestruction releases the buffers through the virtual hook.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/IntRect.h"
#include "fmx/Materials.h"
#include "fmx/MeshData.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "fmx/WindowHandle.h"
#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Cardinal;

// Failures of a 3D context.
class EContext3DException : public rtl::Exception {
  NV_CLASS(EContext3DException, rtl::Exception)
 public:
  using rtl::Exception::Exception;
  EContext3DException() = default;
};

// The 17 context states, in this order.
enum class TContextState : std::uint8_t {
  cs2DScene,
  cs3DScene,
  csZTestOn,
  csZTestOff,
  csZWriteOn,
  csZWriteOff,
  csAlphaBlendOn,
  csAlphaBlendOff,
  csStencilOn,
  csStencilOff,
  csColorWriteOn,
  csColorWriteOff,
  csScissorOn,
  csScissorOff,
  csFrontFace,
  csBackFace,
  csAllFace
};
NV_ENUM_INFO(TContextState, "TContextState", "cs2DScene", "cs3DScene", "csZTestOn", "csZTestOff",
             "csZWriteOn", "csZWriteOff", "csAlphaBlendOn", "csAlphaBlendOff", "csStencilOn",
             "csStencilOff", "csColorWriteOn", "csColorWriteOff", "csScissorOn", "csScissorOff",
             "csFrontFace", "csBackFace", "csAllFace")
inline constexpr int ContextStateCount = 17;
using TContextStates = rtl::TSet<TContextState>;

enum class TClearTarget : std::uint8_t { Color, Depth, Stencil };
using TClearTargets = rtl::TSet<TClearTarget>;

enum class TStencilOp : std::uint8_t { Keep, Zero, Replace, Increase, Decrease, Invert };
NV_ENUM_INFO(TStencilOp, "TStencilOp", "Keep", "Zero", "Replace", "Increase", "Decrease", "Invert")
enum class TStencilFunc : std::uint8_t { Never, Less, Lequal, Greater, Gequal, Equal, NotEqual, Always };
NV_ENUM_INFO(TStencilFunc, "TStencilFunc", "Never", "Less", "Lequal", "Greater", "Gequal", "Equal",
             "NotEqual", "Always")

enum class TMultisample : std::uint8_t { None, TwoSamples, FourSamples };
NV_ENUM_INFO(TMultisample, "TMultisample", "None", "TwoSamples", "FourSamples")

enum class TContextStyle : std::uint8_t { RenderTargetFlipped, Fragile };
using TContextStyles = rtl::TSet<TContextStyle>;

enum class TProjection : std::uint8_t { Camera, Screen };
NV_ENUM_INFO(TProjection, "TProjection", "Camera", "Screen")

enum class TIndexBufferSupport : std::uint8_t { Unknown, Int16, Int32 };

enum class TLightType : std::uint8_t { Directional, Point, Spot };
NV_ENUM_INFO(TLightType, "TLightType", "Directional", "Point", "Spot")

struct TLightDescription {
  bool Enabled = false;
  TAlphaColor Color = claWhite;
  TLightType LightType = TLightType::Directional;
  Single SpotCutOff = 0;
  Single SpotExponent = 0;
  TPoint3D Position;
  TPoint3D Direction;

  static TLightDescription Create(bool AEnabled, TAlphaColor AColor, TLightType ALightType,
                                  Single ASpotCutOff, Single ASpotExponent, const TPoint3D& APosition,
                                  const TPoint3D& ADirection) {
    return {AEnabled, AColor, ALightType, ASpotCutOff, ASpotExponent, APosition, ADirection};
  }
};
using TLightDescriptionList = std::vector<TLightDescription>;

class TContext3D;

// The class-level operations of a context class. The base answers for an abstract
// context: it cannot be created and has no GPU resources.
class TContext3DClass {
 public:
  virtual ~TContext3DClass() = default;
  // The class record of the context class.
  virtual rtl::TClass ClassInfo() const = 0;

  // Creates a context of this class (two-phase). An abstract class raises
  // EContext3DException ("Cannot create a context of the abstract class %s").
  virtual TContext3D* CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                       TMultisample AMultisample, bool ADepthStencil) const;
  virtual TContext3D* CreateFromTexture(TTexture* ATexture, TMultisample AMultisample,
                                        bool ADepthStencil) const;

  // GPU textures and shaders (the texture- and shader-access hooks).
  void InitializeTexture(TTexture* ATexture) const { DoInitializeTexture(ATexture); }
  void FinalizeTexture(TTexture* ATexture) const { DoFinalizeTexture(ATexture); }
  void UpdateTexture(TTexture* ATexture, const void* ABits, Integer APitch) const {
    DoUpdateTexture(ATexture, ABits, APitch);
  }
  void InitializeShader(TContextShader* AShader) const { DoInitializeShader(AShader); }
  void FinalizeShader(TContextShader* AShader) const { DoFinalizeShader(AShader); }

  virtual TPixelFormat PixelFormat() const { return TPixelFormat::None; }
  virtual Integer MaxTextureSize() const { return 0; }
  virtual Integer TextureUnitCount() const { return 0; }
  virtual Integer MaxLightCount() const { return 0; }
  virtual TContextStyles Style() const { return {}; }
  virtual TIndexBufferSupport IndexBufferSupport() const { return TIndexBufferSupport::Int16; }

  virtual void DoInitializeTexture(TTexture* /*ATexture*/) const {}
  virtual void DoFinalizeTexture(TTexture* /*ATexture*/) const {}
  virtual void DoUpdateTexture(TTexture* /*ATexture*/, const void* /*ABits*/, Integer /*APitch*/) const {}
  virtual void DoInitializeShader(TContextShader* /*AShader*/) const {}
  virtual void DoFinalizeShader(TContextShader* /*AShader*/) const {}
};
using TContextClass = const TContext3DClass*;

// Implements the construction of a concrete context class T whose class object derives
// from Base: new T, the virtual constructor body, AfterConstruction (freed on failure).
template <class T, class Base>
class TContextClassOf : public Base {
 public:
  rtl::TClass ClassInfo() const override { return T::StaticClass(); }
  TContext3D* CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                               TMultisample AMultisample, bool ADepthStencil) const override {
    return Construct([&](T* AContext) { AContext->CreateFromWindow(AParent, AWidth, AHeight, AMultisample, ADepthStencil); });
  }
  TContext3D* CreateFromTexture(TTexture* ATexture, TMultisample AMultisample, bool ADepthStencil) const override {
    return Construct([&](T* AContext) { AContext->CreateFromTexture(ATexture, AMultisample, ADepthStencil); });
  }

 private:
  template <class F>
  static TContext3D* Construct(F ABody) {
    T* context = new T();
    try {
      ABody(context);
      context->AfterConstruction();
    } catch (...) {
      context->Free();
      throw;
    }
    return context;
  }
};

class TContext3D : public rtl::TObject {
  NV_CLASS(TContext3D, rtl::TObject)
 public:
  ~TContext3D() override;
  // Releases the buffers (FreeBuffer) while the object is still whole.
  void BeforeDestruction() override;

  // The class object of this context's class.
  virtual const TContext3DClass& ContextClass() const = 0;

  // Virtual constructor bodies; subclasses override and call the inherited one first
  // unless their order says otherwise. Both store the arguments and run InitContext.
  virtual void CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                TMultisample AMultisample, bool ADepthStencil);
  virtual void CreateFromTexture(TTexture* ATexture, TMultisample AMultisample, bool ADepthStencil);

  // Whether the context can draw.
  virtual bool Valid() const = 0;

  TWindowHandle* Parent() const { return FParent; }
  TTexture* Texture() const { return FTexture; }
  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }
  TMultisample Multisample() const { return FMultisample; }
  bool DepthStencil() const { return FDepthStencil; }
  // The window's scale (1 without a window).
  Single Scale() const { return FParent ? FParent->Scale() : 1.0f; }
  // A new size resizes the buffers (Resize).
  void SetSize(Integer AWidth, Integer AHeight);
  void Resize() { DoResize(); }
  void CreateBuffer() { DoCreateBuffer(); }
  void FreeBuffer() { DoFreeBuffer(); }

  TPixelFormat PixelFormat() const { return ContextClass().PixelFormat(); }
  Integer MaxTextureSize() const { return ContextClass().MaxTextureSize(); }
  Integer TextureUnitCount() const { return ContextClass().TextureUnitCount(); }
  Integer MaxLightCount() const { return ContextClass().MaxLightCount(); }
  TContextStyles Style() const { return ContextClass().Style(); }
  TIndexBufferSupport IndexBufferSupport() const { return ContextClass().IndexBufferSupport(); }

  // --- Matrices (row vectors: model * camera * projection) ---
  const TMatrix3D& CurrentMatrix() const { return FCurrentMatrix; }
  void SetMatrix(const TMatrix3D& AMatrix) { FCurrentMatrix = AMatrix; }
  const TMatrix3D& CurrentCameraMatrix() const { return FCurrentCameraMatrix; }
  const TMatrix3D& CurrentCameraInvMatrix() const { return FCurrentCameraInvMatrix; }
  void SetCameraMatrix(const TMatrix3D& AMatrix);
  Single CurrentAngleOfView() const { return FCurrentAngleOfView; }
  // Vertical angle of view in degrees; marks the projection for recalculation.
  void SetCameraAngleOfView(Single AAngle);
  TPointF CenterOffset() const { return FCenterOffset; }
  void SetCenterOffset(const TPointF& AValue);
  // A matrix applied after the projection (rendering a part of the view); identity by default.
  const TMatrix3D& RenderToMatrix() const { return FRenderToMatrix; }
  void SetRenderToMatrix(const TMatrix3D& AMatrix);
  // Recomputed on demand when marked (see FRecalc*).
  TMatrix3D CurrentProjectionMatrix() { return GetProjectionMatrix(); }
  TMatrix3D CurrentScreenMatrix() { return GetScreenMatrix(); }
  // model * camera * projection in a 3D scene; model * screen matrix in a 2D one.
  TMatrix3D CurrentModelViewProjectionMatrix();
  // The ray through screen point (AX, AY) (pixels, Y down): RayPos is the eye (W = 1),
  // RayDir the unit direction (W = 0).
  void Pick(Single AX, Single AY, TProjection AProj, TVector3D& ARayPos, TVector3D& ARayDir);

  // --- Scene bracket ---
  // Takes the global canvas lock. The outermost BeginScene of this context runs
  // DoBeginScene (pushing the context states when another context's scene is open),
  // resets the model matrix and marks the projection and screen matrices; a failed one
  // releases the lock and returns False.
  bool BeginScene();
  // Closes one BeginScene that returned True; the outermost runs DoEndScene. Releases the lock.
  void EndScene();
  Integer BeginSceneCount() const { return FBeginSceneCount; }
  // Scenes open in the process through BeginScene (all contexts).
  static Integer GlobalBeginSceneCount();

  // --- States ---
  void Clear(TClearTargets ATarget, TAlphaColor AColor, Single ADepth, Cardinal AStencil);
  void Clear(TAlphaColor AColor) { Clear({TClearTarget::Color, TClearTarget::Depth, TClearTarget::Stencil}, AColor, 1.0f, 0); }
  // Records the state (its opposite is cleared) and applies it: DoSetContextState.
  void SetContextState(TContextState AState);
  bool CurrentState(TContextState AState) const { return FCurrentStates[static_cast<int>(AState)]; }
  TContextStates CurrentStates() const;
  void PushContextStates();
  // Restores the states of the last push and applies them again; nothing when none is pushed.
  void PopContextStates();
  void SetStencilOp(TStencilOp AFail, TStencilOp AZFail, TStencilOp AZPass) { DoSetStencilOp(AFail, AZFail, AZPass); }
  void SetStencilFunc(TStencilFunc AFunc, Cardinal ARef, Cardinal AMask) { DoSetStencilFunc(AFunc, ARef, AMask); }
  void SetScissorRect(const TRect& ARect) { DoSetScissorRect(ARect); }

  // --- Lights ---
  TLightDescriptionList& Lights() { return FLights; }
  const TLightDescriptionList& Lights() const { return FLights; }

  // --- Shaders ---
  // Creates the GPU shaders that have no handle yet (through this context's class), then
  // DoSetShaders.
  void SetShaders(TContextShader* AVertexShader, TContextShader* APixelShader);
  void SetShaderVariable(const std::string& AName, std::span<const TVector3D> AData) { DoSetShaderVariable(AName, AData); }
  void SetShaderVariable(const std::string& AName, TTexture* ATexture) { DoSetShaderVariable(AName, ATexture); }
  void SetShaderVariable(const std::string& AName, const TMatrix3D& AMatrix) { DoSetShaderVariable(AName, AMatrix); }
  void SetShaderVariable(const std::string& AName, TAlphaColor AColor);

  // --- Drawing ---
  // Applies AMaterial (when given), DoDrawPrimitives, resets it. Nothing without vertices.
  void DrawPrimitives(TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                      const TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                      Integer AVertexCount, Integer AIndexSize, Integer AIndexCount,
                      TMaterial* AMaterial = nullptr);
  void DrawTriangles(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial = nullptr);
  void DrawLines(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial = nullptr);
  void DrawPoints(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial = nullptr);
  // The outline of a box of ASize around ACenter: its twelve edges as lines (8 vertices with
  // position and colour, the colour's alpha times AOpacity; 24 indices).
  void DrawCube(const TPoint3D& ACenter, const TPoint3D& ASize, Single AOpacity, TAlphaColor AColor,
                TMaterial* AMaterial = nullptr);
  // The solid box: 24 vertices (position, normal, texture coordinate, colour), 36 indices.
  void FillCube(const TPoint3D& ACenter, const TPoint3D& ASize, Single AOpacity, TAlphaColor AColor,
                TMaterial* AMaterial = nullptr);
  void DrawLine(const TPoint3D& AStart, const TPoint3D& AEnd, Single AOpacity, TAlphaColor AColor,
                TMaterial* AMaterial = nullptr);

  // The opacity of the draw in progress, for the materials and the backend; 1 unless a
  // caller (TMeshData::Render) sets it around a draw.
  Single CurrentOpacity() const { return FCurrentOpacity; }
  void SetCurrentOpacity(Single AValue) { FCurrentOpacity = AValue; }

  // --- Read-back ---
  // Copies ARect of the rendered image into ABitmap at ARect's position (rows top-down).
  void CopyToBitmap(TBitmap* ABitmap, const TRect& ARect);
  // Copies ARect of the rendered image into ABits (rows APitch bytes apart, top-down, BGRA).
  void CopyToBits(void* ABits, Integer APitch, const TRect& ARect) { DoCopyToBits(ABits, APitch, ARect); }

  // --- Textures ---
  // A new texture holding ABitmap's size and pixels, of the context's texture class; the
  // caller owns it. nullptr for nullptr.
  TTexture* BitmapToTexture(const TBitmap* ABitmap) { return DoBitmapToTexture(ABitmap); }

  // Takes over another context's matrices, angle of view and states.
  void SetStateFromContext(TContext3D* AContext);

 protected:
  TContext3D() = default;

  // Runs in both constructor bodies, after the arguments are stored.
  virtual void InitContext() {}
  // A context made for a window draws into an off-screen target of the window's size (the
  // process's one GL context has no window surface; the frame reaches the window through
  // the form's canvas): the first scene makes that texture and the buffers on it.
  virtual bool DoBeginScene();
  // Pops the context states when another context's scene is still open.
  virtual void DoEndScene();
  virtual void DoClear(TClearTargets /*ATarget*/, TAlphaColor /*AColor*/, Single /*ADepth*/, Cardinal /*AStencil*/) {}
  virtual void DoSetContextState(TContextState /*AState*/) {}
  virtual void DoSetStencilOp(TStencilOp /*AFail*/, TStencilOp /*AZFail*/, TStencilOp /*AZPass*/) {}
  virtual void DoSetStencilFunc(TStencilFunc /*AFunc*/, Cardinal /*ARef*/, Cardinal /*AMask*/) {}
  virtual void DoSetScissorRect(const TRect& /*ARect*/) {}
  // The framework's drawing routine: hands the whole batch to DoDrawPrimitivesBatch.
  virtual void DoDrawPrimitives(TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                const TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                Integer AVertexCount, Integer AIndexSize, Integer AIndexCount);
  virtual void DoDrawPrimitivesBatch(TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                     const TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                     Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) = 0;
  virtual void DoSetShaders(TContextShader* /*AVertexShader*/, TContextShader* /*APixelShader*/) {}
  virtual void DoSetShaderVariable(const std::string& /*AName*/, std::span<const TVector3D> /*AData*/) {}
  virtual void DoSetShaderVariable(const std::string& /*AName*/, TTexture* /*ATexture*/) {}
  // Transposed, as four rows through the vector hook.
  virtual void DoSetShaderVariable(const std::string& AName, const TMatrix3D& AMatrix);
  // Maps the bitmap and copies through CopyToBits (the rectangle clipped to both).
  virtual void DoCopyToBitmap(TBitmap* ABitmap, const TRect& ARect);
  virtual TTexture* DoBitmapToTexture(const TBitmap* ABitmap);
  virtual void DoCopyToBits(void* /*ABits*/, Integer /*APitch*/, const TRect& /*ARect*/) {}
  virtual void DoCreateBuffer() {}
  virtual void DoResize() {}
  virtual void DoFreeBuffer() {}
  virtual TMatrix3D GetProjectionMatrix();
  virtual TMatrix3D GetScreenMatrix();

  // Framework state the engine's context reads and writes.
  TWindowHandle* FParent = nullptr;
  TTexture* FTexture = nullptr;
  Integer FWidth = 0;
  Integer FHeight = 0;
  TMultisample FMultisample = TMultisample::None;
  bool FDepthStencil = false;
  Integer FBeginSceneCount = 0;
  TMatrix3D FCurrentMatrix = TMatrix3D::Identity();
  TMatrix3D FCurrentCameraMatrix = TMatrix3D::Identity();
  TMatrix3D FCurrentCameraInvMatrix = TMatrix3D::Identity();
  TMatrix3D FProjectionMatrix = TMatrix3D::Identity();
  TMatrix3D FInvProjectionMatrix = TMatrix3D::Identity();
  TMatrix3D FScreenMatrix = TMatrix3D::Identity();
  TMatrix3D FInvScreenMatrix = TMatrix3D::Identity();
  TMatrix3D FRenderToMatrix = TMatrix3D::Identity();
  bool FRecalcProjectionMatrix = true;
  bool FRecalcScreenMatrix = true;
  Single FCurrentAngleOfView = 45;
  TPointF FCenterOffset;
  std::array<bool, ContextStateCount> FCurrentStates{};
  std::vector<std::array<bool, ContextStateCount>> FStatesStack;
  TLightDescriptionList FLights;
  Single FCurrentOpacity = 1;

 private:
  void EnsureWindowTarget();
  bool FFromWindow = false;
  rtl::TOwned<TTexture> FWindowTarget;
};

// The registered context classes and the default one.
class TContextManager {
 public:
  // Registers a class object (kept, not owned); with ADefault it becomes the default
  // class. A class registered again only changes the default.
  static void RegisterContext(TContextClass AClass, bool ADefault);
  static void UnregisterContexts();
  // The default class: the one registered as default, else the first registered.
  // Raises EContext3DException "No 3D context class registered" when none is.
  static TContextClass DefaultContextClass();
  static bool HasDefaultContextClass();
  static Integer ContextCount();
  // Contexts of the default class; ownership goes to the caller (free with Free()).
  static TContext3D* CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                      TMultisample AMultisample, bool ADepthStencil);
  static TContext3D* CreateFromTexture(TTexture* ATexture, TMultisample AMultisample, bool ADepthStencil);
};

}  // namespace fmx
