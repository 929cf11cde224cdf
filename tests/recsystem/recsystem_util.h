// Whole-program recording tests: the booted program on a fresh simulated
// board (capture, encoder channels, record threads, card), the recording and
// snapshot streams started and stopped through the board's test control, and
// every file on the card checked with ffprobe, ffmpeg and djpeg against the
// frame-number barcodes the simulated input draws.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace recsys {

// The recordings' size: small, so that a sanitizer build keeps real time.
constexpr int kWidth = 320;
constexpr int kHeight = 180;

// The menu font's cell, to read the OSD's text.
constexpr int kCellW = 9, kCellH = 13;

// What ffprobe and ffmpeg make of one recording.
struct Recording {
  std::string name;
  std::string codec;
  int width = 0;
  int height = 0;
  std::string rate;         // r_frame_rate
  std::string field_order;  // "progressive", "tt", "bb", ...
  double duration = -1;     // seconds, the stream's (or the container's) duration
  int streams = 0;
  std::string decode_text;  // what ffmpeg said while decoding the whole file
  bool starts_with_idr = false;
  bool dts_rising = false;  // every video packet's DTS above the one before
  std::vector<int> codes;   // the barcode of every decoded picture, in order
  std::vector<long long> pts;  // every video packet's time stamp (90 kHz), in file order
  // The sound stream (the first one, if any).
  std::string audio_codec;
  int audio_rate = 0;
  int audio_channels = 0;
  std::vector<long long> audio_pts;  // every audio packet's time stamp (90 kHz), in file order
  int audio_samples = 0;             // samples ffmpeg decoded from it
  // An MP4 file's bytes that nothing uses: neither a packet of a stream
  // (ffprobe's sizes) nor its ftyp, user-data box, moov or an mdat's header.
  uint64_t unused = 0;
  uint64_t size = 0;            // of the file
  uint64_t largest_sample = 0;  // the largest packet's size
};

// What a finished MP4 file may keep unused: 1/16 of itself, besides the
// block alignment at its head (the pad to the first 512-byte boundary, the
// switch block of its moov reserve and the moov's room for a split chunk
// per track) and less than one sample (the room the last samples that fit
// the reserve left in it).
bool little_unused(const Recording& r);

// The sound of a file cut while it was recorded, when it kept more than its
// first picture: every packet decoded, beginning within a frame after the
// first picture and ending within the last picture (or at most a sound
// frame after it), unless an overrun of the sound's capture lost some.
// Checked with GoogleTest's expectations.
void expect_cut_sound(const Recording& r, bool overran);

// The top-level boxes of an MP4 file's bytes: (type, size), in order.
std::vector<std::pair<std::string, uint64_t>> mp4_top_boxes(const std::string& bytes);

// The steps between the audio packets that are not one AAC frame (1920
// ticks at 48 kHz, with the slack of the device's time stamps), as "at k:
// step"; from the second packet on (an MP4 file's first sound sample begins
// at its first picture).
std::vector<std::string> audio_gaps(const Recording& r);

// The pictures whose time in the file is not their capture time: picture k
// of a recording at frame_ticks per frame sits (code k - code 0) frames after
// the first. "at k: code c at t, expected e" for each, with 2 ticks of slack.
// A repeated picture (the same number again) has the time of its repeat and
// is not counted.
std::vector<std::string> misplaced_pictures(const Recording& r, int frame_ticks);

// The recording's sound: mono AAC at 48 kHz (the board's default), one
// frame after the other without a gap, decoded without a word, spanning the
// pictures (up to a second late: its capture may run half a second behind),
// unless an overrun of its capture lost some. Checked with GoogleTest's
// expectations.
// after_ticks: how far the sound may run past the last picture besides one
// frame (the pictures lost after the file's last one, whose sound it keeps).
void expect_sound(const Recording& r, bool overran, long long after_ticks = 0);

// The sound of a recording split into files, on the pictures' time line
// (frame k of the recording at k x frame_ticks, by the barcodes; a sound
// packet is a 1024-sample AAC frame at 48 kHz), in ticks.
struct SoundOnLine {
  long long lead = 0;  // the first file's first sound minus its first picture
  long long tail = 0;  // the end of the last file's sound minus the end of its last picture (a frame after it)
  // At each split: the next file's first sound minus the end of this file's
  // last (negative: the two overlap).
  std::vector<long long> joins;
};
SoundOnLine sound_on_line(const std::vector<Recording>& recs, int frame_ticks);

// Frame numbers missing from a run of recordings: the steps of more than one
// within each file and from each file's last picture to the next one's first.
int missing_frames(const std::vector<Recording>& recs);

// Probes and decodes a recording (width x height pictures).
Recording examine(const std::string& host_path, int width, int height);

// What djpeg makes of a JPEG picture (grey).
struct Picture {
  int width = 0;
  int height = 0;
  int code = -1;            // the barcode
  std::string decode_text;  // djpeg's warnings and errors
};
Picture examine_jpeg(const std::string& host_path);

// Whether the frame numbers only ever go forward (steps of 1, or gaps), but
// for at most `repeats` pictures shown twice (the capture repeats its last
// frame when none comes in time, and says how often).
bool codes_go_forward(const std::vector<int>& codes, uint64_t repeats = 0);

// The frame-number steps that are not +1 within a file, as "at k: a -> b".
std::vector<std::string> broken_steps(const std::vector<int>& codes);

// Barcodes count modulo 65536: b - a as a signed step.
int code_step(int a, int b);

class RecSystem : public ::testing::Test {
protected:
  // Boots the program with the input format and these settings saved in
  // flash, with these "NAME=value" entries added to its environment.
  void boot(const std::vector<std::pair<std::string, std::string>>& settings, const std::string& format = "720p30",
            const std::vector<std::string>& env = {});
  void TearDown() override;

  // The control line's reply.
  std::string ctl(const std::string& line);
  // Waits until the output has the text after from.
  bool wait_output(const std::string& text, size_t from = 0);
  size_t output_size() const;
  // Starts the recording (stream 13) and waits for its first file to be opened.
  void start_recording();
  // Stops the stream and waits until its files are closed and the card is read-only again.
  void stop_stream(int id);
  // Pictures of channel A's input lost before they reached the recording so
  // far: the capture's, the board's and the encoder's counts (control
  // "losses", with the fields the encoder had no pair for, the pictures its
  // failed calls lost and those it passed over for their size) and what the
  // recording's reader logged. A host
  // too loaded to keep real time loses some; a recording may then have gaps,
  // but only there. Pictures lost between two files are apart: split_losses.
  uint64_t frames_lost();
  // Whether the sound's capture overran (it logs each time).
  bool sound_overran() const;
  uint64_t split_losses();
  // Pictures a recording took that a failed write kept off its file so far
  // (control "losses", "write=").
  uint64_t write_losses();
  // Frames the capture repeated so far (control "losses", "repeat=").
  uint64_t frames_repeated();
  // Ends the program normally (SIGTERM) and expects a clean exit.
  void shut_down();

  // Files of the recording directory on the card (sorted).
  std::vector<std::string> card_files(const std::string& dir = "DCIM") const;
  std::string card_path(const std::string& name, const std::string& dir = "DCIM") const;
  // "YYYYMMDD-" of today on the board.
  static std::string today();

  TestBoard board_;
  std::unique_ptr<ProgramRun> run_;
};

}  // namespace recsys
