#pragma once

#include "FakeServices.h"

namespace fake {

// The sheets and projects lists of the recents pull, with their control routes.
void registerRecentsRoutes(httplib::Server& server, State& state);

}  // namespace fake
