/*
 * Stores mesh geometry as raw bytes. Vertex formats become a packed per-vertex layout of byte
 * offsets, and TVertexBuffer reads and writes typed components at vertex * size + offset with
 * bounds and presence checks. TIndexBuffer stores 16- or 32-bit indices the same way. TMeshData
 * owns one buffer of each and runs geometry over triangles taken as index triples 3k..3k+2:
 * bounding box, ray picking, and face and smooth normals. Render hands both buffers and a material
 * to the context under a temporarily set opacity, which is put back when the draw ends.
 */
#include "fmx/MeshData.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TVertexBuffer, "FMX.Types3D")
NV_IMPLEMENT_CLASS(TIndexBuffer, "FMX.Types3D")
NV_IMPLEMENT_CLASS(TMeshData, "FMX.Types3D")

namespace {

std::string FormatName(TVertexFormat AFormat) {
  // Used only to name the missing component in the exception message of WritableComponentPtr.
  return rtl::GetEnumName(rtl::TypeInfo<TVertexFormat>(), static_cast<int>(AFormat));
}

[[noreturn]] void RaiseIndex(const char* AWhat, rtl::Integer AIndex, rtl::Integer ALength) {
  throw rtl::EArgumentOutOfRangeException(std::string(AWhat) + " index " + std::to_string(AIndex) +
                                          " out of range (length " + std::to_string(ALength) + ")");
}

void CheckLength(rtl::Integer AValue, rtl::Integer AElementSize) {
  // Rejects negative lengths and any length whose byte size would overflow Integer. For 12-byte
  // vertices the limit is max / 12, so Size() = Length * VertexSize stays representable.
  if (AValue < 0 || (AElementSize > 0 && AValue > std::numeric_limits<rtl::Integer>::max() / AElementSize))
    throw rtl::EArgumentOutOfRangeException("invalid buffer length " + std::to_string(AValue));
}

// Relies on each family's four members being consecutive in the enumeration: set 2 gives Color0 +
// 2 = Color2. Every caller runs CheckSet first, so ASet is 0..3 here.
TVertexFormat ColorFormat(rtl::Integer ASet) { return TVertexFormat(int(TVertexFormat::Color0) + ASet); }
TVertexFormat ColorFFormat(rtl::Integer ASet) { return TVertexFormat(int(TVertexFormat::ColorF0) + ASet); }
TVertexFormat TexCoordFormat(rtl::Integer ASet) { return TVertexFormat(int(TVertexFormat::TexCoord0) + ASet); }

// The vertex indices of triangle ATriangle: three consecutive entries of the index buffer.
std::array<Integer, 3> TriangleCorners(const TIndexBuffer& AIndices, Integer ATriangle) {
  // Each read raises EArgumentOutOfRangeException past the end of the index buffer. Callers bound
  // ATriangle by Length / 3, so one or two trailing indices are ignored.
  return {AIndices.Indices(3 * ATriangle), AIndices.Indices(3 * ATriangle + 1), AIndices.Indices(3 * ATriangle + 2)};
}

// A triangle's face normal before normalising: its length grows with the triangle's area.
TPoint3D FaceCross(const TVertexBuffer& AVertices, const std::array<Integer, 3>& ACorners) {
  const TPoint3D p0 = AVertices.Vertices(ACorners[0]);
  const TPoint3D p1 = AVertices.Vertices(ACorners[1]);
  const TPoint3D p2 = AVertices.Vertices(ACorners[2]);
  // The operand order (p1 - p0) x (p1 - p2) fixes which winding the normal points out of; swapping
  // the operands flips every normal.
  return (p1 - p0).CrossProduct(p1 - p2);
}

}  // namespace

