// Animation caching: baking animation frames into mesh buffers, and the LZ4 frame
// compression of single vertex components.
#pragma once

namespace Norvale {}  // namespace Norvale
