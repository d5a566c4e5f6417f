/*
 * Packs loose arguments into one request and runs it on a station, so a test can send a command in
 * one call.
 */
#include "sim/tests/support/SendCommand.h"

#include <string>

#include "sim/StationFile.h"

namespace simtest {

sim::CommandResult Send(sim::Station& station, int drive, int lun, const std::uint8_t* cdb, int cdbLength,
                        std::vector<std::uint8_t>& data, bool in) {
  sim::CommandRequest r;
  r.drive = drive;
  r.lun = lun;
  r.cdb = cdb;
  r.cdbLength = cdbLength;
  // An empty vector goes as null with length 0; otherwise the request points into the caller's
  // buffer.
  r.data = data.empty() ? nullptr : data.data();
  r.length = static_cast<std::uint32_t>(data.size());
  r.dataIn = in;
  return station.Execute(r);
}

std::unique_ptr<sim::Station> PlainDiskStation() {
  std::string error;
  return sim::Station::FromText(sim::PlainDiskStationText(), &error);
}

}  // namespace simtest
