/*
 * Implements eight image filters for the graphics framework's filter manager, each a set of
 * generated GLSL pixel shaders plus a record of parameters. The geometry filters build a 3×3
 * matrix over row vectors in unit image coordinates in CalcOutputSize and fit the output box to
 * it. They then pass the inverse's columns to the shader, which maps each output texel back to an
 * input position. Blur and glow filters run two passes, x then y, with a Width uniform set per
 * pass. A shader name links FilterShaderText, VariablesOf and PixelShader, so it must match in all
 * three. ReregisterFilters uninitialises the manager and registers all eight classes under four
 * categories.
 */
#include "Norvale.Filter.Custom.h"

#include <cmath>

#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleAffineFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvalePerspectiveFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleCropFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleGaussianBlurFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleGlowFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleInnerGlowFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleReflectionFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_CLASS(TNorvaleSwipeFilter, "Norvale.Filter.Custom")
NV_IMPLEMENT_FILTER_CLASS(TNorvaleAffineFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvalePerspectiveFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleCropFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleGaussianBlurFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleGlowFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleInnerGlowFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleReflectionFilter)
NV_IMPLEMENT_FILTER_CLASS(TNorvaleSwipeFilter)

using fmx::TPointF;

// --- Matrices ----------------------------------------------------------------------------------

TFilterMatrix TFilterMatrix::Identity() {
  TFilterMatrix m;
  // Entries are addressed 1-based as row and column; points are row vectors, so row 3 carries the
  // translation.
  m.L(1, 1) = m.L(2, 2) = m.L(3, 3) = 1;
  return m;
}

TFilterMatrix TFilterMatrix::Translation(Single AX, Single AY) {
  TFilterMatrix m = Identity();
  m.L(3, 1) = AX;
  m.L(3, 2) = AY;
  return m;
}

TFilterMatrix TFilterMatrix::Scaling(Single AX, Single AY) {
  TFilterMatrix m = Identity();
  m.L(1, 1) = AX;
  m.L(2, 2) = AY;
  return m;
}

TFilterMatrix TFilterMatrix::Rotation(Single AAngle) {
  TFilterMatrix m = Identity();
  // In row-vector form, (x, y) becomes (x·c − y·s, x·s + y·c).
  const Single c = std::cos(AAngle), s = std::sin(AAngle);
  m.L(1, 1) = c;
  m.L(1, 2) = s;
  m.L(2, 1) = -s;
  m.L(2, 2) = c;
  return m;
}

TFilterMatrix TFilterMatrix::operator*(const TFilterMatrix& B) const {
  TFilterMatrix r;
  // A plain 3×3 product; with row vectors, A * B applies A first and then B.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) r.L(i, j) = L(i, 1) * B.L(1, j) + L(i, 2) * B.L(2, j) + L(i, 3) * B.L(3, j);
  return r;
}

TPointF TFilterMatrix::Transform(const TPointF& APoint) const {
  TPointF r{APoint.X * L(1, 1) + APoint.Y * L(2, 1) + L(3, 1), APoint.X * L(1, 2) + APoint.Y * L(2, 2) + L(3, 2)};
  // The divisor is the third column of rows 1 and 2 plus 1. It is used only when it is neither 0
  // nor 1, so affine matrices skip the division and a zero divisor leaves the point undivided.
  const Single w = APoint.X * L(1, 3) + APoint.Y * L(2, 3) + 1;
  if (w != 0 && w != 1) r = {r.X / w, r.Y / w};
  return r;
}

TFilterMatrix TFilterMatrix::Inverse() const {
  const Single a = L(1, 1), b = L(1, 2), c = L(1, 3);
  const Single d = L(2, 1), e = L(2, 2), f = L(2, 3);
  const Single g = L(3, 1), h = L(3, 2), i = L(3, 3);
  // Inverse by cofactors: the first row's cofactors give both the determinant and the first column
  // of the result.
  const Single c11 = e * i - f * h, c12 = f * g - d * i, c13 = d * h - e * g;
  const Single det = a * c11 + b * c12 + c * c13;
  // A near-singular matrix gives the identity instead of a division by zero. One example is a
  // matrix fitted to an output size of zero.
  if (std::fabs(det) < 1.0E-40f) return Identity();
  TFilterMatrix r;
  r.L(1, 1) = c11 / det;
  r.L(2, 1) = c12 / det;
  r.L(3, 1) = c13 / det;
  r.L(1, 2) = (c * h - b * i) / det;
  r.L(2, 2) = (a * i - c * g) / det;
  r.L(3, 2) = (b * g - a * h) / det;
  r.L(1, 3) = (b * f - c * e) / det;
  r.L(2, 3) = (c * d - a * f) / det;
  r.L(3, 3) = (a * e - b * d) / det;
  return r;
}

// --- Shader texts ------------------------------------------------------------------------------

