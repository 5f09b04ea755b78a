#include <tarn/support/jnode-uint16.h>

#include "jnode-uint.h"

namespace Tarn { namespace Support {

// The second name is the one the records are known by, not a function (see
// JnodeUint::names).
TARN_JNODE_UINT_ACCESSORS(Jnode__GetUint16, uint16_t, "_T_jnode__get_uint16")

}}  // namespace Tarn::Support
