// TNorvaleMaterial: turns the material of a model definition into a material source for a
// mesh. Sources built from one material definition under one model are shared: a second
// request for the same definition answers the source already made.
#pragma once

#include <functional>

#include "Norvale.DefTypes.h"
#include "fmx/Controls.h"
#include "fmx/Objects3D.h"

namespace Norvale {

class TNorvaleMaterial {
 public:
  // Where the search for an existing source starts for an owner: the owner itself unless
  // the scene says otherwise (a mesh answers its model). The scene sets it once.
  using TSearchRootFunc = std::function<rtl::TComponent*(fmx::TFmxObject* AOwner)>;
  static void SetSearchRootFunc(TSearchRootFunc AFunc);

  // Nil without model or reference. A resolved reference reuses a source under the search
  // root whose TagObject is the referenced definition, else builds one; an unresolved one is
  // looked up by Id in the model (nil when absent) and always builds a new source.
  static fmx::TMaterialSource* CreateMaterial(fmx::TFmxObject* AOwner, TModelDef* AModel, TMaterialRefDef* ADef);
  // A new source of the definition's kind, owned by and parented to AOwner, not stored;
  // nil for nil.
  static fmx::TMaterialSource* CreateMaterial(fmx::TFmxObject* AOwner, TMaterialDef* ADef);
};

}  // namespace Norvale
