/*
 * Loads a segment from its definition and grows the matching scene sub-tree under it.
 * LoadFromDefinition runs the transform's own loading, keeps the definition, names the segment and
 * then calls BuildChildren. BuildChildren creates one child per child definition and loads each
 * child in turn, so nested segment definitions recurse until the whole definition tree has been
 * built.
 */
#include "Norvale.Segment.h"

#include "Norvale.Mesh.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleSegment, "Norvale.Segment")

namespace {

// Runs during static initialization, so the class is registered before any code looks it up by
// name; the flag only exists to hold the lambda's result.
const bool GSegmentRegistered = [] {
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
      // This is reached only for mesh definitions, so the vertex-group test just picks the more
      // specific class; both results fit a TNorvaleMesh pointer, and the same three setup calls
      // then serve either one.
      TNorvaleMesh* mesh = dynamic_cast<TVertexGroupDef*>(child) ? rtl::Create<TNorvaleVertexGroup>(this)
                                                                  : rtl::Create<TNorvaleMesh>(this);
      mesh->SetStored(false);
      mesh->SetParent(this);
      mesh->LoadFromDefinition(child);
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
