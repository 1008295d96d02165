#pragma once
// The meter socket's side of one client: each frame's payload names a track, and the reply is
// that track's meter as JSON ({"level":..,"positions":[..]}) or "null" for a name without one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace sorvane_cli::ipc {

// Serves `socket` until the client goes, or sends a frame that is too big or not UTF-8 (then one
// line on standard output says why, and the connection closes).
boost::asio::awaitable<void> serve_meter_queries(boost::asio::local::stream_protocol::socket socket);

}  // namespace sorvane_cli::ipc
