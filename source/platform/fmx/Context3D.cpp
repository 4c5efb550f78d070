/*
 * Runs the shared part of every 3D context: scene bracketing under the global canvas lock, lazily
 * rebuilt projection and screen matrices, context-state bookkeeping, and drawing helpers that
 * build vertex and index buffers and pass them to the Do* virtuals a concrete context implements.
 * A process-wide count of contexts inside a scene decides when a context must save and restore its
 * states around a nested scene. The context manager keeps the registered context classes and
 * answers the default one without locking. The canvas lock at the end is the recursive mutex that
 * BeginScene and EndScene hold.
 */
#include "fmx/Context3D.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

#include "fmx/CanvasLock.h"
#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(EContext3DException, "FMX.Types3D")
NV_IMPLEMENT_CLASS(TContext3D, "FMX.Types3D")

namespace {

// Number of contexts currently between an outermost BeginScene and its EndScene, across the whole
// process; a value above 1 means this scene nests inside another context's scene.
std::atomic<Integer> GGlobalBeginSceneCount{0};

int Ord(TContextState AState) { return static_cast<int>(AState); }

}  // namespace

// --- TContext3DClass ---------------------------------------------------------------------

TContext3D* TContext3DClass::CreateFromWindow(TWindowHandle*, Integer, Integer, TMultisample, bool) const {
  // The abstract class cannot build a context; a concrete context class answers these factories,
  // and the message names the class the call reached.
  throw EContext3DException(rtl::Format("Cannot create a context of the abstract class %s", {ClassInfo()->Name}));
}

TContext3D* TContext3DClass::CreateFromTexture(TTexture*, TMultisample, bool) const {
  throw EContext3DException(rtl::Format("Cannot create a context of the abstract class %s", {ClassInfo()->Name}));
}

// --- TContext3D --------------------------------------------------------------------------

TContext3D::~TContext3D() = default;

// Releases the context's buffer before the inherited teardown runs.
void TContext3D::BeforeDestruction() {
  FreeBuffer();
  inherited::BeforeDestruction();
}

// Negative sizes clamp to 0, and all fields are set before InitContext runs. FFromWindow makes
// EnsureWindowTarget build an offscreen render target at the first scene instead of here.
void TContext3D::CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                  TMultisample AMultisample, bool ADepthStencil) {
  FParent = AParent;
  FWidth = std::max(AWidth, 0);
  FHeight = std::max(AHeight, 0);
  FMultisample = AMultisample;
  FDepthStencil = ADepthStencil;
  FFromWindow = true;
  InitContext();
}

// The size comes from the texture. FFromWindow stays false, so this context renders into the given
// texture and never builds a window target.
void TContext3D::CreateFromTexture(TTexture* ATexture, TMultisample AMultisample, bool ADepthStencil) {
  if (!ATexture) throw rtl::EArgumentNilException("TContext3D.CreateFromTexture: texture is nil");
  FTexture = ATexture;
  FWidth = ATexture->Width();
  FHeight = ATexture->Height();
  FMultisample = AMultisample;
  FDepthStencil = ADepthStencil;
  InitContext();
}

// An unchanged size returns before Resize is called. Both matrices go stale because they depend on
// width and height.
void TContext3D::SetSize(Integer AWidth, Integer AHeight) {
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (AWidth == FWidth && AHeight == FHeight) return;
  FWidth = AWidth;
  FHeight = AHeight;
  FRecalcProjectionMatrix = true;
  FRecalcScreenMatrix = true;
  if (FWindowTarget) {
    // The next scene makes the target again at the new size.
    FreeBuffer();
    // FTexture only aliases the owned target, so it is cleared before the owner is reset;
    // EnsureWindowTarget then sees no texture and rebuilds at the new size.
    FTexture = nullptr;
    FWindowTarget.reset();
  }
  Resize();
}

// The base scene start only makes sure a window target exists and never refuses the scene.
bool TContext3D::DoBeginScene() {
  EnsureWindowTarget();
  return true;
}

