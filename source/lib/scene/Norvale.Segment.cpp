#include "Norvale.Segment.h"

#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleSegment, "Norvale.Segment")

namespace {

const bool GRegistered = [] {
  rtl::RegisterClass(TNorvaleSegment::StaticClass());
  return true;
}();

}  // namespace

void TNorvaleSegment::BuildChildren(TTransformDef* ADef) {
  if (!ADef || !ADef->Children()) return;
  for (TTransformDef* child : *ADef->Children()) {
    if (dynamic_cast<TSegmentDef*>(child)) {
      auto* segment = rtl::Create<TNorvaleSegment>(this);
      segment->SetStored(false);
      segment->SetParent(this);
      segment->LoadFromDefinition(child);
    } else if (dynamic_cast<TMeshDef*>(child)) {
      // Meshes and vertex groups are built by their own classes, which do not exist yet.
      rtl::Log.Warning(rtl::Format("todo: %s type not supported yet in hierarchy", {child->ClassName()}));
    } else {
      throw rtl::Exception(rtl::Format("todo: %s type not supported yet in hierarchy", {child->ClassName()}));
    }
  }
}

void TNorvaleSegment::LoadFromDefinition(TCustomDef* ADef) {
  inherited::LoadFromDefinition(ADef);
  if (!ADef) return;
  auto* def = rtl::As<TSegmentDef>(ADef);
  SetDef(def);
  if (QualifiedName().empty()) SetQualifiedName(def->Id());
  SetName(def->GetQualifiedComponentName());
  BuildChildren(def);
}

void TNorvaleSegment::StoreToDefinition(TCustomDef* ADef) { inherited::StoreToDefinition(ADef); }

void TNorvaleSegment::Render() { inherited::Render(); }

}  // namespace Norvale
