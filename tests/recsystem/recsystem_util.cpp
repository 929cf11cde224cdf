#include "tests/recsystem/recsystem_util.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "core/flash.h"
#include "core/param_store.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/sim/barcode.h"
#include "platform/sim/card.h"
#include "record/record_name.h"
#include "tests/support/card_files.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace recsys {
namespace {

// "key=value" lines of ffprobe's default writer: the first value of key.
std::string kv(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return "";
}

// The type of the first slice NAL (1-5) of an Annex B stream, or -1.
int first_slice_type(const std::string& es) {
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
      continue;
    const int type = uint8_t(es[i + 3]) & 0x1F;
    if (type >= 1 && type <= 5)
      return type;
    i += 2;
  }
  return -1;
}

// The sections of ffprobe's default writer ("[STREAM]" ... "[/STREAM]"),
// each its "key=value" lines, in the order printed.
struct ProbeSection {
  std::string kind;  // "STREAM", "PACKET", "FORMAT"
  std::vector<std::pair<std::string, std::string>> values;
  std::string get(const std::string& key) const {
    for (const auto& [k, v] : values)
      if (k == key)
        return v;
    return "";
  }
};

std::vector<ProbeSection> probe_sections(const std::string& text) {
  std::vector<ProbeSection> out;
  std::istringstream in(text);
  ProbeSection* open = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      if (line[1] == '/') {
        open = nullptr;
      } else {
        out.push_back({line.substr(1, line.size() - 2), {}});
        open = &out.back();
      }
    } else if (const size_t eq = line.find('='); open && eq != std::string::npos) {
      open->values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return out;
}

// The first stream of that type ("video", "audio"), or null.
const ProbeSection* first_stream(const std::vector<ProbeSection>& sections, const char* type) {
  for (const ProbeSection& s : sections)
    if (s.kind == "STREAM" && s.get("codec_type") == type)
      return &s;
  return nullptr;
}

// The packets of one stream, in file order: their "pts" or "dts" values.
std::vector<std::string> packet_values(const std::vector<ProbeSection>& sections, const ProbeSection* stream,
                                       const char* key) {
  std::vector<std::string> out;
  if (!stream)
    return out;
  const std::string index = stream->get("index");
  for (const ProbeSection& s : sections)
    if (s.kind == "PACKET" && s.get("stream_index") == index)
      out.push_back(s.get(key));
  return out;
}

bool is_number(const std::string& v) {
  return !v.empty() && (std::isdigit(uint8_t(v[0])) || v[0] == '-');
}

}  // namespace

// Steps between AAC frames that are no frame apart. A frame's time comes from
// the sound device's time stamp of its period, which a loaded host may take a
// few milliseconds late: half a frame either way tells a lost or doubled
// frame from that.
std::vector<std::string> audio_gaps(const Recording& r) {
  std::vector<std::string> out;
  for (size_t k = 2; k < r.audio_pts.size(); ++k) {
    const long long step = r.audio_pts[k] - r.audio_pts[k - 1];
    if (step < 1920 - 960 || step > 1920 + 960)
      out.push_back("at " + std::to_string(k) + ": " + std::to_string(step));
  }
  return out;
}

// The recording's sound: mono AAC at 48 kHz (the board's default), one
// frame after the other without a gap, decoded without a word, spanning the
// pictures. Its capture may run up to its device buffer (half a second)
// behind the pictures, so it may begin and end a little after them; more
// only when an overrun of the capture (logged) lost some of it.
void expect_sound(const Recording& r, bool overran, long long after_ticks) {
  EXPECT_EQ("aac", r.audio_codec);
  EXPECT_EQ(48000, r.audio_rate);
  EXPECT_EQ(1, r.audio_channels);
  // How much sound a file has follows from its pictures' span (below); an
  // overrun of the capture may have lost all of a short file's.
  if (overran && r.audio_pts.empty()) {
    std::printf("%s: the sound's capture overran, no sound in the file\n", r.name.c_str());
    return;
  }
  ASSERT_FALSE(r.audio_pts.empty());
  EXPECT_EQ(int(r.audio_pts.size()) * 1024, r.audio_samples);
  ASSERT_FALSE(r.pts.empty());
  const auto [first_video, last_video] = std::minmax_element(r.pts.begin(), r.pts.end());
  EXPECT_GE(r.audio_pts.front(), *first_video - 1920);
  EXPECT_LE(r.audio_pts.back(), *last_video + 3000 + after_ticks);
  if (overran) {
    std::printf("%s: the sound's capture overran\n", r.name.c_str());
    return;
  }
  const std::vector<std::string> gaps = audio_gaps(r);
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, first " << gaps.front();
  constexpr long long kBehind = 90000;
  EXPECT_LE(r.audio_pts.front(), *first_video + kBehind);
  EXPECT_GE(r.audio_pts.back(), *last_video - kBehind);
}

