// Text readers and writers. Text is UTF-8 inside the engine: a reader decodes its
// source into UTF-8 and hands it out byte by byte; a writer takes UTF-8.
#pragma once

#include <string>

#include "rtl/Objects.h"

namespace rtl {

class TTextReader : public TObject {
  NV_CLASS(TTextReader, TObject)
 public:
  // Next byte of UTF-8 text without consuming it, or -1 at the end.
  virtual int Peek() = 0;
  // Next byte of UTF-8 text, or -1 at the end.
  virtual int Read() = 0;
  // Reads up to ACount bytes into ABuffer; returns the count read.
  virtual int Read(char* ABuffer, int ACount);
  // The next line without its line break (CR, LF or CR LF); empty at the end.
  virtual std::string ReadLine();
  virtual std::string ReadToEnd();
  virtual bool EndOfStream() { return Peek() < 0; }
  virtual void Close() {}
  // Characters (UTF-8 bytes) consumed so far.
  virtual long long CharPosition() const = 0;
};

class TTextWriter : public TObject {
  NV_CLASS(TTextWriter, TObject)
 public:
  virtual void Write(const std::string& AText) = 0;
  void Write(char AChar) { Write(std::string(1, AChar)); }
  void Write(const char* AText) { Write(std::string(AText)); }
  virtual void WriteLine(const std::string& AText = std::string()) { Write(AText + NewLine()); }
  virtual void Flush() {}
  virtual void Close() {}
  // The line break WriteLine appends: CR LF, as the engine's text files use.
  virtual std::string NewLine() const { return "\r\n"; }
};

}  // namespace rtl
