#pragma once
// The REST server's HTTP handling without sockets: what a parsed request gets as its reply
// (the checks of origin, host and coding, the panel's pages, the routes) and the reply's bytes.
// server.cpp does the reading and writing; `respond` runs the whole of it on bytes in memory,
// for tests and fuzzing.
#include <cstddef>
#include <expected>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "sorvane_cli/api/api.hpp"
#include "sorvane_cli/server_routes.hpp"
#include "vorla/commands.hpp"

namespace sorvane_cli::http_exchange {

using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = boost::beast::http::basic_fields<FieldAllocator>;
using Request = boost::beast::http::request<boost::beast::http::string_body, Fields>;

// The refusal of a request whose body comes under a coding we do not decode (its end cannot be
// found, so the connection closes after it); nothing for an acceptable one.
std::optional<server::Reply> refuse_coding(const Request& request);

struct Answer {
  server::Reply reply;
  bool event_stream = false;  // the panel's event stream opens instead of a reply
};

// The answer to a whole request: `body` holds the transport's error text when the body could not
// be read, `open_streams` the event streams already open. Route progress lines go to `out`. The
// /api/ routes read the engine through `reads` (the player's engine when null).
Answer answer(const Request& request, std::expected<std::string_view, std::string> body,
              const server::OwnAddress& own, std::size_t open_streams, vorla::commands::Sink& engine,
              std::ostream& out, api::Reads* reads = nullptr);

// The reply as bytes into `out` (cleared first): one write per reply.
void serialize(std::string& out, const server::Reply& reply, unsigned version, bool keep_alive);

// The reply bytes for the request bytes, as one exchange on a connection would give them: a
// request that cannot be parsed gets 400, an oversized one 413, an incomplete one nothing; the
// event stream answers with its refusal (too many) or nothing, since it needs a connection.
std::string respond(std::string_view request_bytes, const server::OwnAddress& own, vorla::commands::Sink& engine,
                    std::ostream& out, api::Reads* reads = nullptr);

}  // namespace sorvane_cli::http_exchange