bool little_unused(const Recording& r) {
  constexpr uint64_t kHeadAlignment = 519 + 512 + 64;
  return r.unused <= r.size / 16 + kHeadAlignment + r.largest_sample;
}

void expect_cut_sound(const Recording& r, bool overran) {
  if (r.codes.size() < 2 || r.pts.empty() || (overran && r.audio_pts.empty()))
    return;  // the first picture alone: its sound had not come yet
  ASSERT_FALSE(r.audio_pts.empty()) << "the sound is lost";
  EXPECT_EQ(int(r.audio_pts.size()) * 1024, r.audio_samples) << "every sound frame decodes";
  if (overran)
    return;
  const auto [first, last] = std::minmax_element(r.pts.begin(), r.pts.end());
  EXPECT_GE(r.audio_pts.front(), *first);
  EXPECT_LE(r.audio_pts.front(), *first + 3000) << "the sound begins within a frame of the first picture";
  // The last picture lasts a frame (more when the pictures after it were lost).
  const long long sound_end = r.audio_pts.back() + 1920, pictures_end = *first + std::llround(r.duration * 90000);
  EXPECT_GT(sound_end, *last) << "the sound ends before the last picture at " << *last;
  EXPECT_LE(sound_end, pictures_end + 1920) << "the sound ends at " << sound_end << ", the pictures at "
                                            << pictures_end;
}

std::vector<std::pair<std::string, uint64_t>> mp4_top_boxes(const std::string& bytes) {
  std::vector<std::pair<std::string, uint64_t>> out;
  uint64_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    uint64_t size = uint64_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (size == 1 && pos + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; i++)
        size = size << 8 | p[i];
    }
    out.emplace_back(bytes.substr(pos + 4, 4), size);
    if (size < 8)
      break;
    pos += size;
  }
  return out;
}

// ffmpeg learns a stream's picture size from its first seconds: a file
// whose capture stalled after its first picture has only sound there. The
// recordings are short: it reads as far as it needs.
constexpr const char* kProbeWhole[] = {"-analyzeduration", "100M", "-probesize", "100M"};

