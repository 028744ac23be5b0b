#include "support/GravellionStandIn.h"

#include "platform/LoopbackHttpServer.h"

namespace quorlin::bench {

using platform::testing::LoopbackHttpServer;

GravellionStandIn::GravellionStandIn()
    : server_(std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& request) {
        LoopbackHttpServer::Response response;
        response.headers.emplace_back("Content-Type", "application/json");
        if (request.method == "POST" && request.target == "/api/user/sheets") {
          response.body = R"({"success":true,"sheet":{"id":)" + std::to_string(nextSheetID_++) + "}}";
        } else if (request.method == "PUT" && request.target.rfind("/api/user/sheets/", 0) == 0) {
          response.body = R"({"success":true})";
        } else {
          response.status = 404;
          response.body = R"({"success":false,"error":"not found"})";
          return response;
        }
        ++uploads_;
        return response;
      })) {}

GravellionStandIn::~GravellionStandIn() = default;

std::string GravellionStandIn::base() const { return server_->base(); }

}  // namespace quorlin::bench
