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

  void SetPenColor(Single r, Single g, Single b, Single a);
  void SetPenPosition(Single x, Single y, Single z);
  void SetScale(Single x, Single y, Single Z);
  void SetTriNormal(Single nx, Single ny, Single nz);
  // The drawing operations (Point, Line, Triangle) come with the 3D context.
};
using PQ3Render = TQ3Render*;

}  // namespace Norvale
