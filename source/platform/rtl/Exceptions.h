// The exception hierarchy. Every failure the engine raises derives from Exception,
// which is both a TObject (class name for messages) and a std::exception.
#pragma once

#include <exception>
#include <string>

#include "rtl/Objects.h"

namespace rtl {

class Exception : public TObject, public std::exception {
  NV_CLASS(Exception, TObject)
 public:
  Exception() = default;
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Declares an exception class that adds nothing but its name.
#define NV_EXCEPTION(Name, Parent)                                   \
  class Name : public Parent {                                       \
    NV_CLASS(Name, Parent)                                           \
   public:                                                           \
    using inherited::inherited;                                      \
    Name() = default;                                                \
  };

NV_EXCEPTION(EAbort, Exception)
NV_EXCEPTION(EConvertError, Exception)
NV_EXCEPTION(EArgumentException, Exception)
NV_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)
NV_EXCEPTION(EArgumentNilException, EArgumentException)
NV_EXCEPTION(ENotSupportedException, Exception)
NV_EXCEPTION(ENotImplemented, Exception)
NV_EXCEPTION(EInvalidCast, Exception)
NV_EXCEPTION(EInvalidOperation, Exception)
NV_EXCEPTION(EInvalidPointer, Exception)
NV_EXCEPTION(EListError, Exception)
NV_EXCEPTION(EOSError, Exception)
NV_EXCEPTION(EIntOverflow, Exception)
NV_EXCEPTION(ERangeError, Exception)
NV_EXCEPTION(EZeroDivide, Exception)
NV_EXCEPTION(EOutOfMemory, Exception)
NV_EXCEPTION(EClassNotFound, Exception)
NV_EXCEPTION(EComponentError, Exception)
NV_EXCEPTION(EEncodingError, Exception)
NV_EXCEPTION(EStreamError, Exception)
NV_EXCEPTION(EReadError, EStreamError)
NV_EXCEPTION(EWriteError, EStreamError)
NV_EXCEPTION(EFOpenError, EStreamError)
NV_EXCEPTION(EFCreateError, EStreamError)
NV_EXCEPTION(EInOutError, Exception)

// An internal invariant failed. The message names the module and the line, as in
// "Assertion failure (Norvale.Physics.Q3.Collide, line 388)".
class EAssertionFailed : public Exception {
  NV_CLASS(EAssertionFailed, Exception)
 public:
  EAssertionFailed() = default;
  EAssertionFailed(const std::string& AMessage, const std::string& AModule, int ALine);
  const std::string& Module() const { return FModule; }
  int Line() const { return FLine; }

 private:
  std::string FModule;
  int FLine = 0;
};

// Raises EAssertionFailed when ACondition is false. AMessage defaults to "Assertion failure".
void Assert(bool ACondition, const char* AModule, int ALine, const char* AMessage = nullptr);

// Raises EOSError for the given errno value (the last one when 0), with the system's text.
[[noreturn]] void RaiseLastOSError(int AErrorCode = 0);

}  // namespace rtl
