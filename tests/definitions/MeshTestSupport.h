// Small helpers shared by the mesh, mesh-data and vertex-group suites.
#pragma once

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "rtl/Objects.h"

namespace nvtest {

// A mesh definition without a model.
inline rtl::TOwned<Norvale::TMeshDef> NewMesh(const std::string& AId = "mesh") {
  rtl::TOwned<Norvale::TMeshDef> mesh(rtl::Create<Norvale::TMeshDef>(nullptr));
  mesh->SetId(AId);
  return mesh;
}

// The indices of a buffer in order.
inline std::vector<Norvale::Integer> IndicesOf(const fmx::TIndexBuffer* ABuffer) {
  std::vector<Norvale::Integer> result;
  for (Norvale::Integer i = 0; i < ABuffer->Length(); ++i) result.push_back(ABuffer->Indices(i));
  return result;
}

}  // namespace nvtest