namespace {

using K = fmx::TContextShaderVariableKind;
using V = fmx::TContextShaderVariable;

// The shared prelude of every generated shader: TEX0 is the texture coordinate, _Input is the
// source, and inside() tests a point against the closed unit square.
const char* const Header =
    "#version 430\r\n"
    "in vec4 TEX0;\r\n"
    "layout(location = 0) out vec4 o_FragColor;\r\n"
    "uniform sampler2D _Input;\r\n"
    "bool inside(vec2 p) { return all(greaterThanEqual(p, vec2(0.0))) && all(lessThanEqual(p, vec2(1.0))); }\r\n";

// Always writes at least one decimal, so GLSL reads the value as a float: -9 is written -9.0.
std::string Number(double AValue) { return rtl::FormatFloat("0.0##########", AValue); }

std::string AffineText() {
  // Each output texel is flipped to image coordinates, mapped through the two inverse-matrix
  // columns to a source position, and sampled with y flipped back. Positions outside the unit
  // square come out transparent.
  return std::string(Header) +
         "uniform vec3 _Matrix1;\r\n"
         "uniform vec3 _Matrix2;\r\n"
         "void main() {\r\n"
         "  vec2 c = vec2(TEX0.x, 1.0 - TEX0.y);\r\n"
         "  vec2 p = vec2(dot(c, _Matrix1.xy) + _Matrix1.z, dot(c, _Matrix2.xy) + _Matrix2.z);\r\n"
         "  o_FragColor = inside(p) ? texture(_Input, vec2(p.x, 1.0 - p.y)) : vec4(0.0);\r\n"
         "}\r\n";
}

// Image coordinates (y down) on both sides, as the other geometry filters read them, so
// that the corners land where the four points put them.
std::string ProjectiveText() {
  // _Matrix3 supplies the projective divisor, which is skipped when it is exactly 1.
  return std::string(Header) +
         "uniform vec3 _Matrix1;\r\n"
         "uniform vec3 _Matrix2;\r\n"
         "uniform vec3 _Matrix3;\r\n"
         "void main() {\r\n"
         "  vec2 c = vec2(TEX0.x, 1.0 - TEX0.y);\r\n"
         "  float z = dot(c, _Matrix3.xy) + _Matrix3.z;\r\n"
         "  vec2 p = vec2(dot(c, _Matrix1.xy) + _Matrix1.z, dot(c, _Matrix2.xy) + _Matrix2.z);\r\n"
         "  if (z != 1.0) p = p / z;\r\n"
         "  o_FragColor = inside(p) ? texture(_Input, vec2(p.x, 1.0 - p.y)) : vec4(0.0);\r\n"
         "}\r\n";
}

std::string CropText() {
  // Output coordinates from 0 to 1 are stretched onto the span from _LeftTop to _RightBottom
  // before sampling, so the output shows only that rectangle.
  return std::string(Header) +
         "uniform vec2 _LeftTop;\r\n"
         "uniform vec2 _RightBottom;\r\n"
         "void main() {\r\n"
         "  vec2 c = vec2(TEX0.x, 1.0 - TEX0.y) * (_RightBottom - _LeftTop) + _LeftTop;\r\n"
         "  o_FragColor = inside(c) ? texture(_Input, vec2(c.x, 1.0 - c.y)) : vec4(0.0);\r\n"
         "}\r\n";
}

std::string GaussianText(bool AVertical) {
  const char* axis = AVertical ? "y" : "x";
  // _Width is the texel count along the axis divided by the blur amount, so k / _Width is k blur
  // steps in unit coordinates. Every sample is clamped to the edge.
  std::string text = std::string(Header) + "uniform float _Width;\r\nvoid main() {\r\n  vec4 sum = vec4(0.0);\r\n  vec2 p;\r\n";
  // Nineteen taps, k = -8 to 10, read weights 0 to 18 of GaussianBlurWeights.
  for (int k = -8; k <= 10; ++k) {
    // One texel to the left of the table's offsets: the table's weights peak at k = 1.
    text += std::string("  p = TEX0.xy; p.") + axis + " = clamp(p." + axis + " + " + Number(k - 1) +
            " / _Width, 0.0, 1.0); sum += texture(_Input, p) * " +
            rtl::FormatFloat("0.0000000000", GaussianBlurWeights[k + 8]) + ";\r\n";
  }
  return text + "  o_FragColor = sum;\r\n}\r\n";
}

// The 15-tap alpha sum along one axis, as "a".
std::string AlphaSum(bool AVertical) {
  const char* axis = AVertical ? "y" : "x";
  std::string text = "  float a = 0.0;\r\n  vec2 p;\r\n";
  // Fifteen taps, from -7 to 7, share weights by distance as GlowWeights[|k|], so only entries 0
  // to 7 are read.
  for (int k = -7; k <= 7; ++k)
    text += std::string("  p = TEX0.xy; p.") + axis + " = clamp(p." + axis + " + " + Number(k) +
            " / _Width, 0.0, 1.0); a += texture(_Input, p).a * " +
            rtl::FormatFloat("0.0000000000", GlowWeights[static_cast<std::size_t>(std::abs(k))]) + ";\r\n";
  return text;
}

std::string GlowHText(bool AInner) {
  // The first glow pass keeps only alpha, on black: the blurred coverage for the outer glow, or
  // its complement for the inner glow.
  return std::string(Header) + "uniform float _Width;\r\nvoid main() {\r\n" + AlphaSum(false) +
         (AInner ? "  o_FragColor = vec4(0.0, 0.0, 0.0, 1.0 - a);\r\n" : "  o_FragColor = vec4(0.0, 0.0, 0.0, a);\r\n") +
         "}\r\n";
}

std::string GlowVText() {
  // The second pass blurs that alpha along y and scales the whole fill colour, alpha included, by
  // the result.
  return std::string(Header) + "uniform float _Width;\r\nuniform vec4 _FillColor;\r\nvoid main() {\r\n" +
         AlphaSum(true) + "  o_FragColor = _FillColor * a;\r\n}\r\n";
}

std::string InnerGlowVText(bool AMac) {
  // The inner glow is then multiplied by the original image's alpha so it shows only inside the
  // shape. The Mac text reads _Original with y flipped.
  return std::string(Header) + "uniform sampler2D _Original;\r\nuniform float _Width;\r\nuniform vec4 _FillColor;\r\n" +
         "void main() {\r\n" + AlphaSum(true) +
         (AMac ? "  o_FragColor = _FillColor * a * texture(_Original, vec2(TEX0.x, 1.0 - TEX0.y)).a;\r\n"
               : "  o_FragColor = _FillColor * a * texture(_Original, TEX0.xy).a;\r\n") +
         "}\r\n";
}

std::string ReflectionText() {
  // The fade runs from 1 − TEX0.y = 0 up to _Length. With _Length 0.5, a texel at 1 − TEX0.y =
  // 0.25 gets t = 0.5 and keeps half its colour, times _Opacity.
  return std::string(Header) +
         "uniform float _Opacity;\r\n"
         "uniform float _Length;\r\n"
         "void main() {\r\n"
         "  vec4 colour = texture(_Input, vec2(TEX0.x, 1.0 - TEX0.y));\r\n"
         // A reflection of no length has faded out entirely.
         "  float t = _Length > 0.0 ? clamp((1.0 - TEX0.y) / _Length, 0.0, 1.0) : 1.0;\r\n"
         "  o_FragColor = colour * (1.0 - t) * _Opacity;\r\n"
         "}\r\n";
}

// Works in image coordinates (y down), where the fold geometry lives; every texture is
// read at (x, 1 - y).
std::string SwipeText() {
  // main tests each texel t against the fold line LineAB and its parallel LineAB1, both given as
  // slope and intercept. Texels between the two lines are pushed along A1 to A by (l / Len)⁴ · Len
  // · 0.1, where l is the kx-scaled horizontal distance to LineAB1. page() picks the back texture
  // mirrored across the fold inside triangle A, B, C, the target inside A1, B, C, and the input
  // elsewhere. inTriangle needs strictly same-signed crosses, so edge points fall outside. Texels
  // within 0.001 of LineAB1 take page(t, t) unshifted.
  return std::string(Header) +
         "uniform sampler2D _Target;\r\n"
         "uniform sampler2D _Back;\r\n"
         "uniform vec2 _APoint;\r\n"
         "uniform vec2 _A1Point;\r\n"
         "uniform vec2 _BPoint;\r\n"
         "uniform vec2 _CPoint;\r\n"
         "uniform vec2 _LineAB;\r\n"
         "uniform vec2 _LineAB1;\r\n"
         "uniform float _K;\r\n"
         "uniform float _Len;\r\n"
         "vec4 sampleAt(sampler2D s, vec2 q) { return texture(s, vec2(q.x, 1.0 - q.y)); }\r\n"
         "float cross2(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }\r\n"
         "bool inTriangle(vec2 q, vec2 x, vec2 b, vec2 c) {\r\n"
         "  float c1 = cross2(x - q, b - q);\r\n"
         "  float c2 = cross2(b - q, c - q);\r\n"
         "  float c3 = cross2(c - q, x - q);\r\n"
         "  return c1 * c2 > 0.0 && c2 * c3 > 0.0;\r\n"
         "}\r\n"
         "vec4 page(vec2 q, vec2 t) {\r\n"
         "  if (inTriangle(q, _APoint, _BPoint, _CPoint)) {\r\n"
         "    vec2 ks = vec2(_K, 1.0);\r\n"
         "    vec2 a = _APoint * ks;\r\n"
         "    vec2 a1 = _A1Point * ks;\r\n"
         "    vec2 n = normalize(a - a1);\r\n"
         "    vec2 s = q * ks;\r\n"
         "    s = s - 2.0 * n * dot(n, s);\r\n"
         "    s = s - ((a1 - 2.0 * n * dot(n, a1)) - a);\r\n"
         "    s.y = 1.0 - s.y;\r\n"
         "    s.x = s.x / _K;\r\n"
         "    return sampleAt(_Back, s);\r\n"
         "  }\r\n"
         "  if (inTriangle(q, _A1Point, _BPoint, _CPoint)) return sampleAt(_Target, t);\r\n"
         "  return sampleAt(_Input, q);\r\n"
         "}\r\n"
         "void main() {\r\n"
         "  vec2 t = vec2(TEX0.x, 1.0 - TEX0.y);\r\n"
         "  float d0 = t.y - (_LineAB.x * t.x + _LineAB.y);\r\n"
         "  float d1 = t.y - (_LineAB1.x * t.x + _LineAB1.y);\r\n"
         "  vec4 result;\r\n"
         "  if (d0 * d1 < 0.0) {\r\n"
         "    vec2 cc = vec2((t.y - _LineAB1.y) / _LineAB1.x, t.y);\r\n"
         "    float kx = length(_APoint - _A1Point) / (_CPoint - _A1Point).x;\r\n"
         "    float l = kx * (cc - t).x;\r\n"
         "    float r = l / _Len;\r\n"
         "    r = r * r;\r\n"
         "    float shift = r * r * _Len * 0.1;\r\n"
         "    vec2 q = t + shift * normalize(_A1Point - _APoint);\r\n"
         "    result = inside(q) ? page(q, t) : sampleAt(_Target, t);\r\n"
         "  } else {\r\n"
         "    result = page(t, t);\r\n"
         "  }\r\n"
         "  if (abs(_LineAB1.x * t.x + _LineAB1.y - t.y) < 0.001) result = page(t, t);\r\n"
         "  o_FragColor = result;\r\n"
         "}\r\n";
}

fmx::TContextShaderVariables VariablesOf(const std::string& AName) {
  // These names must match the shader uniforms in FilterShaderText without their leading
  // underscore.
  const V input = V::Create("Input", K::Texture, 0, 0);
  if (AName == "affine.fps") return {input, V::Create("Matrix1", K::Float3, 1, 1), V::Create("Matrix2", K::Float3, 2, 1)};
  if (AName == "projective.fps")
    return {input, V::Create("Matrix1", K::Float3, 1, 1), V::Create("Matrix2", K::Float3, 2, 1),
            V::Create("Matrix3", K::Float3, 3, 1)};
  if (AName == "crop.fps")
    return {input, V::Create("LeftTop", K::Float2, 1, 1), V::Create("RightBottom", K::Float2, 2, 1)};
  if (AName == "glowv.fps")
    return {input, V::Create("Width", K::Float, 1, 1), V::Create("FillColor", K::Vector, 2, 1)};
  if (AName == "innerglowv.fps")
    return {input, V::Create("Original", K::Texture, 1, 0), V::Create("Width", K::Float, 2, 1),
            V::Create("FillColor", K::Vector, 3, 1)};
  if (AName == "Reflection.fps")
    return {input, V::Create("Opacity", K::Float, 1, 1), V::Create("Length", K::Float, 2, 1)};
  if (AName == "SwipeFlatTransition.fps")
    return {V::Create("APoint", K::Float2, 0, 1),   V::Create("A1Point", K::Float2, 1, 1),
            V::Create("BPoint", K::Float2, 2, 1),   V::Create("CPoint", K::Float2, 3, 1),
            V::Create("LineAB", K::Float2, 4, 1),   V::Create("LineAB1", K::Float2, 5, 1),
            V::Create("K", K::Float, 6, 1),         V::Create("Len", K::Float, 7, 1),
            input,                                  V::Create("Target", K::Texture, 1, 0),
            V::Create("Back", K::Texture, 2, 0)};
  // Any other name, including the blur passes and the first glow passes, gets the input texture
  // and Width.
  return {input, V::Create("Width", K::Float, 1, 1)};
}

std::shared_ptr<fmx::TContextShader> PixelShader(const std::string& AName) {
  std::vector<fmx::TContextShaderSource> sources = {
      fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, FilterShaderText(AName), VariablesOf(AName))};
  // Only the inner glow's vertical pass also gets a Mac source, with the same variables.
  if (AName == "innerglowv.fps")
    sources.push_back(
        fmx::TContextShaderSource::Create(fmx::TContextShaderArch::Mac, InnerGlowMacShaderText(), VariablesOf(AName)));
  return fmx::TFilter::SharedShader(AName, fmx::TContextShaderKind::PixelShader, std::move(sources));
}