Recording examine(const std::string& path, int width, int height) {
  Recording r;
  r.name = path.substr(path.rfind('/') + 1);
  // One ffprobe for the streams, the container and every packet's times
  // (each tool start costs a good half second of CPU on a small host).
  const ToolResult p = run_tool({"ffprobe", "-v", "error", kProbeWhole[0], kProbeWhole[1], kProbeWhole[2],
                                 kProbeWhole[3], "-show_entries",
                                 "stream=index,codec_type,codec_name,width,height,field_order,duration,sample_rate,"
                                 "channels:format=nb_streams,duration:packet=stream_index,pts,dts,size",
                                 "-of", "default", path});
  const std::vector<ProbeSection> probe = probe_sections(p.out);
  const ProbeSection* video = first_stream(probe, "video");
  const ProbeSection* audio = first_stream(probe, "audio");
  const ProbeSection none;
  const ProbeSection& v = video ? *video : none;
  r.codec = v.get("codec_name");
  r.width = std::atoi(v.get("width").c_str());
  r.height = std::atoi(v.get("height").c_str());
  r.field_order = v.get("field_order");
  std::string format_duration;
  for (const ProbeSection& s : probe)
    if (s.kind == "FORMAT") {
      r.streams = std::atoi(s.get("nb_streams").c_str());
      format_duration = s.get("duration");
    }
  // The stream's duration; the container's where the stream states none (TS).
  std::string d = v.get("duration");
  if (d.empty() || d == "N/A")
    d = format_duration;
  r.duration = d.empty() || d == "N/A" ? -1 : std::atof(d.c_str());
  if (p.status != 0)
    r.decode_text = "ffprobe: " + p.err;

  long long previous = -1;
  r.dts_rising = p.status == 0;
  for (const std::string& dts : packet_values(probe, video, "dts")) {
    if (!is_number(dts))
      break;
    const long long value = std::strtoll(dts.c_str(), nullptr, 10);
    r.dts_rising = r.dts_rising && value > previous;
    previous = value;
  }
  for (const std::string& pts : packet_values(probe, video, "pts"))
    if (is_number(pts))
      r.pts.push_back(std::strtoll(pts.c_str(), nullptr, 10));
  if (r.name.size() > 4 && r.name.substr(r.name.size() - 4) == ".mp4") {
    const std::string bytes = host_file_text(path);
    uint64_t used = 0;
    for (const auto& [type, size] : mp4_top_boxes(bytes))
      used += type == "mdat" ? 8 : (type == "ftyp" || type == "skip" || type == "moov") ? size : 0;
    for (const ProbeSection& s : probe)
      if (s.kind == "PACKET") {
        const uint64_t n = std::strtoull(s.get("size").c_str(), nullptr, 10);
        used += n;
        r.largest_sample = std::max(r.largest_sample, n);
      }
    r.size = bytes.size();
    r.unused = used <= r.size ? r.size - used : 0;
  }
  if (audio) {
    r.audio_codec = audio->get("codec_name");
    r.audio_rate = std::atoi(audio->get("sample_rate").c_str());
    r.audio_channels = std::atoi(audio->get("channels").c_str());
    for (const std::string& pts : packet_values(probe, audio, "pts"))
      if (is_number(pts))
        r.audio_pts.push_back(std::strtoll(pts.c_str(), nullptr, 10));
  }

  // One ffmpeg decodes every picture and the sound, and copies the video
  // stream as it is (Annex B: the raw stream's muxer keeps no time stamps;
  // the copy keeps the file's own time base, so two pictures less than a
  // frame apart, as a loaded host's capture may stamp them, do not meet in
  // one tick of a coarser one).
  const std::string es = path + ".h264";
  const std::string raw = path + ".gray";
  const std::string pcm = path + ".pcm";
  // Every picture once, as it is in the file (a gap in the time stamps
  // must not be filled with copies), in the file's own time base (two
  // pictures less than a frame apart must not meet in one output tick).
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-copytb", "1", kProbeWhole[0], kProbeWhole[1],
                                   kProbeWhole[2], kProbeWhole[3], "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                   "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", raw,
                                   "-map", "0:v:0", "-c", "copy", "-f", "h264", es};
  // A declared sound stream that got no sound yet has nothing to decode.
  const bool sound = !r.audio_codec.empty() && !r.audio_pts.empty();
  if (sound)
    args.insert(args.end(), {"-map", "0:a:0", "-f", "s16le", "-ac", "1", pcm});
  const ToolResult t = run_tool(args);
  r.decode_text += t.err;
  if (t.status != 0)
    r.decode_text += "ffmpeg exit " + std::to_string(t.status);
  r.starts_with_idr = t.status == 0 && first_slice_type(host_file_text(es)) == 5;
  // The rate the stream states (its VUI timing), not a guess from the
  // container's time stamps, which follow the capture on a loaded host.
  const ToolResult rate = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=r_frame_rate", "-of",
                                    "default=nw=1", es});
  r.rate = kv(rate.out, "r_frame_rate");
  std::remove(es.c_str());

  if (sound) {
    r.audio_samples = int(host_file_bytes(pcm).size() / 2);
    std::remove(pcm.c_str());
  }
  const std::string pix = host_file_text(raw);
  std::remove(raw.c_str());
  const size_t frame = size_t(width) * size_t(height);
  for (size_t at = 0; frame != 0 && at + frame <= pix.size(); at += frame)
    r.codes.push_back(sim_barcode_read(reinterpret_cast<const uint8_t*>(pix.data()) + at, width, height, width).value);
  return r;
}

