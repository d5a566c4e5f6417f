// Where the engine and the flow editor keep a port's flow file and where the
// station's template lives. The classes of this library accept any path;
// these are the callers' conventions.
#pragma once
#include <string>

#include "flow/SequonApi.h"

namespace flow {

// "flow/flow<N>.xml" of the station folder, N = port index + 1.
SEQUON_API std::string FlowFilePath(int portIndex);
// "script/flowDefault.xml" of the station folder: the read-only template from
// which a port's first flow file is made.
SEQUON_API std::string FlowTemplatePath();

}  // namespace flow