Integer RoundSize(Single AValue) { return static_cast<Integer>(std::nearbyint(AValue)); }

// The output box of the unit square through M, and M made to map it onto [0, 1]^2.
void FitOutput(TFilterMatrix& AMatrix, TFilterMatrix& AInverse, Integer& AWidth, Integer& AHeight) {
  Single minX = 100, minY = 100, maxX = -100, maxY = -100;
  for (const TPointF corner : {TPointF{1, 1}, TPointF{0, 1}, TPointF{0, 0}, TPointF{1, 0}}) {
    const TPointF p = AMatrix.Transform(corner);
    minX = std::min(minX, p.X);
    minY = std::min(minY, p.Y);
    maxX = std::max(maxX, p.X);
    maxY = std::max(maxY, p.Y);
  }
  const Single inWidth = static_cast<Single>(AWidth), inHeight = static_cast<Single>(AHeight);
  // The output size is the input size times the box the corners span. With Scale 2 and no
  // rotation, the affine corners span 0 to 2, so a 100×100 input gives a 200×200 output.
  AWidth = RoundSize(inWidth * (maxX - minX));
  AHeight = RoundSize(inHeight * (maxY - minY));
  // The fit scales by input over output and moves the box's minimum to 0. In that example it
  // scales by 0.5, so M becomes the identity; a zero size gives a zero scale, whose inverse falls
  // back to the identity.
  TFilterMatrix fit = TFilterMatrix::Scaling(AWidth != 0 ? inWidth / static_cast<Single>(AWidth) : 0,
                                             AHeight != 0 ? inHeight / static_cast<Single>(AHeight) : 0);
  fit.L(3, 1) = -minX * fit.L(1, 1);
  fit.L(3, 2) = -minY * fit.L(2, 2);
  AMatrix = AMatrix * fit;
  AInverse = AMatrix.Inverse();
}

