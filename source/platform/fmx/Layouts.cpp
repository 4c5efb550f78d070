/*
 * Implements margins and most-aligned docking. The TLayoutItem setters ask the parent of the
 * control to realign, but only when a value actually changes. MarginsOf and MostAlignedOf read
 * these values from any control, giving zero margins and false when the control lacks the mixin.
 * AlignWithMargins collects the visible aligned children and moves the most-aligned ones to the
 * front. It then docks the edge-aligned children one at a time, each shrinking a remaining
 * rectangle, and in a second pass places the Client and Center children in that remainder and the
 * Contents children in the full client rectangle.
 */
#include "fmx/Layouts.h"

#include <algorithm>
#include <vector>

namespace fmx {

void TLayoutItem::SetMargins(const TMarginsF& AValue) {
  if (FMargins == AValue) return;
  FMargins = AValue;
  ParentRealign();
}

void TLayoutItem::SetMostAligned(bool AValue) {
  if (FMostAligned == AValue) return;
  FMostAligned = AValue;
  ParentRealign();
}

void TLayoutItem::ParentRealign() {
  // TLayoutItem is a mixin, so a cross-cast finds the control; a non-control or a parentless
  // control does nothing.
  if (auto* control = dynamic_cast<TControl*>(this))
    if (control->Parent()) control->Parent()->Realign();
}

TMarginsF MarginsOf(const TControl* AControl) {
  if (auto* item = dynamic_cast<const TLayoutItem*>(AControl)) return item->Margins();
  return {};
}

bool MostAlignedOf(const TControl* AControl) {
  auto* item = dynamic_cast<const TLayoutItem*>(AControl);
  return item && item->MostAligned();
}

void AlignWithMargins(TFmxObject* AParent, const TRectF& AClientRect) {
  if (!AParent) return;
  std::vector<TControl*> aligned;
  for (TFmxObject* child : std::vector<TFmxObject*>(AParent->ChildrenList())) {
    auto* c = dynamic_cast<TControl*>(child);
    // Hidden controls, non-controls and children with Align None are neither placed nor given
    // space.
    if (!c || !c->Visible() || c->Align() == TAlignLayout::None) continue;
    aligned.push_back(c);
  }
  // Most-aligned children dock first; the order among equals stays the child order.
  std::stable_partition(aligned.begin(), aligned.end(), [](TControl* c) { return MostAlignedOf(c); });

  // The remaining rectangle shrinks as each edge child takes its strip.
  TRectF rest = AClientRect;
  for (TControl* c : aligned) {
    const TMarginsF m = MarginsOf(c);
    const Single w = c->Width(), h = c->Height();
    // Clamping to 0 keeps margins wider than the remaining space from giving negative sizes.
    const Single innerWidth = std::max<Single>(rest.Width() - m.Left - m.Right, 0);
    const Single innerHeight = std::max<Single>(rest.Height() - m.Top - m.Bottom, 0);
    switch (c->Align()) {
      case TAlignLayout::Top:
        c->SetBounds(rest.Left + m.Left, rest.Top + m.Top, innerWidth, h);
        // For example, with rest.Top 0, margins of 5 at the top and 3 at the bottom, and a height
        // of 20, the child sits at y 5 and rest.Top becomes 28; the min keeps Top from passing
        // Bottom.
        rest.Top = std::min(rest.Top + m.Top + h + m.Bottom, rest.Bottom);
        break;
      case TAlignLayout::Bottom:
        c->SetBounds(rest.Left + m.Left, rest.Bottom - m.Bottom - h, innerWidth, h);
        rest.Bottom = std::max(rest.Bottom - m.Bottom - h - m.Top, rest.Top);
        break;
      case TAlignLayout::Left:
        // A Left child keeps its own width but takes the height that remains after the Top and
        // Bottom children docked before it, so the order matters.
        c->SetBounds(rest.Left + m.Left, rest.Top + m.Top, w, innerHeight);
        rest.Left = std::min(rest.Left + m.Left + w + m.Right, rest.Right);
        break;
      case TAlignLayout::Right:
        c->SetBounds(rest.Right - m.Right - w, rest.Top + m.Top, w, innerHeight);
        rest.Right = std::max(rest.Right - m.Right - w - m.Left, rest.Left);
        break;
      default:
        break;
    }
  }
  // A second pass lets Client, Contents and Center children see the final remainder, whatever
  // their place in the child order.
  for (TControl* c : aligned) {
    const TMarginsF m = MarginsOf(c);
    switch (c->Align()) {
      case TAlignLayout::Client:
        // Several Client children all get the same rectangle.
        c->SetBounds(rest.Left + m.Left, rest.Top + m.Top, std::max<Single>(rest.Width() - m.Left - m.Right, 0),
                     std::max<Single>(rest.Height() - m.Top - m.Bottom, 0));
        break;
      case TAlignLayout::Contents:
        // Contents ignores the docked edges and uses the whole client rectangle.
        c->SetBounds(AClientRect.Left + m.Left, AClientRect.Top + m.Top,
                     std::max<Single>(AClientRect.Width() - m.Left - m.Right, 0),
                     std::max<Single>(AClientRect.Height() - m.Top - m.Bottom, 0));
        break;
      case TAlignLayout::Center:
        // Center keeps the child's size and takes no margins: with a remaining width of 100 and a
        // child width of 40, the child starts 30 in from rest.Left.
        c->SetBounds(rest.Left + (rest.Width() - c->Width()) / 2, rest.Top + (rest.Height() - c->Height()) / 2,
                     c->Width(), c->Height());
        break;
      default:
        break;
    }
  }
}

}  // namespace fmx