Integer VertexFormatSize(TVertexFormat AFormat) {
  switch (AFormat) {
    case TVertexFormat::Color0:
    case TVertexFormat::Color1:
    case TVertexFormat::Color2:
    case TVertexFormat::Color3:
      return 4;
    case TVertexFormat::ColorF0:
    case TVertexFormat::ColorF1:
    case TVertexFormat::ColorF2:
    case TVertexFormat::ColorF3:
      return 16;
    case TVertexFormat::TexCoord0:
    case TVertexFormat::TexCoord1:
    case TVertexFormat::TexCoord2:
    case TVertexFormat::TexCoord3:
      return 8;
    default:
      // Vertex, Normal, BiNormal and Tangent are 12-byte points.
      return 12;
  }
}

TVertexDeclaration GetVertexDeclarations(TVertexFormats AFormats) {
  TVertexDeclaration result;
  Integer offset = 0;
  // Walks all 16 formats in enumeration order, so offsets depend only on which formats are
  // present. For example, {Vertex, Normal, TexCoord0} gives offsets 0, 12 and 24 and a 32-byte
  // vertex.
  for (int f = 0; f < 16; ++f) {
    const TVertexFormat format = TVertexFormat(f);
    if (!AFormats.Contains(format)) continue;
    result.push_back({format, offset});
    offset += VertexFormatSize(format);
  }
  return result;
}

Integer GetVertexSize(TVertexFormats AFormats) {
  Integer size = 0;
  for (int f = 0; f < 16; ++f)
    if (AFormats.Contains(TVertexFormat(f))) size += VertexFormatSize(TVertexFormat(f));
  return size;
}

Integer IndexFormatSize(TIndexFormat AFormat) { return AFormat == TIndexFormat::UInt32 ? 4 : 2; }

// ---- TVertexBuffer ----

TVertexBuffer::TVertexBuffer(TVertexFormats AFormat, Integer ALength)
    : FFormat(TVertexFormats::FromMask(AFormat.Mask() & 0xFFFF)),
      FDeclaration(GetVertexDeclarations(FFormat)),
      FVertexSize(GetVertexSize(FFormat)) {
  // Absent formats keep -1, which ComponentOffset, HasComponent and ComponentPtr treat as missing.
  // The format mask was cut to 16 bits, so every present format has a slot in FOffsets.
  for (Integer& o : FOffsets) o = -1;
  for (const TVertexElement& e : FDeclaration) FOffsets[static_cast<int>(e.Format)] = e.Offset;
  SetLength(ALength);
}

void TVertexBuffer::SetLength(Integer AValue) {
  CheckLength(AValue, FVertexSize);
  // The size_t cast widens the product before multiplying. resize keeps existing bytes and
  // zero-fills the new tail.
  FData.resize(static_cast<std::size_t>(AValue) * FVertexSize, 0);
  FLength = AValue;
}

void TVertexBuffer::Assign(const TVertexBuffer* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TVertexBuffer.Assign: source is nil");
  // Self-assignment returns early. Otherwise every field is replaced, including the layout, so the
  // buffer may change format.
  if (ASource == this) return;
  FFormat = ASource->FFormat;
  FDeclaration = ASource->FDeclaration;
  std::memcpy(FOffsets, ASource->FOffsets, sizeof(FOffsets));
  FVertexSize = ASource->FVertexSize;
  FLength = ASource->FLength;
  FData = ASource->FData;
}

void TVertexBuffer::CheckIndex(Integer AIndex) const {
  if (AIndex < 0 || AIndex >= FLength) RaiseIndex("vertex", AIndex, FLength);
}

void TVertexBuffer::CheckSet(Integer ASet) const {
  if (ASet < 0 || ASet > 3)
    throw rtl::EArgumentOutOfRangeException("vertex component set " + std::to_string(ASet) +
                                            " out of range 0..3");
}

const rtl::Byte* TVertexBuffer::ComponentPtr(TVertexFormat AFormat, Integer AIndex) const {
  CheckIndex(AIndex);
  const Integer offset = ComponentOffset(AFormat);
  // For an absent component, readers get nullptr and leave their result as constructed instead of
  // raising.
  if (offset < 0) return nullptr;
  return FData.data() + static_cast<std::size_t>(AIndex) * FVertexSize + offset;
}

