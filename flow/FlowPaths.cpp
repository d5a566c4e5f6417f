/*
 * Builds flow file paths by appending names to the folder text without adding a separator.
 */
#include "flow/FlowPaths.h"

#include "platform/paths/StationPaths.h"

namespace flow {

// Port index 0 gives flow1.xml.
std::string FlowFilePath(int portIndex) {
  return station::FolderPath(station::Folder::Flow) + "flow" + std::to_string(portIndex + 1) + ".xml";
}

std::string FlowTemplatePath() {
  return station::FolderPath(station::Folder::Script) + "flowDefault.xml";
}

}  // namespace flow