void TContext3D::EnsureWindowTarget() {
  // Does nothing for texture contexts, when a target already exists, or while a side is 0; a 0x300
  // window gets its target only after SetSize gives it a width.
  if (!FFromWindow || FTexture || FWidth <= 0 || FHeight <= 0) return;
  auto target = rtl::CreateOwned<TTexture>();
  target->SetSize(FWidth, FHeight);
  target->SetStyle({TTextureStyle::RenderTarget});
  // FWindowTarget owns the texture and FTexture points at it, so CreateBuffer can find the target
  // it has to wrap.
  FWindowTarget = std::move(target);
  FTexture = FWindowTarget.get();
  CreateBuffer();
}

void TContext3D::SetCameraMatrix(const TMatrix3D& AMatrix) {
  FCurrentCameraMatrix = AMatrix;
  // The inverse is kept for Pick, which reads the camera position from it.
  FCurrentCameraInvMatrix = AMatrix.Inverse();
}

void TContext3D::SetCameraAngleOfView(Single AAngle) {
  // Setting the same angle keeps the cached projection.
  if (FCurrentAngleOfView == AAngle) return;
  FCurrentAngleOfView = AAngle;
  FRecalcProjectionMatrix = true;
}

void TContext3D::SetCenterOffset(const TPointF& AValue) {
  if (FCenterOffset == AValue) return;
  FCenterOffset = AValue;
  FRecalcProjectionMatrix = true;
}

void TContext3D::SetRenderToMatrix(const TMatrix3D& AMatrix) {
  // No equality check here: every call marks both matrices stale.
  FRenderToMatrix = AMatrix;
  FRecalcProjectionMatrix = true;
  FRecalcScreenMatrix = true;
}

// Rebuilt only when marked stale. For 800x600 the aspect is 800/600 ≈ 1.333, and a height of 0
// uses 1; an angle of 45 degrees becomes about 0.785 radians; near and far planes are 1 and 1000.
TMatrix3D TContext3D::GetProjectionMatrix() {
  if (FRecalcProjectionMatrix) {
    const Single aspect = FHeight != 0 ? Single(FWidth) / Single(FHeight) : 1.0f;
    TMatrix3D p = TMatrix3D::CreatePerspectiveFovRH(FCurrentAngleOfView * std::numbers::pi_v<Single> / 180.0f,
                                                    aspect, 1.0f, 1000.0f);
    // A matrix whose m11 is 1 and m41 is 0 is taken as no transform and skipped; otherwise it is
    // applied after the perspective, and the centre offset is translated last.
    if (!(FRenderToMatrix.m11 == 1 && FRenderToMatrix.m41 == 0)) p = p * FRenderToMatrix;
    p = p * TMatrix3D::CreateTranslation({FCenterOffset.X, FCenterOffset.Y, 0});
    FProjectionMatrix = p;
    FInvProjectionMatrix = p.Inverse();
    FRecalcProjectionMatrix = false;
  }
  return FProjectionMatrix;
}

// Row-vector convention: m41 and m42 are the translation. For 800x600, pixel x 0 maps to -1 and
// 800 to 1; pixel y 0 maps to 1 and 600 to -1, so Y points down on screen.
TMatrix3D TContext3D::GetScreenMatrix() {
  if (FRecalcScreenMatrix) {
    // Maps pixels (Y down) straight to clip space; depth stays in the middle of the range.
    const Single w = FWidth > 0 ? Single(FWidth) : 1.0f;
    const Single h = FHeight > 0 ? Single(FHeight) : 1.0f;
    TMatrix3D m = TMatrix3D::Identity();
    m.m11 = 2.0f / w;
    m.m22 = -2.0f / h;
    m.m33 = 1.0f / 1000.0f;
    m.m41 = -1.0f;
    m.m42 = 1.0f;
    if (!(FRenderToMatrix.m11 == 1 && FRenderToMatrix.m41 == 0)) m = m * FRenderToMatrix;
    FScreenMatrix = m;
    FInvScreenMatrix = m.Inverse();
    FRecalcScreenMatrix = false;
  }
  return FScreenMatrix;
}

// Vectors multiply on the left, so the model matrix applies first; a 2D scene skips camera and
// perspective and uses the pixel mapping instead.
TMatrix3D TContext3D::CurrentModelViewProjectionMatrix() {
  if (CurrentState(TContextState::cs2DScene)) return FCurrentMatrix * CurrentScreenMatrix();
  return FCurrentMatrix * FCurrentCameraMatrix * CurrentProjectionMatrix();
}

