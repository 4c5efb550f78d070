/*
 * Pairs each exception class of the hierarchy with a unit name through NV_IMPLEMENT_CLASS, and
 * gives bodies to the members that need them. EAssertionFailed folds its module and line into its
 * message, Assert throws it when a condition is false, and RaiseLastOSError turns an errno value
 * into an EOSError carrying the system's text.
 */
#include "rtl/Exceptions.h"

#include <cerrno>
#include <cstring>

namespace rtl {

NV_IMPLEMENT_CLASS(Exception, "System.SysUtils")
NV_IMPLEMENT_CLASS(EAbort, "System.SysUtils")
NV_IMPLEMENT_CLASS(EConvertError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EArgumentException, "System.SysUtils")
NV_IMPLEMENT_CLASS(EArgumentOutOfRangeException, "System.SysUtils")
NV_IMPLEMENT_CLASS(EArgumentNilException, "System.SysUtils")
NV_IMPLEMENT_CLASS(ENotSupportedException, "System.SysUtils")
NV_IMPLEMENT_CLASS(ENotImplemented, "System.SysUtils")
NV_IMPLEMENT_CLASS(EInvalidCast, "System.SysUtils")
NV_IMPLEMENT_CLASS(EInvalidOperation, "System.SysUtils")
NV_IMPLEMENT_CLASS(EInvalidPointer, "System.SysUtils")
NV_IMPLEMENT_CLASS(EListError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EOSError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EIntOverflow, "System.SysUtils")
NV_IMPLEMENT_CLASS(ERangeError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EZeroDivide, "System.SysUtils")
NV_IMPLEMENT_CLASS(EOutOfMemory, "System.SysUtils")
NV_IMPLEMENT_CLASS(EClassNotFound, "System.Classes")
NV_IMPLEMENT_CLASS(EComponentError, "System.Classes")
NV_IMPLEMENT_CLASS(EEncodingError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EStreamError, "System.Classes")
NV_IMPLEMENT_CLASS(EReadError, "System.Classes")
NV_IMPLEMENT_CLASS(EWriteError, "System.Classes")
NV_IMPLEMENT_CLASS(EFOpenError, "System.Classes")
NV_IMPLEMENT_CLASS(EFCreateError, "System.Classes")
NV_IMPLEMENT_CLASS(EInOutError, "System.SysUtils")
NV_IMPLEMENT_CLASS(EAssertionFailed, "System.SysUtils")

EAssertionFailed::EAssertionFailed(const std::string& AMessage, const std::string& AModule, int ALine)
    : Exception(AMessage + " (" + AModule + ", line " + std::to_string(ALine) + ")"),
      FModule(AModule),
      FLine(ALine) {}

void Assert(bool ACondition, const char* AModule, int ALine, const char* AMessage) {
  if (!ACondition)
    throw EAssertionFailed(AMessage && *AMessage ? AMessage : "Assertion failure", AModule, ALine);
}

void RaiseLastOSError(int AErrorCode) {
  // errno is read only when AErrorCode is 0, so the call must come before anything else that may
  // change errno.
  int code = AErrorCode != 0 ? AErrorCode : errno;
  throw EOSError("System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code));
}

}  // namespace rtl
