# Sourced by the benchmarks that play generated stems in real time (resample_behind.sh,
# stream_long_stems.sh): the stems, their album, and the player's run.

# make_stem FILE RATE SECONDS HZ1 HZ2 GAIN: a stereo 16-bit stem of two sines. Made once: a file
# already of its whole size is kept.
make_stem() {
  local file="$1" rate="$2" seconds="$3"
  [ -f "$file" ] && [ "$(stat -c %s "$file")" -ge $((44 + rate * seconds * 4)) ] && return 0
  sox -q -n -r "$rate" -c 2 -b 16 "$file" synth "$seconds" sine "$4" sine "$5" gain "$6"
}

# write_leader_album DIR NAME COUNT: DIR/NAME.json, a 48 kHz album of stem0.wav to stem<COUNT-1>.wav
# in which the first, a leader, starts itself and all the others at its first frame.
write_leader_album() {
  local dir="$1" name="$2" count="$3"
  {
    echo "{\"version\": 1, \"albumName\": \"$name\", \"numTracks\": $count, \"sampleRate\": 48000, \"format\": 3, \"type\": \"wav\","
    echo ' "bitDepth": 16, "tracks": ['
    echo '  {"fileName": "stem0.wav", "displayName": "stem0", "trackType": "Leader", "start": true, "groupIds": [0],'
    echo '   "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}]}'
    for ((i = 1; i < count; ++i)); do echo "  ,{\"fileName\": \"stem$i.wav\", \"displayName\": \"stem$i\", \"groupIds\": [0]}"; done
    echo ']}'
  } >"$dir/$name.json"
}

# play_real_time SECONDS OUT COMMAND...: runs the player COMMAND (sorvane_cli and its arguments,
# perhaps behind taskset) for SECONDS in real time with the null output. Its peak RSS goes to
# OUT/rss (KiB) and what it logged to OUT/stderr.
play_real_time() {
  local seconds="$1" out="$2"
  shift 2
  # The console plays on at the end of its input: "stop" ends it.
  (sleep "$seconds"; echo stop) | SORVANE_AUDIO_OUTPUT=null SORVANE_LOG=warn \
    /usr/bin/time -f "%M" -o "$out/rss" "$@" >/dev/null 2>"$out/stderr" || true
}

# peak_rss_mib OUT: the peak RSS play_real_time measured, in MiB.
peak_rss_mib() { echo $(( $(tail -n 1 "$1/rss") / 1024 )); }
