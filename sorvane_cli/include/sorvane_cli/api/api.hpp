#pragma once
// The JSON API under /api/: the operations of the plain routes, JSON in and JSON out, with status
// codes that say what happened (404 a track not in the album, 409 no album loaded, 422 a value
// the engine should not take, each with an "error" text), and the reads the panel uses: the
// status, the album, and the checks of an album directory before it is loaded.
// docs/openapi.yaml describes every route and reply.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sorvane_cli/server_routes.hpp"
#include "vorla/commands.hpp"

namespace sorvane_cli::api {

// What the routes read besides the commands they send: the engine's mirror of what it handed over.
class Reads {
 public:
  virtual ~Reads() = default;
  virtual bool album_loaded() = 0;
  virtual bool has_track(std::string_view name) = 0;
  // The panel's JSON of the status and of the loaded album (see panel.hpp).
  virtual std::string status_json() = 0;
  virtual std::string album_json() = 0;
};

// The player's reads, each under the engine lock for that read only.
Reads& engine_reads();

// Whether the target's path is under /api/ (origin form).
bool is_api_target(std::string_view target);

struct Request {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> content_type;
  std::expected<std::string_view, std::string> body;  // the transport's error text when unread
};

// The reply to a request under /api/; progress lines of loads go to `out`, as the plain routes'.
server::Reply answer(const Request& request, vorla::commands::Sink& engine, Reads& reads, std::ostream& out);

// The value of the query parameter `name`, percent-decoded ('+' is a space); nothing when absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace sorvane_cli::api
