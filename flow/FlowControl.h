// CFlowControl: the engine's read-only view of one port's flow file.
//
// Every query has three outcomes that callers tell apart: no usable file
// (missing, malformed, or made for another flash id), no answer (the element
// or attribute is missing or holds no values), and the file's answer. The
// object answers from what it loaded at construction; later changes of the
// file on disk are not seen. Texts are UTF-8. One object per production run,
// used by the thread that built it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "flow/SequonApi.h"

class CFlowXml;

class SEQUON_API CFlowControl {
 public:
  // Loads path and keeps it only when its "flashid" equals flashId without
  // regard to ASCII case; chipCount is not used by a reading open.
  CFlowControl(const char* path, const char* flashId, int chipCount);
  ~CFlowControl();
  CFlowControl(const CFlowControl&) = delete;
  CFlowControl& operator=(const CFlowControl&) = delete;

  // Attribute "run" of a step (signed decimal, 0 when missing or not a
  // number). No file: 1 for the pre-scan and the scan, 0 for the others.
  int IsRunPreScan() const;
  int IsRunScan() const;
  int IsTestRetry() const;
  int IsBootTest() const;

  // Switches where a first value of 0 means yes: 1 only then, else 0.
  int IsOneByOne() const;
  int IsLoadTable() const;
  int IsLoadPreScan() const;
  int IsLoadScanResult() const;
  int IsLoadMpInfo() const;

  // Value lists: -1 no file, 0 no values. out null: the number of values.
  // Otherwise stores up to capacity values and returns how many it stored.
  int GetPreBlocks(std::uint32_t* out, std::size_t capacity) const;
  int GetRetryPages(std::uint32_t* out, std::size_t capacity) const;
  int GetScanBlocks(std::uint32_t* out, std::size_t capacity) const;
  int GetGoodBlocks(std::uint32_t* out, std::size_t capacity) const;
  int GetBadColumn(std::uint32_t* out, std::size_t capacity) const;

  // Row bitmaps: -1 no file, else the number n of values (0: no answer).
  // With bitmap non-null, value v sets bit (v mod bitsPerRow) of row
  // (v div bitsPerRow); rows are (bitsPerRow + 7) / 8 bytes, without gaps,
  // LSB first. Bits are only set, never cleared. A value whose byte lies at
  // or beyond bitmapBytes is ignored, as is every value when bitsPerRow <= 0.
  int GetPageMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const;
  int GetSectorMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const;
  int GetGoodPageMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const;
  int GetGoodSectorMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const;

  // Bind triples: 3 and (multiplane, interleave, chipBind) when the element
  // holds exactly three values and its attribute "spec" is 1; else -1 with
  // the outputs untouched.
  int GetScanBindInfo(int& multiplane, int& interleave, int& chipBind) const;
  int GetMpBindInfo(int& multiplane, int& interleave, int& chipBind) const;

  // Single values: the element's first value. -1 for no file or no answer.
  int GetSpecIndexPage() const;
  int GetMaxCollset() const;
  int GetSpecIndexSegPos() const;
  // Low 8 bits of the first value; 0 for no file or no answer.
  unsigned char GetSpecIndexPatten() const;
  // 0 for no file or no answer.
  std::uint32_t GetSpec32BitMask() const;
  // 0 for no file, -1 for no answer.
  int GetTestMode() const;

  // -1 no file or no answer, else the number of values. The first 256 values
  // v set bit (v mod 8) of mask[v div 8]; one whose byte lies at or beyond
  // maskBytes is ignored.
  int GetSpecPlaneMask(unsigned char* mask, std::size_t maskBytes) const;

 private:
  CFlowXml* m_pFlowXml;  // null: no usable file
};
