// Margins and the docking order of controls that keep a distance to their neighbours.
//
// A control that mixes in TLayoutItem has margins (left, top, right, bottom) that its parent
// keeps free around it when it aligns it, and may be "most" aligned: a most-top (most-bottom,
// most-left, most-right) child docks before all plain Top (Bottom, ...) siblings, whatever
// the child order. Forms and group boxes lay out through AlignWithMargins; for children
// without margins it gives what AlignObjects gives.
#pragma once

#include "fmx/Controls.h"

namespace fmx {

struct TMarginsF {
  Single Left = 0;
  Single Top = 0;
  Single Right = 0;
  Single Bottom = 0;
  static TMarginsF Create(Single ALeft, Single ATop, Single ARight, Single ABottom) {
    return TMarginsF{ALeft, ATop, ARight, ABottom};
  }
  bool operator==(const TMarginsF&) const = default;
};

class TLayoutItem {
 public:
  virtual ~TLayoutItem() = default;

  const TMarginsF& Margins() const { return FMargins; }
  void SetMargins(const TMarginsF& AValue);
  // Docks before the siblings aligned to the same side without it.
  bool MostAligned() const { return FMostAligned; }
  void SetMostAligned(bool AValue);

 private:
  void ParentRealign();
  TMarginsF FMargins;
  bool FMostAligned = false;
};

// The margins of AControl (none for a control without TLayoutItem).
TMarginsF MarginsOf(const TControl* AControl);
bool MostAlignedOf(const TControl* AControl);

// Lays out the visible TControl children of AParent in AClientRect like AlignObjects, with
// each child's margins kept free and the most-aligned children docked first.
void AlignWithMargins(TFmxObject* AParent, const TRectF& AClientRect);

}  // namespace fmx