rtl::Byte* TVertexBuffer::WritableComponentPtr(TVertexFormat AFormat, Integer AIndex) {
  CheckIndex(AIndex);
  const Integer offset = ComponentOffset(AFormat);
  if (offset < 0)
    throw rtl::EArgumentException("vertex buffer has no " + FormatName(AFormat) + " component");
  return FData.data() + static_cast<std::size_t>(AIndex) * FVertexSize + offset;
}

TPoint3D TVertexBuffer::GetPoint(TVertexFormat AFormat, Integer AIndex) const {
  TPoint3D p;
  // Copies bytes instead of casting the pointer, which keeps the read free of alignment and
  // aliasing requirements.
  if (const rtl::Byte* src = ComponentPtr(AFormat, AIndex)) std::memcpy(&p, src, sizeof(p));
  return p;
}

void TVertexBuffer::SetPoint(TVertexFormat AFormat, Integer AIndex, const TPoint3D& AValue) {
  std::memcpy(WritableComponentPtr(AFormat, AIndex), &AValue, sizeof(AValue));
}

TPointF TVertexBuffer::TexCoord(Integer ASet, Integer AIndex) const {
  CheckSet(ASet);
  TPointF p;
  if (const rtl::Byte* src = ComponentPtr(TexCoordFormat(ASet), AIndex)) std::memcpy(&p, src, sizeof(p));
  return p;
}

void TVertexBuffer::SetTexCoord(Integer ASet, Integer AIndex, const TPointF& AValue) {
  CheckSet(ASet);
  std::memcpy(WritableComponentPtr(TexCoordFormat(ASet), AIndex), &AValue, sizeof(AValue));
}

TAlphaColor TVertexBuffer::Color(Integer ASet, Integer AIndex) const {
  CheckSet(ASet);
  // The index is checked before the presence tests, so a bad index raises even on a buffer without
  // any colour of this set.
  CheckIndex(AIndex);
  if (HasComponent(ColorFormat(ASet))) {
    std::uint32_t c;
    std::memcpy(&c, ComponentPtr(ColorFormat(ASet), AIndex), sizeof(c));
    return TAlphaColor(c);
  }
  // Falls back to the float form of the same set, converted to a packed colour.
  if (HasComponent(ColorFFormat(ASet))) return ColorF(ASet, AIndex).ToAlphaColor();
  return claNull;
}

void TVertexBuffer::SetColor(Integer ASet, Integer AIndex, TAlphaColor AValue) {
  CheckSet(ASet);
  // Writes the packed form unless only the float form exists; with neither form,
  // WritableComponentPtr raises for the packed format. The hand-off to SetColorF cannot bounce
  // back, because SetColorF only calls SetColor when the float form is missing.
  if (!HasComponent(ColorFormat(ASet)) && HasComponent(ColorFFormat(ASet))) {
    SetColorF(ASet, AIndex, TAlphaColorF::Create(AValue));
    return;
  }
  const std::uint32_t c = AlphaColorToCardinal(AValue);
  std::memcpy(WritableComponentPtr(ColorFormat(ASet), AIndex), &c, sizeof(c));
}

TAlphaColorF TVertexBuffer::ColorF(Integer ASet, Integer AIndex) const {
  CheckSet(ASet);
  CheckIndex(AIndex);
  if (HasComponent(ColorFFormat(ASet))) {
    TAlphaColorF c;
    std::memcpy(&c, ComponentPtr(ColorFFormat(ASet), AIndex), sizeof(c));
    return c;
  }
  // Color reads the packed form directly here because it is present, so the two readers never call
  // each other in a loop.
  if (HasComponent(ColorFormat(ASet))) return TAlphaColorF::Create(Color(ASet, AIndex));
  return {};
}

