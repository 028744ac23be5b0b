#pragma once

#include "FakeServices.h"

namespace fake {

// The previsualisation API's cloud saves: the user record and the checkpoints of a project.
void registerLumtaraRoutes(httplib::Server& server, State& state);

}  // namespace fake
