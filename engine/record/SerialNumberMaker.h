// The serial number a produced drive presents to the host: random, fixed, or
// the next number of a sequence whose last value every port of the station
// shares in the state file "bin.ini" (section "LastSN").
#pragma once
#include <memory>
#include <random>
#include <string>

struct UserSetting;

class CSerialNumberMaker {
 public:
  // style: 0 random, 1 fixed, any other value sequential. codeType: 0
  // hexadecimal, 1 alphanumeric, 2 (and others) decimal. totalLength: the
  // header's and the value's lengths as entered. stateFile: where the
  // sequence lives (empty: the station's "bin.ini").
  CSerialNumberMaker(int style, const std::string& header, const std::string& value, int totalLength, int codeType,
                     std::string stateFile = {});

  std::string GetSerialNumber(int portIndex);
  std::string MakeRandomSerial(int portIndex);
  std::string NextSerial();

 private:
  int m_style;
  std::string m_header;
  std::string m_value;
  int m_totalLength;
  int m_codeType;
  std::string m_fixed;
  std::string m_stateFile;
  // One generator per maker, seeded once: makers of drives produced at the
  // same moment never share a sequence.
  std::mt19937 m_random;
};

// The maker a production run uses: SnStyle, SnHeader, SnValue and
// SnCharType of the operator's settings, the length as entered.
std::unique_ptr<CSerialNumberMaker> MakeSerialNumberMaker(const UserSetting& setting, std::string stateFile = {});

// The host part of a random serial: the processor's vendor text and feature
// bits; empty where the processor does not tell.
std::string SerialHostText();
// The rules of a sequence's value part, `width` characters wide.
bool IsSerialValueAhead(const std::string& configured, const std::string& stored, int codeType, int width);
std::string CountSerialValueUp(const std::string& value, int codeType, int width);
