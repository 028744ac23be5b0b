#pragma once

#include "FakeServices.h"

namespace fake {

// Feeds and images of the three applications: GET /appcast/<app>.xml, /downloads/<stem>-<v>.dmg,
// /api/v1/download/<product>, and "<image>.sig" beside each image (the test key's signature of
// the image's SHA-256 digest). Scripted through POST /__control/appcast and /__control/image;
// unscripted addresses answer 404.
void registerUpdateRoutes(httplib::Server& server, State& state);

}  // namespace fake