Picture examine_jpeg(const std::string& path) {
  Picture p;
  const ToolResult t = run_tool({"djpeg", "-grayscale", "-pnm", path});
  p.decode_text = t.err;
  if (t.status != 0)
    p.decode_text += "djpeg exit " + std::to_string(t.status);
  // "P5\n<width> <height>\n255\n" and the pixels.
  std::istringstream head(t.out);
  std::string magic;
  int maxval = 0;
  if (!(head >> magic >> p.width >> p.height >> maxval) || magic != "P5" || maxval != 255)
    return p;
  const size_t at = size_t(head.tellg()) + 1;
  if (t.out.size() < at + size_t(p.width) * size_t(p.height))
    return p;
  p.code = sim_barcode_read(reinterpret_cast<const uint8_t*>(t.out.data()) + at, p.width, p.height, p.width).value;
  return p;
}

int code_step(int a, int b) { return int(int16_t(uint16_t(b - a))); }

std::vector<std::string> misplaced_pictures(const Recording& r, int frame_ticks) {
  std::vector<std::string> out;
  if (r.pts.size() != r.codes.size()) {
    out.push_back(std::to_string(r.pts.size()) + " packets for " + std::to_string(r.codes.size()) + " pictures");
    return out;
  }
  for (size_t k = 0; k < r.codes.size(); ++k) {
    if (k > 0 && r.codes[k] == r.codes[k - 1])
      continue;  // a repeat: the time it went out again
    const long long want = r.pts[0] + (long long)code_step(r.codes[0], r.codes[k]) * frame_ticks;
    if (r.pts[k] < want - 2 || r.pts[k] > want + 2)
      out.push_back("at " + std::to_string(k) + ": code " + std::to_string(r.codes[k]) + " at " +
                    std::to_string(r.pts[k]) + ", expected " + std::to_string(want));
  }
  return out;
}

SoundOnLine sound_on_line(const std::vector<Recording>& recs, int frame_ticks) {
  SoundOnLine out;
  const auto usable = [](const Recording& r) { return !r.audio_pts.empty() && !r.codes.empty() && !r.pts.empty(); };
  if (recs.empty() || !usable(recs.front()) || !usable(recs.back()))
    return out;
  // A file's times on the line: from its first picture, which sits at its
  // barcode's frame.
  const auto on_line = [&](const Recording& r, long long pts) {
    return (long long)code_step(recs[0].codes[0], r.codes[0]) * frame_ticks + (pts - r.pts[0]);
  };
  const auto sound_end = [&](const Recording& r) { return on_line(r, r.audio_pts.back()) + 1920; };
  out.lead = on_line(recs[0], recs[0].audio_pts.front());
  const Recording& last = recs.back();
  out.tail = sound_end(last) - ((long long)code_step(recs[0].codes[0], last.codes.back()) + 1) * frame_ticks;
  for (size_t k = 0; k + 1 < recs.size(); ++k)
    if (usable(recs[k]) && usable(recs[k + 1]))
      out.joins.push_back(on_line(recs[k + 1], recs[k + 1].audio_pts.front()) - sound_end(recs[k]));
  return out;
}

int missing_frames(const std::vector<Recording>& recs) {
  int missing = 0;
  int previous = -1;
  for (const Recording& r : recs) {
    for (int code : r.codes) {
      if (code < 0)
        continue;
      if (previous >= 0)
        missing += std::max(0, code_step(previous, code) - 1);
      previous = code;
    }
  }
  return missing;
}

bool codes_go_forward(const std::vector<int>& codes, uint64_t repeats) {
  uint64_t twice = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    if (codes[k] < 0)
      return false;
    if (k == 0)
      continue;
    const int step = code_step(codes[k - 1], codes[k]);
    if (step == 0)
      twice++;
    else if (step < 1)
      return false;
  }
  return twice <= repeats;
}

std::vector<std::string> broken_steps(const std::vector<int>& codes) {
  std::vector<std::string> out;
  for (size_t k = 0; k < codes.size(); ++k) {
    if (codes[k] < 0)
      out.push_back("at " + std::to_string(k) + ": no barcode");
    else if (k > 0 && codes[k - 1] >= 0 && code_step(codes[k - 1], codes[k]) != 1)
      out.push_back("at " + std::to_string(k) + ": " + std::to_string(codes[k - 1]) + " -> " +
                    std::to_string(codes[k]));
  }
  return out;
}