// Turns a pixel into a world-space ray. On an 800x600 context, (400, 0) becomes NDC (0, 1); the
// points at NDC depth -1 and 1 are unprojected, divided by W, and the ray runs from near to far.
void TContext3D::Pick(Single AX, Single AY, TProjection AProj, TVector3D& ARayPos, TVector3D& ARayDir) {
  const Single w = FWidth > 0 ? Single(FWidth) : 1.0f;
  const Single h = FHeight > 0 ? Single(FHeight) : 1.0f;
  const Single nx = 2.0f * AX / w - 1.0f;
  const Single ny = 1.0f - 2.0f * AY / h;
  const TMatrix3D toWorld = AProj == TProjection::Camera
                                ? (FCurrentCameraMatrix * CurrentProjectionMatrix()).Inverse()
                                : CurrentScreenMatrix().Inverse();
  auto unproject = [&](Single AZ) {
    TVector3D v = TVector3D::Create(nx, ny, AZ, 1) * toWorld;
    if (v.W != 0) v = v * (1.0f / v.W);
    return v.ToPoint3D();
  };
  const TPoint3D nearPoint = unproject(-1.0f);
  const TPoint3D farPoint = unproject(1.0f);
  // For the camera projection the ray starts at the camera position, row 3 (the translation) of
  // the inverse camera matrix; for the screen projection it starts at the near point.
  const TPoint3D origin = AProj == TProjection::Camera ? FCurrentCameraInvMatrix.Row(3).ToPoint3D() : nearPoint;
  ARayPos = TVector3D::Create(origin, 1);
  // W is 1 for the position and 0 for the direction, so later matrix products move the origin but
  // only turn the direction.
  ARayDir = TVector3D::Create((farPoint - nearPoint).Normalize(), 0);
}

Integer TContext3D::GlobalBeginSceneCount() { return GGlobalBeginSceneCount.load(); }

// Every call, nested or not, takes the canvas lock once, and the matching EndScene releases it.
// Only the outermost call counts in the global number and starts the backend scene.
bool TContext3D::BeginScene() {
  TCanvasLock::Lock();
  try {
    if (FBeginSceneCount == 0) {
      const Integer global = ++GGlobalBeginSceneCount;
      bool pushed = false;
      // Another context is already in a scene, so this context's states are saved for DoEndScene
      // to restore.
      if (global > 1) {
        PushContextStates();
        pushed = true;
      }
      bool ok = false;
      try {
        ok = DoBeginScene();
      } catch (...) {
        // A failing start undoes the push and the count, so the global number matches the contexts
        // really in a scene; the outer handler then releases the lock.
        if (pushed) FStatesStack.pop_back();
        --GGlobalBeginSceneCount;
        throw;
      }
      if (!ok) {
        if (pushed) FStatesStack.pop_back();
        --GGlobalBeginSceneCount;
        // A refused scene leaves FBeginSceneCount unchanged and gives the lock back before
        // returning false.
        TCanvasLock::Unlock();
        return false;
      }
      // Every outermost scene starts from an identity model matrix and freshly built matrices.
      FCurrentMatrix = TMatrix3D::Identity();
      FRecalcProjectionMatrix = true;
      FRecalcScreenMatrix = true;
    }
    ++FBeginSceneCount;
    return true;
  } catch (...) {
    TCanvasLock::Unlock();
    throw;
  }
}

// The guard's destructor releases the canvas lock on every exit, including a throwing DoEndScene.
void TContext3D::EndScene() {
  struct TUnlock {
    ~TUnlock() { TCanvasLock::Unlock(); }
  } unlock;
  if (FBeginSceneCount == 1) {
    try {
      // DoEndScene runs before the global count drops, so it still counts this context and sees
      // the same value BeginScene saw when deciding to push.
      DoEndScene();
    } catch (...) {
      // After a throw the context is left outside any scene so that a later BeginScene starts
      // over.
      FBeginSceneCount = 0;
      --GGlobalBeginSceneCount;
      throw;
    }
    --GGlobalBeginSceneCount;
  }
  if (FBeginSceneCount > 0) --FBeginSceneCount;
}

void TContext3D::DoEndScene() {
  // Pops exactly when BeginScene pushed: the global count is still above 1 only if another
  // context's scene surrounds this one.
  if (GGlobalBeginSceneCount.load() > 1) PopContextStates();
}

