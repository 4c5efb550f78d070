// Shared physics types. For now: the callback through which the broad-phase tree reports
// the proxies found by a query.
#pragma once

#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

class TQ3QueryCallbackObject : public rtl::TObject {
  NV_CLASS(TQ3QueryCallbackObject, rtl::TObject)
 public:
  // Called with the node index of each proxy found; returning false ends the query at once.
  virtual bool TreeCallBack(rtl::Integer index) = 0;
};

}  // namespace Norvale
