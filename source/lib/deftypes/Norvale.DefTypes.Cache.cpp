#include "Norvale.DefTypes.Cache.h"

namespace Norvale {}  // namespace Norvale
