#include "Norvale.Physics.Q3.Types.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3QueryCallbackObject, "Norvale.Physics.Q3.Types")

}  // namespace Norvale