void TVertexBuffer::SetColorF(Integer ASet, Integer AIndex, const TAlphaColorF& AValue) {
  CheckSet(ASet);
  // Mirror of SetColor: the packed form is used only when the float form is missing and the packed
  // one exists.
  if (!HasComponent(ColorFFormat(ASet)) && HasComponent(ColorFormat(ASet))) {
    SetColor(ASet, AIndex, AValue.ToAlphaColor());
    return;
  }
  std::memcpy(WritableComponentPtr(ColorFFormat(ASet), AIndex), &AValue, sizeof(AValue));
}

// ---- TIndexBuffer ----

TIndexBuffer::TIndexBuffer(Integer ALength, TIndexFormat AFormat) : FFormat(AFormat) {
  // Rejects a format value outside the two enumerators, such as one produced by a cast, before
  // IndexSize relies on it.
  if (AFormat != TIndexFormat::UInt16 && AFormat != TIndexFormat::UInt32)
    throw rtl::EArgumentOutOfRangeException("invalid index format");
  SetLength(ALength);
}

void TIndexBuffer::SetLength(Integer AValue) {
  CheckLength(AValue, IndexSize());
  // Same growth rule as the vertex buffer: old indices are kept and new ones are zero, so they all
  // refer to vertex 0.
  FData.resize(static_cast<std::size_t>(AValue) * IndexSize(), 0);
  FLength = AValue;
}

void TIndexBuffer::Assign(const TIndexBuffer* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TIndexBuffer.Assign: source is nil");
  if (ASource == this) return;
  FFormat = ASource->FFormat;
  FLength = ASource->FLength;
  FData = ASource->FData;
}

void TIndexBuffer::CheckIndex(Integer AIndex) const {
  if (AIndex < 0 || AIndex >= FLength) RaiseIndex("index buffer", AIndex, FLength);
}

Integer TIndexBuffer::Indices(Integer AIndex) const {
  CheckIndex(AIndex);
  if (FFormat == TIndexFormat::UInt16) {
    std::uint16_t v;
    std::memcpy(&v, FData.data() + static_cast<std::size_t>(AIndex) * 2, 2);
    return v;
  }
  std::uint32_t v;
  std::memcpy(&v, FData.data() + static_cast<std::size_t>(AIndex) * 4, 4);
  // A 32-bit index above the Integer range cannot address any vertex; report it as -1
  // rather than wrapping to an unrelated valid number.
  return v > std::uint32_t(std::numeric_limits<Integer>::max()) ? -1 : Integer(v);
}

void TIndexBuffer::SetIndices(Integer AIndex, Integer AValue) {
  CheckIndex(AIndex);
  // The range check comes before any write, so a rejected value leaves the slot unchanged. For
  // example, 70000 in a UInt16 buffer raises, and -1 raises in either format.
  if (AValue < 0 || (FFormat == TIndexFormat::UInt16 && AValue > 0xFFFF))
    throw rtl::EArgumentOutOfRangeException("index value " + std::to_string(AValue) +
                                            " does not fit the index format");
  if (FFormat == TIndexFormat::UInt16) {
    const std::uint16_t v = std::uint16_t(AValue);
    std::memcpy(FData.data() + static_cast<std::size_t>(AIndex) * 2, &v, 2);
  } else {
    const std::uint32_t v = std::uint32_t(AValue);
    std::memcpy(FData.data() + static_cast<std::size_t>(AIndex) * 4, &v, 4);
  }
}

// ---- TMeshData ----

TMeshData::TMeshData()
    : FVertexBuffer(rtl::CreateOwned<TVertexBuffer>(
          TVertexFormats{TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0})),
      FIndexBuffer(rtl::CreateOwned<TIndexBuffer>()) {}

TMeshData::~TMeshData() = default;

void TMeshData::Assign(const TMeshData* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TMeshData.Assign: source is nil");
  if (ASource == this) return;
  // Each buffer's own Assign also replaces its format and length, so afterwards this mesh matches
  // ASource in layout as well as contents.
  FVertexBuffer->Assign(ASource->FVertexBuffer.get());
  FIndexBuffer->Assign(ASource->FIndexBuffer.get());
  FPrimitiveType = ASource->FPrimitiveType;
}

