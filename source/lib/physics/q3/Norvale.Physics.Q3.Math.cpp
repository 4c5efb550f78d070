// The scalar helpers are inline in the header.
#include "Norvale.Physics.Q3.Math.h"
