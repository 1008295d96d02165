// The render program: command line, traces, the block loop on the virtual clock, progress and
// the summary.
#include "sorvane_render/program.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// GCC 12 reports a null dereference inside the command-line library's string splitting, a false
// report that depends on how the compiler inlines it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "sorvane_render/output_file.hpp"
#include "sorvane_render/report.hpp"
#include "sorvane_render/walk.hpp"
#include "sorvane_render/walk_events.hpp"
#include "support/logging.hpp"
#include "text_numbers.hpp"
#include "vorla/render.hpp"
#include "vorla/stream_data.hpp"

namespace sorvane_render {
namespace {

// Goes with the level check and with each debug line in log_reading, so both are governed by the
// same target.
constexpr std::string_view LOG_TARGET = "sorvane_render";
constexpr int BAD_INPUT = 2;
constexpr int FAILED = 1;

// Block size, level threshold, file formats and exit statuses are written out by hand here.
// Nothing ties this text to the code, so a change to either has to be carried over to the other.
constexpr const char* FOOTER = R"(Positions are written latitude first, as maps and GPX files write them:
--start-at LAT,LON and "loc LAT LON".

Traces, by extension:
  .gpx    every track point (GPX 1.0 or 1.1, all tracks and segments) goes through the fix
          filter the live player's gpsd front end uses: a point implying more than --max-speed
          from the last one taken is dropped (after a gap of over 60 s or three drops in a row
          the next is taken again), and the others are location readings with a velocity: the
          point's own <speed> when it has one, else a speed smoothed from the positions (given
          once the filter is sure of it, about 15 s after a change of pace). Time 0 is the first
          point's time. --start-at moves the whole walk so that its first point lies there.
          Points without a <time> (planned routes) need --pace M/S: points between two timed
          ones get times spread by distance between those two, the others those of a walk at
          that pace.
  .trace  "<seconds> <command>" per line; # starts a comment. Commands: vel N, accel N, p, r,
          loc LAT LON, update TRACK WORD VALUE VALUE2 (a plug-in parameter), setting TRACK WORD
          VALUE VALUE2 (a track setting), end (the render stops there).
Events of all traces are merged by time. An event at time t takes effect before the first block
(256 frames) whose start time is at or after t, as in the live player at best. While paused the
output is silent.

Output by OUT's extension: .wav (32-bit float), .flac (24-bit), .ogg (Vorbis). It holds the time
from --from to --to (default: the last event) plus --tail; rendering always starts at time 0.
Bad input exits with status 2, a failed render with 1; neither leaves OUT behind.

--report FILE writes, for every track, when it sounded (Playing with a block level over -60 dBFS,
per 256-frame block), its peak, the sync events of its groups, and for the walk the places
entered and left and the velocity and acceleration the mixer used; --timeline FILE draws the
same as one self-contained HTML page.)";

// The optional fields keep "not given" apart from a number. An absent --to means the last event
// while --to 0 is a real end, and an absent --stream-longer-than leaves the decode settings alone
// while 0 changes them.
struct Options {
  std::string album;
  std::vector<std::string> traces;
  std::string output;
  double from = 0.0;
  std::optional<double> to;
  double tail = 2.0;
  std::optional<std::string> start_at;
  std::optional<double> pace;
  bool quiet = false;
  std::optional<double> stream_longer_than;
  // In metres as typed; run_render divides by 1000 before handing it to the session.
  double place_margin_m = 0.0;
  support::fix_filter::Options filter;
  std::optional<std::string> report;
  std::optional<std::string> timeline;
};