void TMeshData::Clear() {
  FVertexBuffer->SetLength(0);
  FIndexBuffer->SetLength(0);
}

TBoundingBox TMeshData::GetBoundingBox() const {
  const Integer n = FVertexBuffer->Length();
  // Without vertices there is nothing to bound, so TBoundingBox::Create only ever receives a
  // non-empty list.
  if (n == 0) return {};
  std::vector<TPoint3D> points(static_cast<std::size_t>(n));
  for (Integer i = 0; i < n; ++i) points[i] = FVertexBuffer->Vertices(i);
  return TBoundingBox::Create(points);
}

bool TMeshData::RayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir,
                                 TPoint3D& AIntersection) const {
  // Two-sided Moeller-Trumbore in double; the nearest parameter t >= 0 wins.
  const Integer triangles = FIndexBuffer->Length() / 3;
  bool hit = false;
  double best = std::numeric_limits<double>::infinity();
  const double ox = ARayPos.X, oy = ARayPos.Y, oz = ARayPos.Z;
  const double dx = ARayDir.X, dy = ARayDir.Y, dz = ARayDir.Z;
  for (Integer k = 0; k < triangles; ++k) {
    TPoint3D p[3];
    // Index values outside the vertex buffer raise through the vertex buffer's CheckIndex, and so
    // does -1 from an oversized 32-bit index.
    for (int c = 0; c < 3; ++c) p[c] = FVertexBuffer->Vertices(FIndexBuffer->Indices(3 * k + c));
    const double e1x = double(p[1].X) - p[0].X, e1y = double(p[1].Y) - p[0].Y, e1z = double(p[1].Z) - p[0].Z;
    const double e2x = double(p[2].X) - p[0].X, e2y = double(p[2].Y) - p[0].Y, e2z = double(p[2].Z) - p[0].Z;
    const double px = dy * e2z - dz * e2y, py = dz * e2x - dx * e2z, pz = dx * e2y - dy * e2x;
    const double det = e1x * px + e1y * py + e1z * pz;
    // det is the scalar triple product of the edges and the ray direction. Zero means the ray is
    // parallel to the triangle's plane or the triangle is degenerate, and a non-finite det is
    // skipped too. There is no sign test, so both faces can be hit.
    if (det == 0 || !std::isfinite(det)) continue;
    const double inv = 1 / det;
    const double tx = ox - p[0].X, ty = oy - p[0].Y, tz = oz - p[0].Z;
    const double u = (tx * px + ty * py + tz * pz) * inv;
    // u and v are the barycentric weights of p1 and p2. The hit lies inside the triangle only when
    // u and v are at least 0 and u + v is at most 1, edges included.
    if (u < 0 || u > 1) continue;
    const double qx = ty * e1z - tz * e1y, qy = tz * e1x - tx * e1z, qz = tx * e1y - ty * e1x;
    const double v = (dx * qx + dy * qy + dz * qz) * inv;
    if (v < 0 || u + v > 1) continue;
    const double t = (e2x * qx + e2y * qy + e2z * qz) * inv;
    // The negated comparison also drops a NaN t, and on a tie the triangle found first is kept.
    if (t < 0 || !(t < best)) continue;
    best = t;
    hit = true;
  }
  if (hit)
    AIntersection = {Single(ox + dx * best), Single(oy + dy * best), Single(oz + dz * best)};
  return hit;
}

std::vector<TPoint3D> TMeshData::CalcFaceNormals(bool APropagateToVertices) {
  const Integer triangles = FIndexBuffer->Length() / 3;
  // Checked only when normals will be written and at least one triangle exists, so an empty mesh
  // without normals still returns an empty list.
  if (APropagateToVertices && triangles > 0 && !FVertexBuffer->HasComponent(TVertexFormat::Normal))
    throw rtl::EArgumentException("vertex buffer has no Normal component");
  std::vector<TPoint3D> normals(static_cast<std::size_t>(triangles));
  for (Integer k = 0; k < triangles; ++k) {
    normals[k] = FaceCross(*FVertexBuffer, TriangleCorners(*FIndexBuffer, k)).Normalize();
  }
  if (APropagateToVertices)
    for (Integer k = 0; k < triangles; ++k)
      for (int c = 0; c < 3; ++c) FVertexBuffer->SetNormals(FIndexBuffer->Indices(3 * k + c), normals[k]);
  return normals;
}

