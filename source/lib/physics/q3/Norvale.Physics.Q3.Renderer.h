// TQ3Render: the pen the physics engine draws its debug view with, handed down the scene's
// drawing chain by pointer. Its creator zero-fills it (black transparent pen at the
// origin) and sets Context before the first call. The pen applies no transform: all
// coordinates are physics world coordinates.
#pragma once

#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace fmx {
class TContext3D;
class TMaterial;
}

namespace Norvale {

using fmx::TPoint3D;
using rtl::Single;

struct TQ3Render {
  fmx::TAlphaColorF FPenColor;
  TPoint3D FPenPosition;
  // Set by callers; no drawing reads them.
  TPoint3D FScale;
  TPoint3D FTriNormal;
  fmx::TContext3D* Context = nullptr;  // not owned
  // What the pen's lines and boxes draw with (not owned); without one the context's default
  // program draws them, which knows no camera.
  fmx::TMaterial* Material = nullptr;

  void SetPenColor(Single r, Single g, Single b, Single a);
  void SetPenPosition(Single x, Single y, Single z);
  void SetScale(Single x, Single y, Single Z);
  void SetTriNormal(Single nx, Single ny, Single nz);
  // A cube of size 0.1 at the pen position.
  void Point();
  // From the pen position to (x, y, z); the pen does not move.
  void Line(Single x, Single y, Single z);
  // The outline A-B, B-C, C-A; nothing is filled.
  void Triangle(Single ax, Single ay, Single az, Single bx, Single by, Single bz, Single cx, Single cy, Single cz);
};
using PQ3Render = TQ3Render*;

}  // namespace Norvale
