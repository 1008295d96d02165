// The server's decoder on the table of words the panel builds (tests/ui/update_words.tsv, which
// the panel's own test builds from the same fields): both sides agree on every field.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorla_descriptions/update_flags.hpp"

namespace {

namespace vd = vorla_descriptions;
using vd::UpdateFlags;

// One table row, its members in column order. The string columns hold names rather than numbers,
// so a row is compared with the decoder's constants through the maps below.
struct Row {
  std::uint32_t word = 0;
  std::string form, update, condition, operation;
  std::uint32_t sub_index = 0;
  std::int32_t index = 0;
  std::string rule, decoded;
};

// The checks here are EXPECT because gtest's ASSERT macros need a function returning void. An
// unreadable file therefore gives an empty vector, and the row count check in the test stops the
// run.
std::vector<Row> table() {
  std::ifstream file(SORVANE_UPDATE_WORDS_TABLE);
  EXPECT_TRUE(file) << "cannot read " << SORVANE_UPDATE_WORDS_TABLE;
  std::vector<Row> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    Row row;
    std::string word;
    // Extraction splits on whitespace, so a column with nothing to say must still hold a
    // placeholder such as "-", or every later column shifts left by one.
    fields >> word >> row.form >> row.update >> row.condition >> row.operation >> row.sub_index >> row.index >>
        row.rule >> row.decoded;
    EXPECT_TRUE(fields) << "malformed row: " << line;
    // The word is read as text first because >> would take it as decimal. Here "10" becomes 16,
    // and text that doesn't start with a hex number makes stoul throw, which fails the test.
    row.word = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

const std::map<std::string, std::uint32_t> UPDATE_CODES{
    {"PLUGIN_GAIN", UpdateFlags::PLUGIN_GAIN},       {"PLUGIN_ACCELERATION", UpdateFlags::PLUGIN_ACCELERATION},
    {"PLUGIN_VELOCITY", UpdateFlags::PLUGIN_VELOCITY}, {"PLUGIN_FADE", UpdateFlags::PLUGIN_FADE},
    {"TRACK_SENSOR", UpdateFlags::TRACK_SENSOR},     {"PLUGIN_PLUGINS", UpdateFlags::PLUGIN_PLUGINS},
    {"TRACK_LOCATION", UpdateFlags::TRACK_LOCATION}, {"TRACK_GROUP", UpdateFlags::TRACK_GROUP},
    {"TRIGGER_CONDITION", UpdateFlags::TRIGGER_CONDITION},
    {"TRACK_MAXTRIGGERS", UpdateFlags::TRACK_MAXTRIGGERS},
    {"TRACK_HOLDTIME", UpdateFlags::TRACK_HOLDTIME}, {"TRACK_SYNC_TRIGGER", UpdateFlags::TRACK_SYNC_TRIGGER},
};
// "-" maps to 0, so such a row also asserts that no bit under CONDITION_MASK is set.
const std::map<std::string, std::uint32_t> CONDITIONS{
    {"-", 0},
    {"CONDITION_VELOCITY", UpdateFlags::CONDITION_VELOCITY},
    {"CONDITION_ACCELERATION", UpdateFlags::CONDITION_ACCELERATION},
    {"CONDITION_LOOPS", UpdateFlags::CONDITION_LOOPS},
    {"CONDITION_GEOLOCATION", UpdateFlags::CONDITION_GEOLOCATION},
    {"CONDITION_HEARTRATE", UpdateFlags::CONDITION_HEARTRATE},
};
const std::map<std::string, std::uint32_t> OPERATIONS{
    {"-", 0},
    {"OP_ADD", UpdateFlags::OP_ADD},
    {"OP_REMOVE", UpdateFlags::OP_REMOVE},
    {"OP_SWAP", UpdateFlags::OP_SWAP},
    {"OP_UPDATE", UpdateFlags::OP_UPDATE},
};

// What the mixer and the track read in a word: the kind, or for a condition update the kind of
// the condition it carries, "-" for a sync trigger update.
std::string decoded(std::uint32_t word) {
  // The marker decides how the low bits are read, so it is tested before the switch on the update
  // codes.
  if ((word & UpdateFlags::PARAMETER_MARKER) != 0) {
    auto kind = vd::parameter_update_from_i64(word & UpdateFlags::UPDATE_MASK);
    return kind ? std::string(vd::name(*kind)) : "refused";
  }
  switch (word & UpdateFlags::UPDATE_MASK) {
    case UpdateFlags::TRIGGER_CONDITION: {
      // Only the kind of the result is reported, so 1.0f and 2.0f are mere filler.
      auto condition = vd::into_condition(word, 1.0f, 2.0f);
      return condition ? std::string(vd::CONDITION_KINDS.name(vd::kind(*condition))) : "none";
    }
    case UpdateFlags::TRACK_SYNC_TRIGGER: return "-";
    default: {
      auto kind = vd::get_parameter_update(word);
      return kind ? std::string(vd::name(*kind)) : "refused";
    }
  }
}

TEST(PanelUpdateWords, TheDecoderReadsEveryFieldThePanelWrote) {
  const std::vector<Row> rows = table();
  // Without a minimum, an empty table would skip the loop and pass.
  ASSERT_GE(rows.size(), 10u);
  for (const Row& row : rows) {
    // The trace shows the word in decimal, while the table has it in hex.
    SCOPED_TRACE(row.update + " " + std::to_string(row.word));
    const bool parameter = (row.word & UpdateFlags::PARAMETER_MARKER) != 0;
    EXPECT_EQ(parameter ? "parameter" : "settings", row.form);
    // For parameter words only the form and the decoded name are compared.
    if (!parameter) {
      // Stops the test on an unknown name before at() would throw on it.
      ASSERT_TRUE(UPDATE_CODES.contains(row.update));
      EXPECT_EQ(row.word & UpdateFlags::UPDATE_MASK, UPDATE_CODES.at(row.update));
      EXPECT_EQ(row.word & UpdateFlags::CONDITION_MASK, CONDITIONS.at(row.condition));
      EXPECT_EQ(row.word & UpdateFlags::OP_MASK, OPERATIONS.at(row.operation));
      EXPECT_EQ(vd::get_sub_index(row.word), row.sub_index);
      EXPECT_EQ(vd::get_index(row.word), row.index);
    }
    EXPECT_EQ(decoded(row.word), row.decoded);
  }
}

}  // namespace
