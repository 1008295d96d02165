/*
 * Decides the reply to one HTTP request and turns replies into bytes. A request must pass the Host
 * and Origin checks, then goes to the first taker in a fixed order: panel page, JSON API, REST
 * route. The respond function runs a whole exchange on a byte string: header, transfer coding
 * check, body, answer, serialize. A caller of answer has to look at event_stream before using the
 * reply, since an accepted stream comes back with an empty one.
 */
#include "sorvane_cli/http_exchange.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "sorvane_cli/api/api.hpp"
#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/panel/panel.hpp"

namespace sorvane_cli::http_exchange {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// One header of which a request may carry at most one; `nullopt` inside when it has none, and
// nothing at all when it has several.
template <typename Fields>
std::optional<std::optional<std::string_view>> single_field(const Fields& fields, http::field name) {
  auto [begin, end] = fields.equal_range(name);
  if (begin == end) return std::optional<std::string_view>{};
  // Two or more lines of the same header give the outer nullopt, so a caller can refuse the
  // request instead of picking one of the values.
  if (std::next(begin) != end) return std::nullopt;
  return std::optional<std::string_view>{std::string_view(begin->value())};
}

// The reply to a panel page other than the event stream.
server::Reply page_reply(const panel::Page& page, const server::OwnAddress& own) {
  switch (page.kind) {
    case panel::PageKind::Redirect: return panel::redirect_reply(own);
    case panel::PageKind::Asset: return page.asset ? panel::asset_reply(*page.asset, own) : panel::not_found_reply(own);
    case panel::PageKind::Status: return panel::json_reply(panel::status_json(*EngineView()), own);
    case panel::PageKind::Album: {
      std::optional<vorla::engine::AlbumMirror> album = EngineView()->mirror().album;
      return panel::json_reply(panel::album_json(album), own);
    }
    // answer handles the event stream itself before it calls page_reply, so this case falls
    // through to the not-found reply.
    case panel::PageKind::Events: break;
  }
  return panel::not_found_reply(own);
}

}  // namespace

// Cheaper than Beast's serializer for replies this small.
void serialize(std::string& out, const server::Reply& reply, unsigned version, bool keep_alive) {
  // The previous content is dropped, so a caller that has already collected bytes must serialize
  // into another string and append it.
  out.clear();
  // Versions are major times ten plus minor: 10 is HTTP/1.0, and any other value is written as
  // HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += fmt::format_int(reply.status).c_str();
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (reply.content == server::ContentKind::Text) {
    out += "Content-Type: ";
    out += server::TEXT_CONTENT_TYPE;
    out += "\r\n";
  } else if (reply.content == server::ContentKind::Json) {
    out += "Content-Type: ";
    out += server::JSON_CONTENT_TYPE;
    out += "\r\n";
  } else if (reply.content == server::ContentKind::Other) {
    out += "Content-Type: ";
    out += reply.content_type;
    out += "\r\n";
  }
  // These go in verbatim, so each header in the string must bring its own line ending or it would
  // run into the next one.
  out += reply.headers;
  // HTTP/1.0 closes by default and HTTP/1.1 stays open by default, so a Connection header is
  // written only when the reply departs from its version's default.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  // The length is written even for an empty body, so that on a connection that stays open the
  // client knows where the reply ends.
  out += "Content-Length: ";
  out += fmt::format_int(reply.body.size()).c_str();
  out += "\r\n\r\n";
  out += reply.body;
}

// Gathers the value of each Transfer-Encoding line in order and has them judged together. An empty
// result means the request may go on; respond asks before it reads the body.
std::optional<server::Reply> refuse_coding(const Request& request) {
  std::vector<std::string_view> codings;
  auto [begin, end] = request.equal_range(http::field::transfer_encoding);
  for (auto it = begin; it != end; ++it) codings.emplace_back(it->value());
  if (server::acceptable_transfer_encoding(codings)) return std::nullopt;
  return server::unsupported_transfer_encoding_reply();
}