void TMeshData::CalcSmoothNormals(TCalculateNormalMethod AMethod, Single AEpsilon) {
  const Integer vertexCount = FVertexBuffer->Length();
  const Integer triangles = FIndexBuffer->Length() / 3;
  // Without vertices there is nothing to write, so even a buffer lacking Normal returns quietly.
  if (vertexCount == 0) return;
  if (!FVertexBuffer->HasComponent(TVertexFormat::Normal))
    throw rtl::EArgumentException("vertex buffer has no Normal component");
  // The group of each vertex: itself, or with Slowest the first vertex at its place.
  std::vector<Integer> group(static_cast<std::size_t>(vertexCount));
  // The Slowest search is quadratic in the vertex count. Only representatives (group[w] == w) are
  // compared, so every vertex points straight at a root and no chains form. For example, with
  // epsilon 0.001 and each axis compared separately, a vertex at (0.0005, 0, 0) joins an earlier
  // one at the origin.
  for (Integer v = 0; v < vertexCount; ++v) {
    group[static_cast<std::size_t>(v)] = v;
    if (AMethod != TCalculateNormalMethod::Slowest) continue;
    const TPoint3D p = FVertexBuffer->Vertices(v);
    for (Integer w = 0; w < v; ++w) {
      if (group[static_cast<std::size_t>(w)] != w) continue;
      const TPoint3D q = FVertexBuffer->Vertices(w);
      if (std::abs(p.X - q.X) <= AEpsilon && std::abs(p.Y - q.Y) <= AEpsilon && std::abs(p.Z - q.Z) <= AEpsilon) {
        group[static_cast<std::size_t>(v)] = w;
        break;
      }
    }
  }
  std::vector<TPoint3D> sums(static_cast<std::size_t>(vertexCount));
  for (Integer k = 0; k < triangles; ++k) {
    const std::array<Integer, 3> idx = TriangleCorners(*FIndexBuffer, k);
    // Not normalised: larger triangles weigh more.
    const TPoint3D n = FaceCross(*FVertexBuffer, idx);
    // Each corner's face cross product goes to its group root, so welded duplicates share one sum.
    for (int c = 0; c < 3; ++c) sums[static_cast<std::size_t>(group[static_cast<std::size_t>(idx[c])])] += n;
  }
  for (Integer v = 0; v < vertexCount; ++v)
    FVertexBuffer->SetNormals(v, sums[static_cast<std::size_t>(group[static_cast<std::size_t>(v)])].Normalize());
}

void TMeshData::Render(TContext3D* AContext, TMaterial* AMaterial, Single AOpacity) {
  if (!AContext) return;
  // TRestore's destructor puts the saved opacity back, so it is restored on every exit, including
  // when a draw call throws.
  const Single saved = AContext->CurrentOpacity();
  AContext->SetCurrentOpacity(AOpacity);
  struct TRestore {
    TContext3D* Context;
    Single Opacity;
    ~TRestore() { Context->SetCurrentOpacity(Opacity); }
  } restore{AContext, saved};
  // Only the three listed kinds draw. Any other value draws nothing, but the opacity is still
  // restored.
  switch (FPrimitiveType) {
    case TPrimitivesKind::Triangles: AContext->DrawTriangles(FVertexBuffer.get(), FIndexBuffer.get(), AMaterial); break;
    case TPrimitivesKind::Lines: AContext->DrawLines(FVertexBuffer.get(), FIndexBuffer.get(), AMaterial); break;
    case TPrimitivesKind::Points: AContext->DrawPoints(FVertexBuffer.get(), FIndexBuffer.get(), AMaterial); break;
  }
}

}  // namespace fmx