void TContext3D::Clear(TClearTargets ATarget, TAlphaColor AColor, Single ADepth, Cardinal AStencil) {
  DoClear(ATarget, AColor, ADepth, AStencil);
}

// States come in exclusive groups: setting one member sets its flag and clears its partner's, e.g.
// csZTestOff makes ZTestOn false and ZTestOff true. The face group has three members. The backend
// is told after the flags are updated.
void TContext3D::SetContextState(TContextState AState) {
  using S = TContextState;
  auto pair = [&](S AOn, S AOff) {
    FCurrentStates[Ord(AOn)] = AState == AOn;
    FCurrentStates[Ord(AOff)] = AState == AOff;
  };
  switch (AState) {
    case S::cs2DScene:
    case S::cs3DScene: pair(S::cs2DScene, S::cs3DScene); break;
    case S::csZTestOn:
    case S::csZTestOff: pair(S::csZTestOn, S::csZTestOff); break;
    case S::csZWriteOn:
    case S::csZWriteOff: pair(S::csZWriteOn, S::csZWriteOff); break;
    case S::csAlphaBlendOn:
    case S::csAlphaBlendOff: pair(S::csAlphaBlendOn, S::csAlphaBlendOff); break;
    case S::csStencilOn:
    case S::csStencilOff: pair(S::csStencilOn, S::csStencilOff); break;
    case S::csColorWriteOn:
    case S::csColorWriteOff: pair(S::csColorWriteOn, S::csColorWriteOff); break;
    case S::csScissorOn:
    case S::csScissorOff: pair(S::csScissorOn, S::csScissorOff); break;
    case S::csFrontFace:
    case S::csBackFace:
    case S::csAllFace:
      FCurrentStates[Ord(S::csFrontFace)] = AState == S::csFrontFace;
      FCurrentStates[Ord(S::csBackFace)] = AState == S::csBackFace;
      FCurrentStates[Ord(S::csAllFace)] = AState == S::csAllFace;
      break;
  }
  DoSetContextState(AState);
}

// Converts the flag array into a set with one member per true flag.
TContextStates TContext3D::CurrentStates() const {
  TContextStates result;
  for (int i = 0; i < ContextStateCount; ++i)
    if (FCurrentStates[i]) result.Include(static_cast<TContextState>(i));
  return result;
}

void TContext3D::PushContextStates() { FStatesStack.push_back(FCurrentStates); }

// An empty stack changes nothing. Each saved true flag is sent through SetContextState so the
// backend applies it, then the whole array is copied back so the flags match the saved ones
// exactly.
void TContext3D::PopContextStates() {
  if (FStatesStack.empty()) return;
  const auto states = FStatesStack.back();
  FStatesStack.pop_back();
  for (int i = 0; i < ContextStateCount; ++i)
    if (states[i]) SetContextState(static_cast<TContextState>(i));
  FCurrentStates = states;
}

// A shader whose handle is still 0 is initialised by the context class before binding; null
// shaders are passed on untouched.
void TContext3D::SetShaders(TContextShader* AVertexShader, TContextShader* APixelShader) {
  for (TContextShader* shader : {AVertexShader, APixelShader})
    if (shader && shader->Handle() == 0) ContextClass().InitializeShader(shader);
  DoSetShaders(AVertexShader, APixelShader);
}

void TContext3D::SetShaderVariable(const std::string& AName, TAlphaColor AColor) {
  // The colour becomes one float RGBA vector, components R, G, B, A.
  const TAlphaColorF c = TAlphaColorF::Create(AColor);
  const TVector3D v = TVector3D::Create(c.R, c.G, c.B, c.A);
  DoSetShaderVariable(AName, std::span<const TVector3D>(&v, 1));
}

void TContext3D::DoSetShaderVariable(const std::string& AName, const TMatrix3D& AMatrix) {
  // Transposing sends the matrix's columns as the four vectors.
  const TMatrix3D t = AMatrix.Transpose();
  const TVector3D rows[4] = {t.Row(0), t.Row(1), t.Row(2), t.Row(3)};
  DoSetShaderVariable(AName, std::span<const TVector3D>(rows, 4));
}