void SetMatrixRows(fmx::TContext3D* AContext, const TFilterMatrix& AInverse, bool AProjective) {
  const auto set = [&](const char* AName, int ACol) {
    // Column c of the inverse becomes uniform MatrixN, matching Transform: the shader computes p.x
    // = x·L11 + y·L21 + L31.
    const fmx::TVector3D v{AInverse.L(1, ACol), AInverse.L(2, ACol), AInverse.L(3, ACol), 0};
    AContext->SetShaderVariable(AName, std::span<const fmx::TVector3D>(&v, 1));
  };
  set("Matrix1", 1);
  set("Matrix2", 2);
  // The third column holds the projective terms and is sent only for the perspective shader.
  if (AProjective) set("Matrix3", 3);
}

// Bounds for every point parameter of these filters.
const TPointF PointMin{0, 0};
const TPointF PointMax{65535, 65535};

}  // namespace

// Maps a shader name to its generated GLSL; an unknown name gives an empty string.
std::string FilterShaderText(const std::string& AName) {
  if (AName == "affine.fps") return AffineText();
  if (AName == "projective.fps") return ProjectiveText();
  if (AName == "crop.fps") return CropText();
  if (AName == "gaussianblurh.fps") return GaussianText(false);
  if (AName == "gaussianblurv.fps") return GaussianText(true);
  if (AName == "glowh.fps") return GlowHText(false);
  if (AName == "innerglowh.fps") return GlowHText(true);
  if (AName == "glowv.fps") return GlowVText();
  if (AName == "innerglowv.fps") return InnerGlowVText(false);
  if (AName == "Reflection.fps") return ReflectionText();
  if (AName == "SwipeFlatTransition.fps") return SwipeText();
  return std::string();
}

