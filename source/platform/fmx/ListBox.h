// The framework's item lists: TListBox (rows, one selected) and TComboBox (the selected item
// shown in a box). Items are plain texts; ItemIndex -1 means no selection.
#pragma once

#include <string>
#include <vector>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/Layouts.h"

namespace fmx {

// What both lists share: the items and the selection.
class TCustomItemList : public TControl, public TLayoutItem {
  NV_CLASS(TCustomItemList, TControl)
 public:
  explicit TCustomItemList(rtl::TComponent* AOwner);

  const std::vector<std::string>& Items() const { return FItems; }
  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  const std::string& Item(Integer AIndex) const;
  // Appends AText; returns its index.
  Integer Add(const std::string& AText);
  // Removes the item at AIndex (EArgumentOutOfRangeException outside 0..Count-1); the
  // selection moves with the items after it and is cleared when its item goes.
  void Delete(Integer AIndex);
  void Clear();
  Integer ItemIndex() const { return FItemIndex; }
  // Values outside 0..Count-1 clear the selection.
  void SetItemIndex(Integer AValue);
  // The selected item's text; empty without a selection.
  std::string Selected() const;

  rtl::TNotifyEvent OnChange;

 protected:
  void PaintFrame(TCanvas* ACanvas, const TRectF& ARect, Single AOpacity);
  static constexpr Single ItemHeight = 19;

 private:
  std::vector<std::string> FItems;
  Integer FItemIndex = -1;
};

class TListBox : public TCustomItemList {
  NV_CLASS(TListBox, TCustomItemList)
 public:
  explicit TListBox(rtl::TComponent* AOwner);
  // A click selects the row under the mouse.
  void MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) override;

 protected:
  void Paint() override;
};

class TComboBox : public TCustomItemList {
  NV_CLASS(TComboBox, TCustomItemList)
 public:
  explicit TComboBox(rtl::TComponent* AOwner);

 protected:
  void Paint() override;
};

}  // namespace fmx
