// Fuzzes what an OSC sender can send: the input is one datagram for the packet handler (with a map
// of every kind of rule), and also the text of a map. Nothing may crash; every packet is counted,
// a message is either applied or refused, and every reply reads back as the meter address.
#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane_cli/osc/osc_map.hpp"
#include "sorvane_cli/osc/packet_handler.hpp"

namespace {

using namespace sorvane_cli;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Counts commands and reads; never touches the file system or a real engine.
class NullEngine final : public vorla::commands::Sink {
 public:
  vorla::commands::Outcome send(const vorla::commands::Command& command) override {
    ++calls;
    if (std::holds_alternative<vorla::commands::LoadAlbum>(command)) {
      return std::unexpected(vorla::commands::NotSent{vorla::commands::NotSentReason::LoadFailed,
                                                      vorla::IoError{"not here"}});
    }
    return vorla::commands::Sent{};
  }
  std::vector<vorla::commands::Outcome> send_with_album(std::span<const vorla::commands::Command> batch) override {
    std::vector<vorla::commands::Outcome> outcomes;
    for (const auto& command : batch) outcomes.push_back(send(command));
    return outcomes;
  }
  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override {
    ++calls;
    if (name.size() % 2 == 1) return std::nullopt;
    return vorla::metering::RMSData{{0, 512, 5000000000u}, -3.5f};
  }
  std::uint64_t calls = 0;
};

void check_reply(std::span<const std::byte> packet, const osc::Endpoint&) {
  int result = 0;
  lo_message read = lo_message_deserialise(const_cast<std::byte*>(packet.data()), packet.size(), &result);
  check(read != nullptr);
  check(std::string_view(reinterpret_cast<const char*>(packet.data())) == "/sorvane/meter");
  check(lo_message_get_types(read)[0] == 's');
  lo_message_free(read);
}

struct Rig {
  NullEngine engine;
  std::ostream out{nullptr};  // lines go nowhere
  osc::PacketHandler handler{
      *osc::parse_map("/a velocity 0 2.5\n/a location 1 2\n/b acceleration 0\n/c acceleration 0 1 2 minus-gravity\n"),
      engine, out, check_reply};
  osc::Endpoint from{boost::asio::ip::make_address("127.0.0.1"), 9000};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  const std::span<const std::byte> packet(reinterpret_cast<const std::byte*>(data), size);
  const osc::Counters& counters = rig.handler.counters();
  const std::uint64_t packets = counters.packets, messages = counters.messages, refused = counters.refused;
  rig.handler.handle(packet, rig.from);
  check(counters.packets == packets + 1);
  const bool bundle = size >= 8 && std::string_view(reinterpret_cast<const char*>(data), 8) == std::string_view("#bundle\0", 8);
  if (!bundle) check(counters.messages + counters.refused == messages + refused + 1);

  auto rules = osc::parse_map(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rules) check(rules.error().starts_with("line "));
  return 0;
}