std::string InnerGlowMacShaderText() { return InnerGlowVText(true); }

// --- Affine ------------------------------------------------------------------------------------

TNorvaleAffineFilter::TNorvaleAffineFilter() {
  SetPassShader(0, PixelShader("affine.fps"));
  SetAntiAlias(true);
}

fmx::TFilterRec TNorvaleAffineFilter::FilterAttr() {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create("AffineTransform", "Applies an affine transform to an image.",
                                 {R::Create("Center", "The center point of the rotation.", TPointF{150, 150}, PointMin,
                                            PointMax),
                                  R::Create("Rotation", "Rotation angle in degrees.", 0.0f, -180.0f, 180.0f),
                                  R::Create("Scale", "Scale value as floating.", 1.0f, 0.05f, 4.0f)});
}

void TNorvaleAffineFilter::CalcTransform(Integer AWidth, Integer AHeight) {
  const Single w = static_cast<Single>(AWidth), h = static_cast<Single>(AHeight);
  const TPointF center = ValueAsPoint("Center");
  const TPointF c{center.X / w, center.Y / h};
  const Single scale = ValueAsFloat("Scale");
  // Degrees to radians: 90 becomes about 1.5708.
  const Single angle = ValueAsFloat("Rotation") * 0.0174532924f;
  // Read left to right: move the center to the origin, stretch to pixels so the aspect ratio does
  // not skew the rotation, rotate, and shrink back to unit coordinates. Then move the center back
  // and scale about the top-left corner.
  FMatrix = TFilterMatrix::Translation(-c.X, -c.Y) * TFilterMatrix::Scaling(w, h) * TFilterMatrix::Rotation(angle) *
            TFilterMatrix::Scaling(1 / w, 1 / h) * TFilterMatrix::Translation(c.X, c.Y) *
            TFilterMatrix::Scaling(scale, scale);
}

void TNorvaleAffineFilter::CalcOutputSize(Integer& AWidth, Integer& AHeight) {
  // FInvMatrix is set only here, so SetupPassShader relies on this having run for the current
  // values and size.
  CalcTransform(AWidth, AHeight);
  FitOutput(FMatrix, FInvMatrix, AWidth, AHeight);
}

void TNorvaleAffineFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  SetMatrixRows(AContext, FInvMatrix, false);
}

// --- Perspective -------------------------------------------------------------------------------

TNorvalePerspectiveFilter::TNorvalePerspectiveFilter() {
  SetPassShader(0, PixelShader("projective.fps"));
  SetAntiAlias(true);
}