void TContext3D::DrawPrimitives(TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                const TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                Integer AVertexCount, Integer AIndexSize, Integer AIndexCount,
                                TMaterial* AMaterial) {
  // Nothing to draw: the material is neither applied nor reset.
  if (!AVertices || AVertexCount <= 0) return;
  if (AMaterial) AMaterial->Apply(this);
  // The guard resets the material even when the draw throws, so its settings never outlive the
  // call.
  struct TResetMaterial {
    TMaterial* Material;
    TContext3D* Context;
    ~TResetMaterial() {
      if (Material) Material->Reset(Context);
    }
  } reset{AMaterial, this};
  DoDrawPrimitives(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount, AIndexSize, AIndexCount);
}

void TContext3D::DoDrawPrimitives(TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                  const TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                  Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) {
  // The base class draws everything as one batch.
  DoDrawPrimitivesBatch(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount, AIndexSize,
                        AIndexCount);
}

namespace {
void DrawBuffers(TContext3D* AContext, TPrimitivesKind AKind, const TVertexBuffer* AVertices,
                 const TIndexBuffer* AIndices, TMaterial* AMaterial) {
  if (!AVertices || AVertices->Length() == 0) return;
  // A missing or empty index buffer draws unindexed: no index pointer, a count of 0, and an index
  // size of 2 as a placeholder.
  const bool indexed = AIndices && AIndices->Length() > 0;
  AContext->DrawPrimitives(AKind, AVertices->Buffer(), indexed ? AIndices->Buffer() : nullptr,
                           AVertices->VertexDeclarations(), AVertices->VertexSize(), AVertices->Length(),
                           indexed ? AIndices->IndexSize() : 2, indexed ? AIndices->Length() : 0, AMaterial);
}
}  // namespace

void TContext3D::DrawTriangles(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial) {
  DrawBuffers(this, TPrimitivesKind::Triangles, AVertices, AIndices, AMaterial);
}

void TContext3D::DrawLines(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial) {
  DrawBuffers(this, TPrimitivesKind::Lines, AVertices, AIndices, AMaterial);
}

void TContext3D::DrawPoints(const TVertexBuffer* AVertices, const TIndexBuffer* AIndices, TMaterial* AMaterial) {
  DrawBuffers(this, TPrimitivesKind::Points, AVertices, AIndices, AMaterial);
}

namespace {
// Opacity scales only alpha: an opaque colour at opacity 0.5 ends with alpha about 0.5 and the
// same RGB.
TAlphaColor WithOpacity(TAlphaColor AColor, Single AOpacity) {
  TAlphaColorF c = TAlphaColorF::Create(AColor);
  c.A *= AOpacity;
  return c.ToAlphaColor();
}
}  // namespace

void TContext3D::DrawCube(const TPoint3D& ACenter, const TPoint3D& ASize, Single AOpacity, TAlphaColor AColor,
                          TMaterial* AMaterial) {
  TVertexBuffer vertices({TVertexFormat::Vertex, TVertexFormat::Color0}, 8);
  TIndexBuffer indices(24);
  const TPoint3D half = ASize * 0.5f;
  const TAlphaColor color = WithOpacity(AColor, AOpacity);
  // Corner i has x, y, z from bits 0, 1, 2 (set: the + side).
  for (int i = 0; i < 8; ++i) {
    // Corner 5 (binary 101) lies at +x, -y, +z relative to the centre.
    const TPoint3D sign{(i & 1) ? 1.f : -1.f, (i & 2) ? 1.f : -1.f, (i & 4) ? 1.f : -1.f};
    vertices.SetVertices(i, ACenter + TPoint3D{sign.X * half.X, sign.Y * half.Y, sign.Z * half.Z});
    vertices.SetColor0(i, color);
  }
  // The twelve edges join corners that differ in one bit.
  static constexpr int edges[24] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 2, 1, 3, 4, 6, 5, 7, 0, 4, 1, 5, 2, 6, 3, 7};
  for (int k = 0; k < 24; ++k) indices.SetIndices(k, edges[k]);
  DrawLines(&vertices, &indices, AMaterial);
}