void RecSystem::boot(const std::vector<std::pair<std::string, std::string>>& settings, const std::string& format,
                     const std::vector<std::string>& env) {
  ASSERT_TRUE(board_.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ASSERT_EQ(0, board_setting_set("format", format));
  ASSERT_EQ("", save_settings_to_flash(settings));
  ProgramOptions opt;
  opt.timeout_ms = 240000;  // every wait of the run ends by then
  opt.env = env;
  run_ = std::make_unique<ProgramRun>(board_.root(), opt);
  ASSERT_TRUE(run_->started());
  ASSERT_TRUE(wait_output("main: rendezvous 13")) << run_->output();
  ASSERT_TRUE(wait_output("main capture loop running")) << run_->output();
  // The sound is up with its encoder.
  ASSERT_TRUE(wait_output("aac: ADTS=")) << run_->output();
}

bool RecSystem::sound_overran() const { return run_->output().find("overrun!!!") != std::string::npos; }

void RecSystem::TearDown() {
  if (run_ && run_->running()) {
    run_->signal(SIGTERM);
    run_->wait_exit();
  }
}

std::string RecSystem::ctl(const std::string& line) { return run_->ctl(line); }

bool RecSystem::wait_output(const std::string& text, size_t from) { return run_->wait_for(text, from); }

size_t RecSystem::output_size() const { return run_->output().size(); }

void RecSystem::start_recording() {
  const size_t from = output_size();
  // The card is mounted read-only by the storage tick once the threads have met.
  ASSERT_TRUE(wait_output("/media/mmc bsize=", 0)) << run_->output();
  ASSERT_EQ("ok", ctl("stream 13 1"));
  ASSERT_TRUE(wait_output("record starting main loop", from)) << run_->output();
}

void RecSystem::stop_stream(int id) {
  const size_t from = output_size();
  ASSERT_EQ("ok", ctl("stream " + std::to_string(id) + " 0"));
  ASSERT_TRUE(wait_output("record files closed", from)) << run_->output().substr(from);
  ASSERT_TRUE(wait_output("safe to remove", from)) << run_->output().substr(from);
}

uint64_t RecSystem::frames_lost() {
  uint64_t lost = 0;
  const std::string reply = ctl("losses");
  for (const char* key : {"capture=", "board=", "encoder=", "fields=", "failed=", "size="}) {
    const size_t at = reply.find(key);
    if (at != std::string::npos)
      lost += std::strtoull(reply.c_str() + at + std::strlen(key), nullptr, 10);
  }
  const std::string out = run_->output();
  const std::string lost_text = " entries lost by the reader";
  for (size_t at = out.find(lost_text); at != std::string::npos; at = out.find(lost_text, at + 1)) {
    const size_t start = out.rfind(' ', at - 1);
    lost += std::strtoull(out.c_str() + start + 1, nullptr, 10);
  }
  return lost;
}

uint64_t RecSystem::frames_repeated() {
  const std::string reply = ctl("losses");
  const size_t at = reply.find("repeat=");
  EXPECT_NE(at, std::string::npos) << reply;
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 7, nullptr, 10);
}

uint64_t RecSystem::split_losses() {
  const std::string reply = ctl("losses");
  const size_t at = reply.find("split=");
  EXPECT_NE(at, std::string::npos) << reply;
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 6, nullptr, 10);
}

uint64_t RecSystem::write_losses() {
  const std::string reply = ctl("losses");
  const size_t at = reply.find(" write=");
  EXPECT_NE(at, std::string::npos) << reply;
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 7, nullptr, 10);
}

void RecSystem::shut_down() {
  run_->signal(SIGTERM);
  const int st = run_->wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
}

std::vector<std::string> RecSystem::card_files(const std::string& dir) const { return card_dir_files(dir); }

std::string RecSystem::card_path(const std::string& name, const std::string& dir) const {
  return card_file_path(name, dir);
}

std::string RecSystem::today() { return card_today_prefix(); }

}  // namespace recsys