// Gives either the options or the exit status to end with at once: 0 after help or version,
// BAD_INPUT after a parse error. The caller has to test for the int before it takes the options
// out.
std::variant<Options, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"Renders an album along a recorded walk into an audio file, faster than real time",
               "sorvane_render"};
  app.set_version_flag("-V,--version", "0.1.0");
  app.footer(FOOTER);
  app.get_formatter()->column_width(34);
  Options options;
  app.add_option("ALBUM_DIR", options.album, "the album directory")->required();
  // Each --trace takes exactly one file, so an album directory written after it is not swallowed
  // as another trace. take_all keeps the files of every repetition instead of just one.
  app.add_option("--trace", options.traces, "a .gpx or .trace file (may be given several times)")
      ->required()
      ->type_name("FILE")
      ->take_all()
      ->allow_extra_args(false);
  app.add_option("-o,--output", options.output, "the audio file to write")->required()->type_name("OUT");
  app.add_option("--from", options.from, "start of the output, in seconds (default 0)")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--to", options.to, "end of the output before the tail (default: the last event)")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--tail", options.tail, "seconds rendered after --to (default 2)")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--start-at", options.start_at, "move GPX walks to begin at this position")->type_name("LAT,LON");
  app.add_option("--pace", options.pace, "walking speed that gives GPX points without times theirs")
      ->type_name("M/S")
      ->check(CLI::PositiveNumber);
  app.add_option("--place-margin", options.place_margin_m,
                 "readings stay in an entered place until this far beyond its radius (default 0)")
      ->type_name("METRES")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-speed", options.filter.max_speed_m_s,
                 "drop GPX points implying more than this from the last one (default 60)")
      ->type_name("M/S")
      ->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", options.quiet, "no progress line and no summary");
  app.add_option("--stream-longer-than", options.stream_longer_than,
                 "stream tracks longer than S seconds from disk, their first S in memory")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--report", options.report, "also write what each track did on the walk, as JSON")->type_name("FILE");
  app.add_option("--timeline", options.timeline, "also write the walk's timeline, one HTML page")->type_name("FILE");
  // The library throws for help and version as well, with an exit code of 0; app.exit prints their
  // text. Real mistakes get one line on standard error and this program's own status rather than
  // the library's.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // help and version
    std::cerr << "sorvane_render: " << error.what() << " (see --help)" << std::endl;
    return BAD_INPUT;
  }
  return options;
}

// Splits at the first comma and accepts the limits themselves, so "-90,180" is a position. A NaN
// would pass both range comparisons, so this depends on parse_finite returning finite numbers
// only.
std::optional<support::geo::Position> parse_position(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto latitude = detail::parse_finite(text.substr(0, comma));
  auto longitude = detail::parse_finite(text.substr(comma + 1));
  if (!latitude || !longitude || std::abs(*latitude) > 90.0 || std::abs(*longitude) > 180.0) return std::nullopt;
  return support::geo::Position{*latitude, *longitude};
}

// Number of the last signal caught, 0 for none. The handler does nothing but this store, since
// little else is allowed in a signal handler; render_blocks reads it after each block.
std::atomic<int> interrupted{0};
extern "C" void on_interrupt(int signal) { interrupted.store(signal); }