void TContext3D::FillCube(const TPoint3D& ACenter, const TPoint3D& ASize, Single AOpacity, TAlphaColor AColor,
                          TMaterial* AMaterial) {
  static constexpr TVertexFormats format{TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::Color0,
                                         TVertexFormat::TexCoord0};
  // Four vertices per face instead of eight shared corners, so every face carries its own normal
  // and texture coordinates.
  TVertexBuffer vertices(format, 24);
  TIndexBuffer indices(36);
  const TPoint3D half = ASize * 0.5f;
  const TAlphaColor color = WithOpacity(AColor, AOpacity);
  // Each face: its normal and two axes spanning it, corners in a consistent order.
  struct TFace {
    TPoint3D N, U, V;
  };
  static constexpr TFace faces[6] = {
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  static constexpr Single corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int f = 0; f < 6; ++f) {
    for (int c = 0; c < 4; ++c) {
      // A corner is the face normal plus ±U ±V before scaling by half the size; face 0, corner 2
      // gives (1, 1, 1), the centre plus half the size on every axis.
      const TPoint3D local = faces[f].N + faces[f].U * corners[c][0] + faces[f].V * corners[c][1];
      const int i = f * 4 + c;
      vertices.SetVertices(i, ACenter + TPoint3D{local.X * half.X, local.Y * half.Y, local.Z * half.Z});
      vertices.SetNormals(i, faces[f].N);
      vertices.SetColor0(i, color);
      // Maps the corner signs -1..1 to texture coordinates 0..1.
      vertices.SetTexCoord0(i, {(corners[c][0] + 1) / 2, (corners[c][1] + 1) / 2});
    }
    static constexpr int quad[6] = {0, 1, 2, 0, 2, 3};
    // Two triangles per face, corners (0, 1, 2) and (0, 2, 3), offset by the face's first vertex f
    // * 4.
    for (int k = 0; k < 6; ++k) indices.SetIndices(f * 6 + k, f * 4 + quad[k]);
  }
  DrawTriangles(&vertices, &indices, AMaterial);
}

void TContext3D::DrawLine(const TPoint3D& AStart, const TPoint3D& AEnd, Single AOpacity, TAlphaColor AColor,
                          TMaterial* AMaterial) {
  // A single segment uses the same path as the cube edges, with both ends in one colour.
  TVertexBuffer vertices({TVertexFormat::Vertex, TVertexFormat::Color0}, 2);
  const TAlphaColor color = WithOpacity(AColor, AOpacity);
  vertices.SetVertices(0, AStart);
  vertices.SetVertices(1, AEnd);
  vertices.SetColor0(0, color);
  vertices.SetColor0(1, color);
  TIndexBuffer indices(2);
  indices.SetIndices(0, 0);
  indices.SetIndices(1, 1);
  DrawLines(&vertices, &indices, AMaterial);
}

void TContext3D::CopyToBitmap(TBitmap* ABitmap, const TRect& ARect) {
  // A null bitmap raises; everything else is left to DoCopyToBitmap.
  if (!ABitmap) throw rtl::EArgumentNilException("TContext3D.CopyToBitmap: bitmap is nil");
  DoCopyToBitmap(ABitmap, ARect);
}

TTexture* TContext3D::DoBitmapToTexture(const TBitmap* ABitmap) {
  if (!ABitmap) return nullptr;
  // The owned holder frees the texture if Assign throws; on success the caller owns the returned
  // texture.
  rtl::TOwned<TTexture> texture(rtl::Create<TTexture>());
  texture->Assign(ABitmap);
  return texture.release();
}

void TContext3D::DoCopyToBitmap(TBitmap* ABitmap, const TRect& ARect) {
  // The requested rectangle is clipped to the bitmap; an empty overlap or a bitmap that cannot be
  // mapped returns without copying.
  const TRect area = ARect.Intersect(TRect::Create(0, 0, ABitmap->Width(), ABitmap->Height()));
  if (area.IsEmpty()) return;
  TBitmapData data;
  if (!ABitmap->Map(TMapAccess::Write, data)) return;
  struct TUnmap {
    TBitmap* Bitmap;
    TBitmapData& Data;
    // Unmapping on every exit ends the write mapping, which also signals the bitmap's pixel
    // change.
    ~TUnmap() { Bitmap->Unmap(Data); }
  } unmap{ABitmap, data};
  // The start is the row area.Top plus area.Left * 4 bytes, four bytes per BGRA pixel; rows
  // advance by the bitmap's pitch.
  CopyToBits(data.GetScanline(area.Top) + area.Left * 4, data.Pitch, area);
}

