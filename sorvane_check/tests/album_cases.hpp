#pragma once
// Albums for the checker's tests: a healthy leader and follower to build on, and a table of
// broken albums, each with the one finding it must give.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sorvane_check/checks.hpp"
#include "testing/album.hpp"

namespace check_cases {

inline constexpr std::size_t FRAMES = 1024;

// A ramp of whole frames, quiet enough (under -60 dBFS) that its ends do not click.
std::vector<float> quiet_ramp(std::size_t frames, int channels = 2);
testing_support::AlbumTrack track(std::string file, std::string json, int channels = 2, int rate = 48000);
// A leader that plays from the start and restarts itself, starting group 1 at every loop; more
// triggers and members go after its own.
testing_support::AlbumTrack leader(const std::string& more_triggers = "", const std::string& more = "");
// A track of group 1.
testing_support::AlbumTrack follower(const std::string& more = "");
// A track whose first and last frames stand at the given values.
testing_support::AlbumTrack click_track(std::string file, std::string json, float first, float last);
// A mono u-law WAV file, which a load skips.
void write_ulaw(const std::filesystem::path& path);

struct BrokenAlbum {
  std::string name;
  std::vector<testing_support::AlbumTrack> tracks;
  testing_support::AlbumOptions options;
  // Changes made after the album is written; `album` is its directory.
  std::function<void(const std::filesystem::path& album)> tamper;
  sorvane_check::Severity severity;
  std::string path;     // "{album}" stands for the album directory
  std::string message;  // the whole message; "{album}" stands for the album directory
};
std::vector<BrokenAlbum> broken_albums();
std::string with_album(std::string text, const std::filesystem::path& album);

}  // namespace check_cases
