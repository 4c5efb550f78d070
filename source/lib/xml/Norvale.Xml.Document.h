// The XML document: owns the top node (the header) and reads and writes the tree.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Norvale.Xml.Node.h"
#include "Norvale.Xml.Parser.h"
#include "Norvale.Xml.Writer.h"
#include "rtl/Classes.h"
#include "rtl/Format.h"
#include "rtl/Streams.h"

namespace Norvale {

// Lets a program supply the node object for each parsed construct; pNode left empty makes
// the parser create its default node. A supplied node belongs to the hook, which links it
// to its parent.
using TRv_OnCreateNode =
    std::function<void(TRv_XmlDocument* pSender, TRv_StreamReader* pStream, TRv_XmlNode* pCurrent,
                       const std::string& pNamespace, const std::string& pName, TRv_XmlNodeKind pKind,
                       TRv_XmlNode*& pNode)>;

class TRv_XmlDocument : public rtl::TPersistent {
  NV_CLASS(TRv_XmlDocument, rtl::TPersistent)
 public:
  // Elements deeper than this are refused, so that no file can exhaust the stack.
  static constexpr int kMaxDepth = 1000;

  TRv_XmlDocument();
  ~TRv_XmlDocument() override;

  int token_buffer_size() const { return fTokenBufferSize; }
  void setToken_buffer_size(int pSize) { fTokenBufferSize = pSize; }
  int node_count() const { return fNodeCount; }
  const std::string& filename() const { return fFilename; }
  void setFilename(std::string pName) { fFilename = std::move(pName); }
  TRv_XmlNode* root() const { return fRoot; }
  // Takes ownership of the node; the previous root is released.
  void setRoot(TRv_XmlNode* pRoot);
  const rtl::TFormatSettings& format() const { return fFormat; }
  void setFormat(const rtl::TFormatSettings& pFormat) { fFormat = pFormat; }
  const TRv_OnCreateNode& onCreateNode() const { return fOnCreateNode; }
  void setOnCreateNode(TRv_OnCreateNode pHook) { fOnCreateNode = std::move(pHook); }

  virtual void loadFromStream(rtl::TStream* pStream);
  virtual void loadFromString(const std::string& pText);
  virtual void loadFromBytes(const rtl::TBytes& pBytes);
  virtual void loadFromFile(const std::string& pName);
  virtual void saveToStream(rtl::TStream* pStream, bool pBeautify);
  virtual std::string saveToString(bool pBeautify);
  virtual rtl::TBytes saveToBytes(bool pBeautify);
  virtual void saveToFile(const std::string& pName, bool pBeautify);

  rtl::TValue StringToValue(const std::string& pText) const { return XmlStringToValue(pText, fFormat); }

 private:
  friend class TRv_XmlParser;
  // Writes the tree into the writer's text; false when there is no root.
  bool writeTree(TRv_StreamWriter& pWriter);

  int fTokenBufferSize = 16;
  rtl::TFormatSettings fFormat;
  std::string fFilename;
  int fNodeCount = 0;
  TRv_XmlNode* fRoot = nullptr;
  TRv_OnCreateNode fOnCreateNode;
  // Memory of the nodes made by the last load.
  std::unique_ptr<XmlNodeMemory::TPool, XmlNodeMemory::TPoolRelease> fPool;
};

}  // namespace Norvale