void TContext3D::SetStateFromContext(TContext3D* AContext) {
  if (!AContext || AContext == this) return;
  // Copies the model and camera matrices and the angle of view; the centre offset and render-to
  // matrix stay this context's own.
  FCurrentMatrix = AContext->FCurrentMatrix;
  FCurrentCameraMatrix = AContext->FCurrentCameraMatrix;
  FCurrentCameraInvMatrix = AContext->FCurrentCameraInvMatrix;
  FCurrentAngleOfView = AContext->FCurrentAngleOfView;
  FRecalcProjectionMatrix = true;
  FRecalcScreenMatrix = true;
  // Only the source's true flags are applied, and through SetContextState, so each one clears its
  // partner here and reaches the backend.
  for (int i = 0; i < ContextStateCount; ++i)
    if (AContext->FCurrentStates[i]) SetContextState(static_cast<TContextState>(i));
}

// --- TContextManager ---------------------------------------------------------------------

namespace {
struct TRegistry {
  std::mutex Lock;
  std::vector<TContextClass> Classes;
  TContextClass Default = nullptr;
  // The answer of DefaultContextClass, kept up to date under the lock by every change: the
  // render context asks for it on every draw, and reading it takes no lock.
  std::atomic<TContextClass> Current{nullptr};

  void UpdateCurrent() {
    // An explicit default wins; without one the first registered class serves, and with no classes
    // the answer is null.
    Current.store(Default ? Default : (Classes.empty() ? nullptr : Classes.front()), std::memory_order_release);
  }
};
TRegistry& Registry() {
  // A function-local static, built on first use in a thread-safe way.
  static TRegistry registry;
  return registry;
}
}  // namespace

void TContextManager::RegisterContext(TContextClass AClass, bool ADefault) {
  if (!AClass) throw rtl::EArgumentNilException("TContextManager.RegisterContext: class is nil");
  TRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  // A class registered twice is listed once; registering without ADefault keeps an earlier
  // default.
  if (std::find(r.Classes.begin(), r.Classes.end(), AClass) == r.Classes.end()) r.Classes.push_back(AClass);
  if (ADefault) r.Default = AClass;
  r.UpdateCurrent();
}

// After this, HasDefaultContextClass is false and DefaultContextClass raises.
void TContextManager::UnregisterContexts() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  r.Classes.clear();
  r.Default = nullptr;
  r.UpdateCurrent();
}

bool TContextManager::HasDefaultContextClass() {
  // Lock-free read of the same value DefaultContextClass returns.
  return Registry().Current.load(std::memory_order_acquire) != nullptr;
}

TContextClass TContextManager::DefaultContextClass() {
  if (TContextClass current = Registry().Current.load(std::memory_order_acquire)) return current;
  throw EContext3DException("No 3D context class registered");
}

Integer TContextManager::ContextCount() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  // Counts distinct registered classes, read under the lock.
  return static_cast<Integer>(r.Classes.size());
}

TContext3D* TContextManager::CreateFromWindow(TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                              TMultisample AMultisample, bool ADepthStencil) {
  // Both factories go through the default class and raise EContext3DException when none is
  // registered.
  return DefaultContextClass()->CreateFromWindow(AParent, AWidth, AHeight, AMultisample, ADepthStencil);
}

TContext3D* TContextManager::CreateFromTexture(TTexture* ATexture, TMultisample AMultisample, bool ADepthStencil) {
  return DefaultContextClass()->CreateFromTexture(ATexture, AMultisample, ADepthStencil);
}

// --- Canvas lock ---------------------------------------------------------------------------

namespace {
// Recursive so the thread holding it can nest BeginScene calls and canvas locks.
std::recursive_mutex GCanvasLock;
std::atomic<int> GCanvasLockCount{0};
}  // namespace

void TCanvasLock::Lock() {
  GCanvasLock.lock();
  ++GCanvasLockCount;
}

void TCanvasLock::Unlock() {
  // The count drops while the mutex is still held, so LockCount never shows fewer holds than the
  // mutex has open.
  --GCanvasLockCount;
  GCanvasLock.unlock();
}

bool TCanvasLock::TryLock() {
  // A failed attempt leaves the count unchanged.
  if (!GCanvasLock.try_lock()) return false;
  ++GCanvasLockCount;
  return true;
}

int TCanvasLock::LockCount() { return GCanvasLockCount.load(); }

}  // namespace fmx