// The order of the checks matters: each return ends the request, and nothing reaches the engine
// sink before the Host, Origin and Sec-Fetch-Site rules have passed. A body that could not be read
// arrives as an error text and is passed on to the API or the router, while panel pages ignore it.
Answer answer(const Request& request, std::expected<std::string_view, std::string> body,
              const server::OwnAddress& own, std::size_t open_streams, vorla::commands::Sink& engine,
              std::ostream& out, api::Reads* reads) {
  const auto origin = single_field(request, http::field::origin);
  const auto host = single_field(request, http::field::host);
  // This catches a Host header that is absent from an HTTP/1.1 request. A repeated one leaves the
  // outer optional empty and is refused on the next line; an HTTP/1.0 request without Host goes on
  // to the address check.
  if (request.version() >= 11 && host && !*host) return {server::missing_host_reply()};
  if (!origin || !host || !server::allowed_origin_and_host(*origin, *host, own)) return {server::forbidden_reply()};
  if (auto page = panel::page_for(std::string_view(request.method_string()), std::string_view(request.target()))) {
    // The panel's pages only read; a link from elsewhere may open them.
    if (page->kind != panel::PageKind::Events) return {page_reply(*page, own)};
    // The caller supplies the number of streams already open; reaching the maximum refuses the
    // next one.
    if (open_streams >= panel::MAX_EVENT_STREAMS) return {panel::too_many_streams_reply(own)};
    return {server::Reply{}, true};
  }
  if (!server::allowed_fetch_site(request[http::field::sec_fetch_site])) return {server::forbidden_reply()};
  // Looked up with find because indexing gives an empty string for a missing header too, and the
  // handlers are told the difference.
  std::optional<std::string_view> content_type;
  if (auto found = request.find(http::field::content_type); found != request.end()) {
    content_type = std::string_view(found->value());
  }
  // The JSON API reads paths and drives the engine, so it comes after the Sec-Fetch-Site rule.
  if (api::is_api_target(std::string_view(request.target()))) {
    return {api::answer(api::Request{std::string_view(request.method_string()), std::string_view(request.target()),
                                     content_type, std::move(body)},
                        engine, reads != nullptr ? *reads : api::engine_reads(), out)};
  }
  // Routing yields either an accepted route, which is then run against the engine, or a finished
  // refusal, which is returned as it is.
  auto routed = server::route(server::RestRequest{std::string_view(request.method_string()),
                                                  std::string_view(request.target()), content_type, std::move(body)});
  if (auto* accepted = std::get_if<server::Route>(&routed)) return {server::handle(*accepted, engine, out)};
  return {std::move(std::get<server::Reply>(routed))};
}

// Returns an empty string while the header is incomplete. Bytes left over after the first request
// are not looked at.
std::string respond(std::string_view request_bytes, const server::OwnAddress& own, vorla::commands::Sink& engine,
                    std::ostream& out, api::Reads* reads) {
  // Header fields go into this stack block first, and the resource turns to the heap once 2048
  // bytes are used up. Both must be declared before the parser, which still uses them when it is
  // destroyed.
  std::array<std::byte, 2048> field_storage;
  std::pmr::monotonic_buffer_resource field_memory(field_storage.data(), field_storage.size());
  http::request_parser<http::string_body, FieldAllocator> parser(std::piecewise_construct, std::make_tuple(),
                                                                 std::make_tuple(FieldAllocator(&field_memory)));
  // Without eager parsing the parser stops at the end of the header, which leaves room to refuse
  // the coding or send the interim reply before the body is read.
  parser.eager(false);
  std::string reply_bytes;
  beast::error_code error;
  std::string_view rest = request_bytes;
  const auto put = [&] {
    while (!error && !rest.empty() && !parser.is_header_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      // Running out of input is not a malformed request. Clearing the error lets the code below
      // tell the two apart through is_header_done.
      if (error == http::error::need_more) {
        error = {};
        return;
      }
      if (used == 0) return;
    }
  };
  put();
  if (error == http::error::body_limit) {
    http_exchange::serialize(reply_bytes, server::too_large_reply(), 11, false);
    return reply_bytes;
  }
  if (error) {
    // The header did not parse, so its version cannot be relied on; the reply uses HTTP/1.1 and
    // closes.
    http_exchange::serialize(reply_bytes, server::Reply{400, server::ContentKind::Text, "Bad Request"}, 11, false);
    return reply_bytes;
  }
  if (!parser.is_header_done()) return reply_bytes;  // the server would wait for the rest
  if (const auto refused = refuse_coding(parser.get())) {
    http_exchange::serialize(reply_bytes, *refused, parser.get().version(), false);
    return reply_bytes;
  }
  // Starts as an empty text, which is what a request without a body passes on.
  std::expected<std::string_view, std::string> body;
  bool keep_alive = true;
  if (!parser.is_done()) {
    // The interim reply goes out ahead of the final one, so every later return keeps what
    // reply_bytes already holds.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) reply_bytes += "HTTP/1.1 100 Continue\r\n\r\n";
    parser.eager(true);
    while (!error && !rest.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (used == 0 && !error) break;
    }
    if (error == http::error::need_more || (!error && !parser.is_done())) return reply_bytes;  // waits for the body
    if (error == http::error::body_limit) {
      std::string refusal;
      http_exchange::serialize(refusal, server::too_large_reply(), parser.get().version(), false);
      return reply_bytes + refusal;
    }
    // A broken body still reaches answer, as an error text, but the connection must close because
    // the start of the next request can no longer be found.
    if (error) {
      body = std::unexpected(error.message());
      keep_alive = false;
    }
  }
  const Request& request = parser.get();
  // This view points into the parser's own string, so the parser has to outlive the call to
  // answer.
  if (body) body = std::string_view(request.body());
  keep_alive = keep_alive && request.keep_alive();
  const Answer answered = answer(request, std::move(body), own, 0, engine, out, reads);
  if (answered.event_stream) return reply_bytes;  // a stream needs its connection
  std::string reply;
  http_exchange::serialize(reply, answered.reply, request.version(), keep_alive);
  return reply_bytes + reply;
}

}  // namespace sorvane_cli::http_exchange
