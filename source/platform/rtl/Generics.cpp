#include "rtl/Generics.h"

namespace rtl::detail {

// Out of line so that every instantiation shares one copy of the raising code.
void RaiseArgumentOutOfRange() { throw EArgumentOutOfRangeException("Argument out of range"); }
void RaiseDuplicatesNotAllowed() { throw EListError("Duplicates not allowed"); }
void RaiseItemNotFound() { throw EListError("Item not found"); }
void RaiseUnbalancedStackOrQueue() { throw EListError("Unbalanced stack or queue operation"); }
void RaiseCollectionModified() { throw EInvalidOperation("Collection was modified during enumeration"); }
void RaiseOwnershipNeedsObjects() { throw EInvalidCast("Invalid class typecast"); }

}  // namespace rtl::detail