fmx::TFilterRec TNorvalePerspectiveFilter::FilterAttr() {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create(
      "PerspectiveTransform", "Applies an perspective transform to an image.",
      {R::Create("TopLeft", "Top left point of result transformation.", TPointF{0, 0}, PointMin, PointMax),
       R::Create("TopRight", "Top right point of result transformation.", TPointF{300, 0}, PointMin, PointMax),
       R::Create("BottomRight", "Bottom right point of result transformation.", TPointF{350, 300}, PointMin, PointMax),
       R::Create("BottomLeft", "Bottom left point of result transformation.", TPointF{0, 300}, PointMin, PointMax)});
}

void TNorvalePerspectiveFilter::CalcTransform(Integer AWidth, Integer AHeight) {
  const Single w = static_cast<Single>(AWidth), h = static_cast<Single>(AHeight);
  const auto corner = [&](const char* AName) {
    const TPointF p = ValueAsPoint(AName);
    return TPointF{p.X / w, p.Y / h};
  };
  // Corners in unit coordinates, in the order that the square's (0,0), (1,0), (1,1) and (0,1) map
  // to.
  const TPointF p0 = corner("TopLeft"), p1 = corner("TopRight"), p2 = corner("BottomRight"), p3 = corner("BottomLeft");
  // Maps the unit square to a quadrilateral. sx and sy vanish for a parallelogram, which leaves g
  // and hh at 0 and the map affine.
  const Single sx = p0.X - p1.X + p2.X - p3.X, sy = p0.Y - p1.Y + p2.Y - p3.Y;
  const Single dx1 = p1.X - p2.X, dx2 = p3.X - p2.X, dy1 = p1.Y - p2.Y, dy2 = p3.Y - p2.Y;
  const Single den = dx1 * dy2 - dx2 * dy1;
  FMatrix = TFilterMatrix{};
  // When p1 − p2 and p3 − p2 are parallel, FMatrix stays default-constructed and the rest is
  // skipped.
  if (den == 0) return;
  // With the defaults on a 300×300 input, p2 = (7/6, 1), sx = 1/6, sy = 0, den = -7/6, g = 0 and
  // hh = -1/7. Corner (1, 1) then maps to (1, 6/7) / (6/7) = (7/6, 1).
  const Single g = (sx * dy2 - dx2 * sy) / den;
  const Single hh = (dx1 * sy - sx * dy1) / den;
  FMatrix.L(1, 1) = p1.X - p0.X + g * p1.X;
  FMatrix.L(2, 1) = p3.X - p0.X + hh * p3.X;
  FMatrix.L(3, 1) = p0.X;
  FMatrix.L(1, 2) = p1.Y - p0.Y + g * p1.Y;
  FMatrix.L(2, 2) = p3.Y - p0.Y + hh * p3.Y;
  FMatrix.L(3, 2) = p0.Y;
  FMatrix.L(1, 3) = g;
  FMatrix.L(2, 3) = hh;
  FMatrix.L(3, 3) = 1;
}

void TNorvalePerspectiveFilter::CalcOutputSize(Integer& AWidth, Integer& AHeight) {
  CalcTransform(AWidth, AHeight);
  FitOutput(FMatrix, FInvMatrix, AWidth, AHeight);
}

void TNorvalePerspectiveFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  SetMatrixRows(AContext, FInvMatrix, true);
}

// --- Crop --------------------------------------------------------------------------------------

TNorvaleCropFilter::TNorvaleCropFilter() { SetPassShader(0, PixelShader("crop.fps")); }

fmx::TFilterRec TNorvaleCropFilter::FilterAttr() {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create(
      "Crop", "The size and shape of the cropped image depend on the rectangle you specify.",
      {R::Create("LeftTop", "Left-top corner of cropping rect", TPointF{0, 0}, PointMin, PointMax),
       R::Create("RightBottom", "", TPointF{150, 150}, PointMin, PointMax)});
}

void TNorvaleCropFilter::CalcOutputSize(Integer& AWidth, Integer& AHeight) {
  // A rectangle from (10, 20) to (160, 120) gives a 150×100 output.
  const TPointF lt = ValueAsPoint("LeftTop"), rb = ValueAsPoint("RightBottom");
  // A rectangle turned inside out has nothing in it.
  AWidth = std::max<Integer>(RoundSize(rb.X - lt.X), 0);
  AHeight = std::max<Integer>(RoundSize(rb.Y - lt.Y), 0);
}

// --- Gaussian blur -----------------------------------------------------------------------------

TNorvaleGaussianBlurFilter::TNorvaleGaussianBlurFilter() {
  SetPassShader(0, PixelShader("gaussianblurh.fps"));
  SetPassShader(1, PixelShader("gaussianblurv.fps"));
  SetPassCount(2);
}

fmx::TFilterRec TNorvaleGaussianBlurFilter::FilterAttr() {
  return fmx::TFilterRec::Create("GaussianBlur", "An effect that GaussianBlurs.",
                                 {fmx::TFilterValueRec::Create("BlurAmount", "The GaussianBlur factor.", 1.0f, 0.01f, 10.0f)});
}

void TNorvaleGaussianBlurFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  // Pass 0 blurs along x and uses the input width; pass 1 blurs along y and uses the height. 200
  // pixels at BlurAmount 2 gives Width 100, with taps two texels apart.
  const Single size = static_cast<Single>(APass == 0 ? InputWidth() : InputHeight());
  SetFloat(AContext, "Width", size / ValueAsFloat("BlurAmount"));
}

// --- Glow and inner glow -----------------------------------------------------------------------

namespace {

fmx::TFilterRec GlowAttr(const char* AName) {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create(AName, "An effect that add glow.",
                                 {R::Create("BlurAmount", "The blur factor.", 0.7f, 0.01f, 10.0f),
                                  R::Create("Color", "The glow color.", fmx::TAlphaColor(0xFFFFD700))});
}

}  // namespace

TNorvaleGlowFilter::TNorvaleGlowFilter() {
  SetPassShader(0, PixelShader("glowh.fps"));
  SetPassShader(1, PixelShader("glowv.fps"));
  SetPassCount(2);
}

fmx::TFilterRec TNorvaleGlowFilter::FilterAttr() { return GlowAttr("GlowFilter"); }

void TNorvaleGlowFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  const Single size = static_cast<Single>(APass == 0 ? InputWidth() : InputHeight());
  // The extra division by 1.5 spreads the glow taps: 200 pixels at BlurAmount 0.7 gives a Width of
  // about 190.5.
  SetFloat(AContext, "Width", size / ValueAsFloat("BlurAmount") / 1.5f);
  if (APass == 1) {
    const fmx::TAlphaColor c = ValueAsColor("Color");
    // The colour goes in as components from 0 to 1, and only for the vertical pass, which does the
    // tinting.
    SetVector(AContext, "FillColor", fmx::AlphaColorR(c) / 255.0f, fmx::AlphaColorG(c) / 255.0f,
              fmx::AlphaColorB(c) / 255.0f, fmx::AlphaColorA(c) / 255.0f);
  }
}

TNorvaleInnerGlowFilter::TNorvaleInnerGlowFilter() {
  SetPassShader(0, PixelShader("innerglowh.fps"));
  SetPassShader(1, PixelShader("innerglowv.fps"));
  SetPassCount(2);
}

fmx::TFilterRec TNorvaleInnerGlowFilter::FilterAttr() { return GlowAttr("InnerGlowFilter"); }

void TNorvaleInnerGlowFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  const Single size = static_cast<Single>(APass == 0 ? InputWidth() : InputHeight());
  SetFloat(AContext, "Width", size / ValueAsFloat("BlurAmount") / 1.5f);
  if (APass == 1) {
    const fmx::TAlphaColor c = ValueAsColor("Color");
    SetVector(AContext, "FillColor", fmx::AlphaColorR(c) / 255.0f, fmx::AlphaColorG(c) / 255.0f,
              fmx::AlphaColorB(c) / 255.0f, fmx::AlphaColorA(c) / 255.0f);
    // The vertical pass also binds the filter's input texture as Original, whose alpha masks the
    // glow.
    AContext->SetShaderVariable("Original", InputTexture());
  }
}

// --- Reflection --------------------------------------------------------------------------------

TNorvaleReflectionFilter::TNorvaleReflectionFilter() { SetPassShader(0, PixelShader("Reflection.fps")); }

fmx::TFilterRec TNorvaleReflectionFilter::FilterAttr() {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create("ReflectionFilter", "An reflection effect.",
                                 {R::Create("Opacity", "The opacity of result image.", 1.0f, 0.0f, 1.0f),
                                  R::Create("Length", "The length of reflection.", 0.5f, 0.0f, 1.0f)});
}

// --- Swipe -------------------------------------------------------------------------------------

TNorvaleSwipeFilter::TNorvaleSwipeFilter() {
  SetPassShader(0, PixelShader("SwipeFlatTransition.fps"));
  SetSecondTextureName(std::string());
}

fmx::TFilterRec TNorvaleSwipeFilter::FilterAttr() {
  using R = fmx::TFilterValueRec;
  return fmx::TFilterRec::Create("SwipeTransition", "A swipe transition effect.",
                                 {R::Create("MousePoint", "The point of coursor", TPointF{5, 5}, PointMin, PointMax),
                                  R::Create("CornerPoint", "The point of corner", TPointF{0, 0}, PointMin, PointMax),
                                  R::Create("Deep", "The deep of fold", 50.0f, 0.0f, 100.0f),
                                  R::CreateBitmap("Target", "Target desription"),
                                  R::CreateBitmap("Back", "Back page texture")});
}

