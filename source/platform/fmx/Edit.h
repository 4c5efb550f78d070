// The framework's text fields: TTextField, what they share, and the one-line TEdit (the
// multi-line TMemo is in Memo.h).
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/Layouts.h"

namespace fmx {

// A text the user reads (and, unless read-only, types) in a framed box: the text with its
// change event, the read-only switch and the text settings.
class TTextField : public TControl, public TLayoutItem {
  NV_CLASS(TTextField, TControl)
  NV_PUBLISHED_DECL(TTextField)
 public:
  const std::string& Text() const { return FText; }
  void SetText(const std::string& AValue);
  // A read-only field shows its text; only code changes it.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool AValue) { FReadOnly = AValue; }
  TTextSettings* TextSettings() const { return FTextSettings.get(); }

  rtl::TNotifyEvent OnChange;

 protected:
  explicit TTextField(rtl::TComponent* AOwner);
  // The box filled with AFill and framed, then the text (if any) inside ATextRect, aligned
  // to its leading edge and vertically by AVertAlign.
  void PaintField(TAlphaColor AFill, const TRectF& ATextRect, bool AWordWrap, TTextAlign AVertAlign);

 private:
  std::string FText;
  bool FReadOnly = false;
  rtl::TOwned<TTextSettings> FTextSettings;
};

// One line, centred vertically; grey while read-only.
class TEdit : public TTextField {
  NV_CLASS(TEdit, TTextField)
 public:
  explicit TEdit(rtl::TComponent* AOwner);

 protected:
  void Paint() override;
};

}  // namespace fmx
