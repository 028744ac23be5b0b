/*
 * Serves a small JSON HTTP API on a loopback server. Its handler answers the profile request from
 * granting_. Every other request is either refused with 503 or, for sheet creation and updates,
 * accepted and counted in uploads_.
 */
#include "support/GravellionStandIn.h"

#include "platform/LoopbackHttpServer.h"

namespace quorlin::bench {

using platform::testing::LoopbackHttpServer;

GravellionStandIn::GravellionStandIn(Uploads uploads)
    : server_(std::make_unique<LoopbackHttpServer>([this, uploads](const LoopbackHttpServer::Request& request) {
        LoopbackHttpServer::Response response;
        response.headers.emplace_back("Content-Type", "application/json");
        // The profile is checked before the refusal branch, so even under Uploads::refused it
        // still grants or denies MCP access.
        if (request.method == "GET" && request.target == "/api/user/profile") {
          response.body =
              std::string(R"({"success":true,"profile":{"mcpAccess":)") + (granting_ ? "true" : "false") + "}}";
        } else if (uploads == Uploads::refused) {
          response.status = 503;
          response.body = R"({"success":false,"error":"unavailable"})";
        } else if (request.method == "POST" && request.target == "/api/user/sheets") {
          // Each POST takes the next id from the atomic counter (1, 2, 3, and so on), even across
          // concurrent connections.
          response.body = R"({"success":true,"sheet":{"id":)" + std::to_string(nextSheetID_++) + "}}";
          ++uploads_;
        } else if (request.method == "PUT" && request.target.rfind("/api/user/sheets/", 0) == 0) {
          response.body = R"({"success":true})";
          ++uploads_;
        } else {
          response.status = 404;
          response.body = R"({"success":false,"error":"not found"})";
        }
        return response;
      })) {}

GravellionStandIn::~GravellionStandIn() = default;

std::string GravellionStandIn::base() const { return server_->base(); }

}  // namespace quorlin::bench