void TNorvaleSwipeFilter::CalcOutputSize(Integer& AWidth, Integer& AHeight) {
  // An empty size leaves the fold fields as the previous call set them.
  if (AWidth == 0 || AHeight == 0) return;
  const Single w = static_cast<Single>(AWidth), h = static_cast<Single>(AHeight);
  TPointF a = ValueAsPoint("MousePoint");
  TPointF a1 = ValueAsPoint("CornerPoint");
  if (a.X == w) a.X = w - 0.1f;
  else if (a.X == 0) a.X = 0.1f;
  if (a.Y == h) a.Y = h - 0.1f;
  else if (a.Y == 0) a.Y = 0.1f;
  // The corner snaps to the nearest page corner: on a 400-pixel-wide page, x = 250 is past 200 and
  // becomes 400.
  a1.X = a1.X - w / 2 > 0 ? w : 0;
  a1.Y = a1.Y - h / 2 > 0 ? h : 0;
  Single len = ValueAsFloat("Deep");
  // m is the midpoint between mouse and corner; the fold line passes through it, perpendicular to
  // the line joining them.
  TPointF m = (a + a1) / 2;
  if (m.X < 0 || m.X > w || m.Y < 0 || m.Y > h) {
    // The mouse is off the page: the fold turns about the next corner instead.
    TPointF o{0, 0};
    if (a1.X > m.X && m.X < 0) o.X = w;
    else if (a1.X < m.X && m.X > w) o.X = -w;
    if (a1.Y > m.Y && m.Y < 0) o.Y = h;
    else if (a1.Y < m.Y && m.Y > h) o.Y = -h;
    const TPointF corner = a1 + o;
    const TPointF v = m - a1;
    // s1 is the slope from the corner to m and s2 its perpendicular. p is where the line through
    // the new corner with slope s1 meets the perpendicular through m. The mouse then becomes the
    // new corner mirrored through p.
    const Single s1 = v.Y / v.X, s2 = -v.X / v.Y;
    TPointF p;
    p.X = (m.Y - corner.Y + s1 * corner.X - s2 * m.X) / (s1 - s2);
    p.Y = corner.Y + s1 * (p.X - corner.X);
    a = p * 2 - corner;
    a1 = corner;
    m = (a + a1) / 2;
  }
  const TPointF d = (a - a1) / 2;
  // With d.Y = 0 the fold would be vertical, and with k = 0 below, C would lie at infinity. Both
  // returns keep the previous fields.
  if (d.Y == 0) return;
  const Single k = -d.X / d.Y;
  const Single b = m.Y - m.X * k;
  // B is the fold line at the corner's x, and C the fold line at the corner's y. On a 100×100 page
  // with mouse (60, 60) and corner (100, 100): m = (80, 80), d = (-20, -20), k = -1, b = 160, B =
  // (100, 60) and C = (60, 100).
  const TPointF bp{a1.X, k * a1.X + b};
  if (k == 0) return;
  const TPointF cp{(a1.Y - b) / k, a1.Y};
  // LineAB1 runs through q, Deep pixels from m toward the mouse. With Deep 50 in that example, q ≈
  // (44.6, 44.6) and b1 ≈ 89.3.
  const TPointF q = m + d * (len / d.Length());
  const Single b1 = q.Y - q.X * k;
  const auto unit = [&](const TPointF& APoint) { return TPointF{APoint.X / w, APoint.Y / h}; };
  FAPoint = unit(a);
  FA1Point = unit(a1);
  FBPoint = unit(bp);
  FCPoint = unit(cp);
  // Lines are rescaled to unit coordinates as y/h = (k·w/h)·(x/w) + b/h. FK is the aspect ratio
  // the shader multiplies x by when it mirrors, and the depth is stored as a fraction of the
  // width.
  FLineAB = {k * w / h, b / h};
  FLineAB1 = {k * w / h, b1 / h};
  FK = w / h;
  len = len / w;
  FLength = len;
}

void TNorvaleSwipeFilter::SetupPassShader(fmx::TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  // These uniforms come from the last CalcOutputSize; the base setup runs after them.
  for (const auto& [name, point] : {std::pair{"APoint", FAPoint}, std::pair{"A1Point", FA1Point},
                                    std::pair{"BPoint", FBPoint}, std::pair{"CPoint", FCPoint},
                                    std::pair{"LineAB", FLineAB}, std::pair{"LineAB1", FLineAB1}})
    SetVector(AContext, name, point.X, point.Y);
  SetFloat(AContext, "K", FK);
  SetFloat(AContext, "Len", FLength);
  fmx::TFilter::SetupPassShader(AContext, APass);
}

// --- Registration ------------------------------------------------------------------------------

void ReregisterFilters() {
  using M = fmx::TFilterManager;
  // UnInitialize runs before the registrations.
  M::UnInitialize();
  M::RegisterFilter("Geometry", TNorvaleAffineFilter::ClassRef());
  M::RegisterFilter("Geometry", TNorvalePerspectiveFilter::ClassRef());
  M::RegisterFilter("Geometry", TNorvaleCropFilter::ClassRef());
  M::RegisterFilter("Blur", TNorvaleGaussianBlurFilter::ClassRef());
  M::RegisterFilter("Style", TNorvaleGlowFilter::ClassRef());
  M::RegisterFilter("Style", TNorvaleInnerGlowFilter::ClassRef());
  M::RegisterFilter("Style", TNorvaleReflectionFilter::ClassRef());
  M::RegisterFilter("Transition", TNorvaleSwipeFilter::ClassRef());
}

void FinalizeFilterContexts() {
  fmx::TFilterManager::ResetContextList();
  fmx::TFilterManager::ResizeContext(0, 0);
}

}  // namespace Norvale
