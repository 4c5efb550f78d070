// The engine's eight image filters for the framework's filter system: affine and
// perspective transforms, crop, a two-pass Gaussian blur, glow, inner glow, a reflection
// fade and a page-curl transition. ReregisterFilters puts them in the framework's filter
// manager in place of whatever it held; the engine's start-up calls it.
#pragma once

#include <array>
#include <string>

#include "fmx/Filter.h"
#include "fmx/Types2D.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Integer;
using rtl::Single;

// A 3 x 3 matrix for a row vector [x y 1] times it, stored e0..e8 as L11, L12, L31, L21,
// L22, L32, L13, L23, L33 (translation in L31, L32; projective terms in L13, L23).
struct TFilterMatrix {
  std::array<Single, 9> E{};

  static TFilterMatrix Identity();
  static TFilterMatrix Translation(Single AX, Single AY);
  static TFilterMatrix Scaling(Single AX, Single AY);
  // [[cos, sin], [-sin, cos]] for AAngle in radians.
  static TFilterMatrix Rotation(Single AAngle);

  // The element of row ARow and column ACol (1 to 3).
  Single L(int ARow, int ACol) const { return E[Index(ARow, ACol)]; }
  Single& L(int ARow, int ACol) { return E[Index(ARow, ACol)]; }

  // A applied first, then B.
  TFilterMatrix operator*(const TFilterMatrix& B) const;
  // (x L11 + y L21 + L31, x L12 + y L22 + L32), divided by w = x L13 + y L23 + 1 when w is
  // neither 0 nor 1.
  fmx::TPointF Transform(const fmx::TPointF& APoint) const;
  // The adjugate over the determinant; the identity when |determinant| is below 1.0E-40.
  TFilterMatrix Inverse() const;
  bool operator==(const TFilterMatrix&) const = default;

  static constexpr int Index(int ARow, int ACol) {
    constexpr int map[3][3] = {{0, 1, 6}, {3, 4, 7}, {2, 5, 8}};
    return map[ARow - 1][ACol - 1];
  }
};

class TNorvaleAffineFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleAffineFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleAffineFilter)
 public:
  TNorvaleAffineFilter();
  static fmx::TFilterRec FilterAttr();
  // M for an input of AWidth x AHeight: rotation about Center, then the scale.
  virtual void CalcTransform(Integer AWidth, Integer AHeight);
  const TFilterMatrix& Matrix() const { return FMatrix; }
  const TFilterMatrix& InvMatrix() const { return FInvMatrix; }
  void CalcOutputSize(Integer& AWidth, Integer& AHeight) override;

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;
  TFilterMatrix FMatrix;
  TFilterMatrix FInvMatrix;
};

class TNorvalePerspectiveFilter : public fmx::TFilter {
  NV_CLASS(TNorvalePerspectiveFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvalePerspectiveFilter)
 public:
  TNorvalePerspectiveFilter();
  static fmx::TFilterRec FilterAttr();
  // M maps the unit square onto the quadrilateral of the four corner points.
  virtual void CalcTransform(Integer AWidth, Integer AHeight);
  const TFilterMatrix& Matrix() const { return FMatrix; }
  const TFilterMatrix& InvMatrix() const { return FInvMatrix; }
  void CalcOutputSize(Integer& AWidth, Integer& AHeight) override;

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;
  TFilterMatrix FMatrix;
  TFilterMatrix FInvMatrix;
};

class TNorvaleCropFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleCropFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleCropFilter)
 public:
  TNorvaleCropFilter();
  static fmx::TFilterRec FilterAttr();
  // RightBottom - LeftTop, rounded; 0 where RightBottom is above or left of LeftTop.
  void CalcOutputSize(Integer& AWidth, Integer& AHeight) override;
};

class TNorvaleGaussianBlurFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleGaussianBlurFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleGaussianBlurFilter)
 public:
  TNorvaleGaussianBlurFilter();
  static fmx::TFilterRec FilterAttr();

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;
};

class TNorvaleGlowFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleGlowFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleGlowFilter)
 public:
  TNorvaleGlowFilter();
  static fmx::TFilterRec FilterAttr();

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;
};

class TNorvaleInnerGlowFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleInnerGlowFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleInnerGlowFilter)
 public:
  TNorvaleInnerGlowFilter();
  static fmx::TFilterRec FilterAttr();

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;
};

class TNorvaleReflectionFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleReflectionFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleReflectionFilter)
 public:
  TNorvaleReflectionFilter();
  static fmx::TFilterRec FilterAttr();
};

class TNorvaleSwipeFilter : public fmx::TFilter {
  NV_CLASS(TNorvaleSwipeFilter, fmx::TFilter)
  NV_FILTER_CLASS(TNorvaleSwipeFilter)
 public:
  TNorvaleSwipeFilter();
  static fmx::TFilterRec FilterAttr();
  // The fold geometry for an input of AWidth x AHeight (the output keeps that size).
  void CalcOutputSize(Integer& AWidth, Integer& AHeight) override;

  // The geometry of the last CalcOutputSize, in texture units.
  fmx::TPointF APoint() const { return FAPoint; }
  fmx::TPointF A1Point() const { return FA1Point; }
  fmx::TPointF BPoint() const { return FBPoint; }
  fmx::TPointF CPoint() const { return FCPoint; }
  fmx::TPointF LineAB() const { return FLineAB; }
  fmx::TPointF LineAB1() const { return FLineAB1; }
  Single K() const { return FK; }
  Single Length() const { return FLength; }

 protected:
  void SetupPassShader(fmx::TContext3D* AContext, Integer APass) override;

 private:
  fmx::TPointF FAPoint, FA1Point, FBPoint, FCPoint, FLineAB, FLineAB1;
  Single FK = 0;
  Single FLength = 0;
};

// The Gaussian blur's weights for the taps k = -8 .. 10 (in that order), and the glow's by
// |k| = 0 .. 7.
inline constexpr std::array<double, 19> GaussianBlurWeights = {
    0.0388725400, 0.0431734808, 0.0473619401, 0.0513192490, 0.0549249202, 0.0580626540, 0.0606265292,
    0.0625268966, 0.0636955872, 0.0388725400, 0.0636955872, 0.0625268966, 0.0606265292, 0.0580626540,
    0.0549249202, 0.0513192490, 0.0473619401, 0.0431734808, 0.0388725400};
inline constexpr std::array<double, 8> GlowWeights = {0.0988529697, 0.0968955457, 0.0912527889, 0.0825689360,
                                                      0.0717819855, 0.0599573553, 0.0481169038, 0.0345378630};

// The pixel shader sources by their registered names ("affine.fps", ...), GLSL.
std::string FilterShaderText(const std::string& AName);
// The inner glow's second pass for the framework's Mac architecture (kept, not used here).
std::string InnerGlowMacShaderText();

// Empties the framework's filter manager and registers the eight filters: affine,
// perspective and crop under "Geometry", the Gaussian blur under "Blur", glow, inner glow
// and reflection under "Style", the swipe under "Transition".
void ReregisterFilters();

// Frees the contexts the filters drew with (the registrations stay), while the graphics
// layer is still there. The OpenGL context's module end (FinalizeContextGLESWindows, or the
// process's end without it) does the same, so a program need not call it.
void FinalizeFilterContexts();

}  // namespace Norvale