// With these handlers a signal no longer ends the process on the spot. The render loop finishes
// its block, sees the number and returns through the normal path.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// Rounds up to whole seconds and treats negative times as 0. Minutes are not folded into hours:
// 61.2 gives "1:02" and 3661 gives "61:01".
std::string clock_text(double seconds) {
  const auto whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// One line on standard error, rewritten a few times a second; only on a terminal.
class Progress {
 public:
  // The clock starts even when the line is disabled, because run_render takes the summary's wall
  // time from elapsed().
  explicit Progress(bool enabled) : enabled_(enabled), started_(std::chrono::steady_clock::now()) {}
  void update(double done_s, double total_s) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // last_ begins at the clock's epoch, so the first call normally draws without waiting.
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double wall = std::chrono::duration<double>(now - started_).count();
    // Speed is the average since the start. With 60 s of 600 s done after 2 s of wall time it is
    // 30x, and the 540 s remaining give 18 s left. The guards avoid dividing by zero at the very
    // beginning.
    const double speed = wall > 0 ? done_s / wall : 0.0;
    const double left = speed > 0 ? (total_s - done_s) / speed : 0.0;
    // The carriage return goes back over the previous text, and the closing escape erases what a
    // longer earlier line would leave behind.
    std::fprintf(stderr, "\r%3.0f%%  %.1f s / %.1f s  %.0fx real time  %s left\033[K",
                 total_s > 0 ? 100.0 * done_s / total_s : 100.0, done_s, total_s, speed, clock_text(left).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  // Erases the line only if one was drawn, so redirected or quiet runs get no escape codes. It has
  // to run before the summary is printed.
  void clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_{};
};

void error_line(std::string_view text) { std::cerr << "sorvane_render: " << text << std::endl; }

// The first frame at or after `seconds`: an event there applies before the block starting there.
// A time written in decimals that lands within a millionth of a frame of a frame boundary is taken
// to be on it.
std::uint64_t frame_at(double seconds, int rate) {
  // A product of 512.0000001 becomes 511.9999991 and rounds up to 512; without the subtraction it
  // would be 513 and miss the block starting at 512. Time 0 still gives 0. The time must not be
  // negative, as the cast to unsigned is undefined from -1 down.
  return static_cast<std::uint64_t>(std::ceil(seconds * rate - 1e-6));
}

// Silence is handled apart because the logarithm of 0 is not a finite number. A peak of 0.5 prints
// as "-6.0 dBFS".
std::string peak_text(float peak) {
  if (peak <= 0.0f) return "-inf dBFS";
  return fmt::format("{:.1f} dBFS", 20.0 * std::log10(static_cast<double>(peak)));
}

// The walk's events and the stretch of it that goes into the file, in seconds.
struct Plan {
  // Used up by the render: render_blocks pops the events as it applies them.
  WalkEvents walk;
  // plan_render returns a plan only if from_s is not after stop_s; the two may be equal.
  double from_s = 0;
  // Includes the tail, but never lies beyond an end command.
  double stop_s = 0;
};

// Reads the traces and checks the options against them; on bad input the error is written.
std::optional<Plan> plan_render(const Options& options) {
  std::optional<support::geo::Position> start_at;
  if (options.start_at) {
    start_at = parse_position(*options.start_at);
    if (!start_at) {
      error_line(fmt::format("--start-at {}: expected LAT,LON (degrees, latitude first)", detail::shown(*options.start_at)));
      return std::nullopt;
    }
  }
  // The traces' events come back merged in one object. The start position and pace are passed on
  // even when absent, so missing times without a pace are for open to judge.
  auto walk = WalkEvents::open({options.traces.begin(), options.traces.end()}, {start_at, options.pace, options.filter});
  if (!walk) {
    error_line(walk.error().message);
    return std::nullopt;
  }
  // Warnings are printed even with --quiet and do not stop the render.
  for (const std::string& warning : walk->warnings()) error_line("warning: " + warning);
  // The walk is moved into the plan here, so everything below has to ask plan.walk and not the
  // local one.
  Plan plan{std::move(*walk), options.from, 0};
  // Without --to and without any event the end is 0, which leaves just the tail to render.
  const double to = options.to.value_or(plan.walk.last_seconds().value_or(0.0));
  // Compared before the tail is added: --from may equal the end, giving a file of the tail alone,
  // but may not lie inside the tail.
  if (options.from > to) {
    error_line(fmt::format("--from {} is after {} {}", options.from, options.to ? "--to" : "the last event at", to));
    return std::nullopt;
  }
  plan.stop_s = to + options.tail;
  // An end command also cuts short an explicit --to and the tail. With --to 100 and a tail of 2
  // the stop is 102; an end at 90 makes it 90.
  if (plan.walk.end_seconds()) plan.stop_s = std::min(plan.stop_s, *plan.walk.end_seconds());
  // The earlier check does not cover this case: --from 95 is fine against --to 100 but not once an
  // end command at 90 has pulled the stop back.
  if (options.from > plan.stop_s) {
    error_line(fmt::format("--from {} is after the end command at {}", options.from, plan.stop_s));
    return std::nullopt;
  }
  return plan;
}

// run_render sets the two frames, counted from time 0, before the loop; stop_frame itself is not
// written. The loop fills in peak from the written samples alone.
struct Rendered {
  std::uint64_t first_frame = 0;
  std::uint64_t stop_frame = 0;
  float peak = 0.0f;
};

// At debug level, what each reading did: where the listener is and in which place, the velocity.
void log_reading(const TimedEvent& timed, const vorla::render::RenderSession& render) {
  // Checked first so that a normal run does not look up the place or format text for each event.
  // The caller applies the event before calling, so the place shown is the one after the reading.
  if (!support::log::enabled(support::log::Level::Debug, LOG_TARGET)) return;
  if (const auto* location = std::get_if<vorla::commands::Location>(&timed.event)) {
    const auto place = render.current_location();
    support::log::debug(LOG_TARGET, "At {:.3f} s: latitude {:.7f}, longitude {:.7f}, {}", timed.seconds,
                        location->position.latitude, location->position.longitude,
                        place ? fmt::format("in place {}", *place) : std::string("in no place"));
  } else if (const auto* velocity = std::get_if<vorla::commands::Velocity>(&timed.event)) {
    support::log::debug(LOG_TARGET, "At {:.3f} s: velocity {:.3f} m/s", timed.seconds, velocity->value);
  }
}

// The block loop: events before the block they land on, the part of each block inside the
// output's stretch into the file. 0, or the exit status after a failure (its error written).
int render_blocks(vorla::render::RenderSession& render, WalkEvents& walk, OutputFile& output, Progress& progress,
                  Rendered& rendered, WalkReport& report) {
  const int rate = render.sample_rate();
  std::uint64_t blocks = 0;
  // Blocks start at frame 0 even if the output begins later, because the state of the mix at
  // --from depends on everything before it.
  while (render.frames() < rendered.stop_frame) {
    const std::uint64_t block_start = render.frames();
    while (true) {
      // The walk can fail in the middle of a render, not just when opened. That counts as bad
      // input, and the output stays uncommitted.
      auto next = walk.peek();
      if (!next) {
        error_line(fmt::format("{}; {} was not written", next.error().message, output.path().string()));
        return BAD_INPUT;
      }
      // A null pointer means no events are left. At 48000 Hz an event at 0.01 s is frame 480, so
      // it waits through the blocks at 0 and 256 and is applied before the one at 512.
      if (*next == nullptr || frame_at((*next)->seconds, rate) > block_start) break;
      // Refers to the event at the head of the walk, which is why pop comes last, after the
      // logging and the report have used it.
      const TimedEvent& timed = **next;
      (void)render.apply(timed.event);
      log_reading(timed, render);
      if (const auto* location = std::get_if<vorla::commands::Location>(&timed.event)) {
        report.location(static_cast<float>(location->position.latitude), static_cast<float>(location->position.longitude),
                        block_start);
      }
      walk.pop();
    }
    report.after_events(render, block_start);
    // Checked after the events and before the block is taken, so a failed mixer never adds samples
    // to the file.
    if (!render.mixing()) {
      error_line(fmt::format("the mixer failed at {:.3f} s (see the log); {} was not written",
                             static_cast<double>(block_start) / rate, output.path().string()));
      return FAILED;
    }
    const std::span<const float> block = render.next_block();
    // next_block moves frames() on, so reading it again gives the block's end; the outer loop
    // depends on the same advance.
    const std::uint64_t block_end = render.frames();
    // The report gets every block whole, also those ahead of --from, together with the output's
    // limits so it can tell which samples are written.
    report.record(render, block, block_start, rendered.first_frame, rendered.stop_frame);
    const std::uint64_t begin = std::max(block_start, rendered.first_frame);
    const std::uint64_t end = std::min(block_end, rendered.stop_frame);
    // Skips blocks wholly before the output, where begin lies past end and the unsigned
    // subtraction below would wrap around.
    if (begin < end) {
      // Samples are interleaved stereo, hence the factor of 2. For a block from 256 to 512 and an
      // output starting at 300, this skips 88 samples and takes 424.
      const auto written = block.subspan((begin - block_start) * 2, (end - begin) * 2);
      for (float sample : written) rendered.peak = std::max(rendered.peak, std::abs(sample));
      if (auto ok = output.write(written); !ok) {
        error_line(ok.error());
        return FAILED;
      }
    }
    // Looked at once per block, so a signal takes effect within one block. The status follows the
    // shell's convention: 130 for SIGINT, which is signal 2.
    if (const int signal = interrupted.load(); signal != 0) {
      error_line(fmt::format("interrupted; {} was not written", output.path().string()));
      return 128 + signal;
    }
    // Every 64 blocks is 16384 frames, about a third of a second of sound at 48000 Hz. Progress
    // limits itself further by wall time.
    if (++blocks % 64 == 0) {
      progress.update(static_cast<double>(block_end) / rate, static_cast<double>(rendered.stop_frame) / rate);
    }
  }
  return 0;
}

// Writes a file whole through a temporary beside it, so that a failure leaves nothing half written.
bool write_file(const std::string& path, const std::string& text) {
  // Lies in the same directory as the target, so the rename stays within one file system. A
  // leftover file of that name is overwritten.
  const std::string temporary = path + ".part";
  {
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
      error_line(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
      return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes buffered data, so a full disk may show up only here. It runs whether or not
    // the write succeeded, which keeps the handle from leaking.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
      error_line(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
      std::remove(temporary.c_str());
      return false;
    }
  }
  // Replaces an existing file in one step, so a reader sees the old text or the new one, not a
  // mixture.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error_line(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

int write_walk_files(const Options& options, const WalkReport& report, double from_s, double to_s) {
  if (!options.report && !options.timeline) return 0;
  // Built once and shared, so the JSON file and the page describe exactly the same data.
  const std::string json = report.json(from_s, to_s);
  if (options.report && !write_file(*options.report, json)) return FAILED;
  if (options.timeline) {
    // A path ending in a slash has an empty last component; the title then falls back to the path
    // as given.
    const std::string title = std::filesystem::path(options.album).filename().native();
    if (!write_file(*options.timeline, timeline_page(json, title.empty() ? options.album : title))) return FAILED;
  }
  return 0;
}

}  // namespace

// The order matters: options, output kind and traces are checked before the output is created,
// decode settings are in place before the album is opened, and the encoder starts only after that,
// since the sample rate comes from the session. Each failure writes its own error line and returns
// its status directly.
int run_render(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  support::log::install_from_env();
  // Before any temporary file exists, so that a signal always finds it to remove.
  catch_interrupts();

  auto kind = output_kind_for(options.output);
  if (!kind) {
    error_line(kind.error());
    return BAD_INPUT;
  }
  std::optional<Plan> plan = plan_render(options);
  if (!plan) return BAD_INPUT;
  auto output = OutputFile::create(options.output, *kind);
  if (!output) {
    error_line(output.error());
    return BAD_INPUT;
  }
  if (options.stream_longer_than) {
    // Starts from the current settings so that only the streaming limit changes. It has to happen
    // before the session is opened to affect how the album is loaded.
    vorla::DecodeSettings settings = vorla::decode_settings();
    settings.stream_longer_than = options.stream_longer_than;
    vorla::set_decode_settings(settings);
  }
  auto session = vorla::render::RenderSession::open(options.album);
  if (!session) {
    error_line(fmt::format("{}: {}", options.album, vorla::to_string(session.error())));
    return BAD_INPUT;
  }
  (*session)->set_place_margin(static_cast<float>(options.place_margin_m / 1000.0));
  const int rate = (*session)->sample_rate();
  if (auto started = output->start(rate); !started) {
    error_line(started.error());
    return FAILED;
  }

  Rendered rendered;
  rendered.first_frame = frame_at(plan->from_s, rate);
  // The max guarantees that stop_frame is not below first_frame, which the unsigned subtraction in
  // the summary needs.
  rendered.stop_frame = std::max(rendered.first_frame, frame_at(plan->stop_s, rate));
  // Built even without --report or --timeline, because the summary takes its clipping and heard
  // lines from it.
  auto report = WalkReport::for_album(options.album, rate);
  if (!report) {
    error_line(fmt::format("{}: {}", options.album, report.error()));
    return BAD_INPUT;
  }
  Progress progress(!options.quiet && ::isatty(STDERR_FILENO) == 1);
  int status = render_blocks(**session, plan->walk, *output, progress, rendered, *report);
  // The output is committed only after a complete render; after an error or a signal the status is
  // passed on without a commit.
  if (status == 0) {
    if (auto committed = output->commit(); !committed) {
      error_line(committed.error());
      status = FAILED;
    }
  }
  progress.clear();
  if (status == 0) status = write_walk_files(options, *report, plan->from_s, plan->stop_s);
  if (status != 0 || options.quiet) return status;
  // Counted from the creation of progress, so loading the album is left out, while committing and
  // writing the walk files are included.
  const double wall = progress.elapsed();
  // The speed counts everything rendered since time 0, not just what was written. With --from 60,
  // --to 100 and a tail of 2, the file holds 42 s but 102 s were simulated.
  const double simulated = static_cast<double>(rendered.stop_frame) / rate;
  std::cout << fmt::format("Rendered {:.3f} s ({} frames at {} Hz) in {:.2f} s, {:.0f}x real time, peak {}: {}",
                           static_cast<double>(rendered.stop_frame - rendered.first_frame) / rate,
                           rendered.stop_frame - rendered.first_frame, rate, wall, wall > 0 ? simulated / wall : 0.0,
                           peak_text(rendered.peak), options.output)
            << std::endl;
  if (plan->walk.dropped_fixes() > 0) {
    std::cout << fmt::format("Dropped {} GPX points implying more than {} m/s", plan->walk.dropped_fixes(),
                             options.filter.max_speed_m_s)
              << std::endl;
  }
  // As sox reports clipping: how many samples the clamp cut, and how far the mix went over.
  if (report->clipped_samples() > 0) {
    // A clipped sample is one whose magnitude exceeded 1.0, so the figure is above zero: a mix
    // peak of 1.25 prints as "+1.9 dBFS".
    std::cout << fmt::format("clipped {} samples; peak before the clamp {:+.1f} dBFS", report->clipped_samples(),
                             20.0 * std::log10(static_cast<double>(report->peak_before_clamp())))
              << std::endl;
  }
  std::cout << report->heard_line() << std::endl;
  return 0;
}

}  // namespace sorvane_render
