// The record thread: two instances, the recording (stream 13: H.264 with
// optional AAC from VIDEO_STREAM1 into files of a registered container,
// core/containers.h) and the
// snapshot (stream 14: one JPEG file per start from VIDEO_STREAM2). Each
// waits for its stream to be started, picks the storage and today's next
// free file name, feeds one file per storage device from a reader of the
// encoder's stream and splits the recording by size or duration.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "capture/capture_mode.h"
#include "capture/video_control.h"
#include "capture/video_resolution.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/metadata.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/remote_files_shared.h"
#include "core/stream.h"
#include "core/stream_mux.h"
#include "core/stream_reader.h"
#include "core/threads.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/filesys.h"
#include "record/mux/container.h"
#include "record/param_read.h"
#include "record/record_env.h"
#include "record/record_file.h"
#include "record/record_name.h"
#include "record/record_thread.h"
#include "record/test_access.h"

namespace {

constexpr int kDequeueWaitMs = 500;
constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr int kVideoStdNtsc = 5;
constexpr int kVideoStdPal = 6;

// Every this many seconds of media time a writer makes what is on the medium
// a whole file and syncs it (MP4: the index rewritten in its reserve at the
// head of the file; TS: whole packets up to a whole frame), so that a file
// cut short (a pulled card, a power cut) plays up to that point.
constexpr uint32_t kCheckpointSeconds = 5;
// How long a file is expected to run when the recording has no duration
// limit and no size limit of its own (what the reserve is sized for: beyond
// it the rewrites stop and the index goes after the media at the end).
constexpr uint64_t kExpectedMinutes = 60;

// How a file ended, and so what comes next.
enum FileEnd {
  kEndStop,           // stop request, quit, an error: release the storage
  kEndSizeSplit,      // size limit, the writer's size error or EFBIG: next file
  kEndDurationSplit,  // duration limit: next file
  kEndGap,            // the source paused for more than a second or its encoder restarted: next file
  kEndSegmentsDone,   // the last duration segment of the recording: stop and release
};

// The largest limit a cut can be asked for at once: the stream's 32-bit
// times compare within half their range.
constexpr uint64_t kLongestCut = uint64_t(1) << 30;

std::atomic<uint64_t> g_split_losses{0};
// Pictures the recordings took that a write error kept off their files.
std::atomic<uint64_t> g_write_losses{0};
// Dequeues of the write loops so far (the tests read it).
std::atomic<uint64_t> g_dequeues{0};

struct RecordInstance {
  RecordEnv* env = nullptr;
  ParamBlock* params = nullptr;
  bool recording = false;  // stream 13 (else the snapshot, 14)
  int log_source = 1;
  StreamControl* control = nullptr;
  uint8_t* buffers[2] = {};
  // The recording's reader: attached at its first file and kept from file
  // to file, so the stream runs on across a split and no picture is lost.
  StreamState st{};
  bool attached = false;
  RecordFile files[2];
  bool writer_held[kStorageRows] = {};
  uint64_t size_limit = kFourGiB;
  uint64_t duration_limit = 0;  // ticks, 0 none
  int segment = 0;
  int frames = 0;  // frames that went into the current file
  const MuxFormat* format = nullptr;
  int stream_mode = StreamMode_None;
  // The streams as the writer of each file is set up for them.
  MuxStreamParams stream_params;
  uint32_t duration_mode = 0;
  uint32_t segments = 1;
  // Where the current file ends: its media time so far, the cut asked of
  // the reader (at the duration limit, or at a key frame before the size
  // limit) and the largest write after its first.
  uint64_t elapsed = 0;
  uint32_t last_time = 0;
  bool cut_asked = false;
  FileEnd cut_end = kEndDurationSplit;
  uint64_t largest = 0;
  // Entries lost at the last split (added once the next file has begun),
  // and the number of the file within the recording (0 the first).
  uint64_t split_lost = 0;
  int file_number = 0;
};

void set_status(RecordInstance& in, int message) {
  if (in.recording)
    record_status_set(message);
}

bool status_pending(const RecordInstance& in) { return in.recording && record_status_get() != 0; }

bool stop_pending(const RecordInstance& in) {
  return quit_code_get() != kQuitRunning || stream_stop_requested(in.control) || status_pending(in);
}

// Waits up to 100 ms for a start request of the instance's stream.
bool wait_for_start(RecordInstance& in) {
  StreamControl* c = in.control;
  {
    StreamLock lock(&c->mutex);
    if (!(c->flags.load() & kStreamStartRequested))
      cond_wait_ms(&c->cond, &c->mutex, 100);
  }
  if (!(c->flags.load() & kStreamStartRequested))
    return false;
  return stream_wait_for_start(c) == 1;
}

void read_limits(RecordInstance& in) {
  const ParamBlock* p = in.params;
  const RecordingChoice choice = recording_format_decode(param_read_u8(p->recording_format));
  in.format = choice.format;
  in.stream_mode = choice.stream_mode;
  in.duration_mode = param_read_u8(p->recording_duration_mode);
  const uint64_t d = param_read_u32(p->recording_duration);
  in.segments = param_read_u32(p->recording_segments);
  in.size_limit = kFourGiB;
  in.duration_limit = 0;
  switch (in.duration_mode) {
    case 1: in.duration_limit = d * 90000; break;
    case 2: in.duration_limit = d * 5400000; break;
    case 3: in.duration_limit = d * 324000000; break;
    case 4: in.size_limit = d * 1024; break;
    case 5: in.size_limit = d * 1048576; break;
    default: break;
  }
  // A size limit of 0 would make a file per frame: it means the 4 GiB limit.
  if (in.size_limit == 0)
    in.size_limit = kFourGiB;
  in.segment = 0;
}

// The row needed by the storage kind: -1 none mounted, or a mounted row (3 for "ask").
bool storage_present(int kind) {
  switch (kind) {
    case kStorageMmc: return filesys_is_mounted(kSourceSdCard);
    case kStorageExt: return filesys_is_mounted(kSourceExternal);
    case kStorageInt: return filesys_is_mounted(kSourceInternal);
    case kStorageBoth: return filesys_is_mounted(kSourceInternal) || filesys_is_mounted(kSourceExternal);
    default: return true;
  }
}

// The row of file position pos (0 first, 1 second) for a kind, or -1.
int position_row(int kind, int pos) {
  switch (kind) {
    case kStorageMmc: return pos == 0 ? 0 : -1;
    case kStorageInt: return pos == 0 ? 1 : -1;
    case kStorageExt: return pos == 1 ? 2 : -1;
    case kStorageBoth:
    case kStorageAsk: return pos == 0 ? 1 : 2;
    default: return -1;
  }
}

int open_count(const RecordInstance& in) {
  return (record_file_is_open(&in.files[0]) ? 1 : 0) + (record_file_is_open(&in.files[1]) ? 1 : 0);
}

uint32_t video_frame_duration(const ParamBlock* p) {
  const uint8_t std = param_read_u8(p->capture_standard);
  if (std == kVideoStdPal)
    return 3600;
  if (std == kVideoStdNtsc)
    return 3003;
  // An interlaced input's rate is one of fields: its pictures are frames.
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  const int rate = in.interlaced == 1 ? in.frame_rate / 2 : in.frame_rate;
  return rate > 0 ? uint32_t(90000000u / uint32_t(rate)) : 3003;
}

// 1024 samples at the sound's rate, in 90 kHz ticks.
uint32_t audio_frame_duration(const ParamBlock* p) {
  const uint32_t rate = param_read_u32(p->audio_sample_rate);
  return rate ? 92160000u / rate : 1920;
}

// The minutes a file is expected to run: the duration limit, or what the
// size limit holds at half the channel's bit rate (a still picture takes
// less than its rate), or the default.
uint32_t expected_minutes(const RecordInstance& in) {
  uint64_t minutes = kExpectedMinutes;
  const uint64_t rate = param_read_u32(in.params->video[0].bit_rate) + param_read_u32(in.params->audio_bit_rate);
  if (in.duration_limit)
    minutes = (in.duration_limit + 5399999) / 5400000;
  else if ((in.duration_mode == 4 || in.duration_mode == 5) && rate)
    minutes = (in.size_limit * 8 * 2 + rate * 60 - 1) / (rate * 60);
  return uint32_t(std::clamp<uint64_t>(minutes, 1, UINT32_MAX));
}

// The most a writer's reserve may take: an eighth of the file's size limit
// and of the space left on its medium (a reserve never crowds out the
// recording it serves).
uint64_t reserve_cap(const RecordInstance& in, const char* path) {
  uint64_t room = in.size_limit;
  struct statfs st{};
  if (pf_statfs(path, &st) == 0)
    room = std::min<uint64_t>(room, uint64_t(st.f_bavail) * uint64_t(st.f_bsize));
  return room / 8;
}

// The streams of the recording as the writer of its next file sees them.
void read_stream_params(RecordInstance& in) {
  const ParamBlock* p = in.params;
  int width = param_read_u16(p->video[0].width);
  int height = param_read_u16(p->video[0].height);
  if (width == 0 || height == 0)
    getVideoResolution(0, &width, &height);
  MuxStreamParams& s = in.stream_params;
  s = MuxStreamParams{};
  s.width = uint32_t(width);
  s.height = uint32_t(height);
  s.video_frame_ticks = video_frame_duration(p);
  s.audio_frame_ticks = audio_frame_duration(p);
  s.audio_rate = param_read_u32(p->audio_sample_rate);
  s.audio_channels = param_read_u8(p->audio_channels);
  s.profile = param_read_u8(p->video[0].h264_profile);
  s.level = param_read_u8(p->video[0].h264_level);
  log_printf("%s: source=%d %dx%d mode=%d %s %s viddur=%d auddur=%d capstd=%d\n", in.env->name, in.log_source,
             width, height, in.stream_mode, stream_mode_name(uint8_t(in.stream_mode)), in.format->name,
             int(s.video_frame_ticks), int(s.audio_frame_ticks), int(param_read_u8(p->capture_standard)));
}

// The writer takes the open files as its own output: the first, the mirror
// beside it, their side channels, the limits and the recording's user data.
bool give_files(RecordInstance& in) {
  RecordFile& first = record_file_is_open(&in.files[0]) ? in.files[0] : in.files[1];
  const bool mirror = open_count(in) == 2;
  MuxFileOutput out;
  out.sink = mux_sink_file(first.file, mirror ? in.files[1].file : nullptr);
  out.sink.side[0] = record_file_side_channel(&first);
  if (mirror)
    out.sink.side[1] = record_file_side_channel(&in.files[1]);
  out.max_bytes = in.size_limit;
  out.expected_minutes = expected_minutes(in);
  out.checkpoint_seconds = kCheckpointSeconds;
  out.reserve_cap = reserve_cap(in, first.path);
  out.buffer_bytes = kRecordBufferSize;
  out.medium_block = kDirectBlock;
  const std::vector<uint8_t> user = metadata_recording_block();
  out.user_data = user.data();
  out.user_data_len = uint32_t(user.size());
  return muxer_set_output(&in.st, out) == 0;
}

// A whole JPEG picture from an encoder: FF D8 ... FF D9, marked as a picture.
bool is_jpeg(const StreamBuffer* sb, const uint8_t* data, uint32_t n) {
  return (sb->flags & (kBufJpeg | kBufKeyFrame)) && n >= 4 && data[0] == 0xFF && data[1] == 0xD8 &&
         data[n - 2] == 0xFF && data[n - 1] == 0xD9;
}

// Closes one file of the recording and removes it when no whole frame
// reached it (a start that failed at once, a full card).
void close_file(RecordInstance& in, int i, bool sync) {
  RecordFile& f = in.files[i];
  char path[sizeof f.path];
  std::memcpy(path, f.path, sizeof path);
  log_printf("fclose %d\n", i);
  record_file_close(&f, sync);
  if (!record_file_has_frame(path, in.recording ? in.format->file_has_frame : nullptr)) {
    log_printf("removing %s: no frame in it\n", path);
    pf_unlink(path);
  }
  filelist_set_dirty();
}

// Ends the file: the reader (unless the recording goes on in a next file
// with it), the writer and the open files; what each step prints.
void end_file(RecordInstance& in, int line, bool keep_reader) {
  record_publish_start(false, 0);
  log_printf("%s %d: recording done\n", in.env->name, line);
  if (in.st.losses != 0)
    log_printf("%s: %u entries lost by the reader\n", in.env->name, unsigned(in.st.losses));
  in.st.losses = 0;
  if (!keep_reader && in.attached) {
    log_printf("detaching state\n");
    stream_state_detach(&in.st);
    in.attached = false;
  }
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    const bool err = ferror(f.file) || f.error;
    log_printf("fflush %d %s\n", i, err ? "ferror" : "");
    if (!err)
      fflush(f.file);
    log_printf("clearing O_DIRECT on %d\n", i);
    record_file_set_direct(&f, false);
  }
  log_printf("finish mux %d\n", in.log_source);
  if (const uint64_t cut_off = muxer_detach(&in.st)) {
    // A write failed: the file was cut back to what its medium took.
    g_write_losses.fetch_add(cut_off);
    log_printf("%s: %llu pictures lost to the write error\n", in.env->name, static_cast<unsigned long long>(cut_off));
  }
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    const bool err = ferror(f.file) || f.error;
    if (!err) {
      log_printf("fflush %d\n", i);
      log_printf("fsync %d\n", i);
    }
    close_file(in, i, !err);
  }
  log_printf("record files closed\n");
  if (!in.attached)
    std::memset(&in.st, 0, sizeof in.st);
}

// Gives the storage back: sync, then each writer this instance holds.
void release(RecordInstance& in) {
  log_printf("doing sync\n");
  system_printf("sync");
  FilesysLock guard(__func__, __LINE__);
  for (int row = 0; row < kStorageRows; ++row) {
    if (!in.writer_held[row])
      continue;
    in.writer_held[row] = false;
    log_printf("filesys_remove_writer %d\n", row);
    filesys_remove_writer(filesys_slot_source(row));
  }
  int rw[kStorageRows];
  bool any = false;
  for (int row = 0; row < kStorageRows; ++row) {
    rw[row] = filesys_slot(row)->rw_state.load();
    any |= rw[row] != kRowReadOnly;
  }
  log_printf("rw %d %d %d\n", rw[0], rw[1], rw[2]);
  if (!any)
    log_printf("safe to remove\n");
}

// A stop: the status text (recording instance), the instance's own stream stopped.
FileEnd stop(RecordInstance& in, int message) {
  if (message)
    set_status(in, message);
  stream_set_state(in.control, 0);
  return kEndStop;
}

// Opens the files of this start (storage lock held). kEndDurationSplit
// stands for "opened"; anything else is how the start ended.
bool open_files(RecordInstance& in, const char* ext, FileEnd* end) {
  const int kind = filesys_get_storage_device();
  struct tm local{};
  const time_t now = clock_wall_time();
  localtime_r(&now, &local);
  if (!storage_present(kind)) {
    log_printf("error: can't start recording, no storage device: %s\n", storage_kind_name(kind));
    *end = stop(in, kMsgStorageMissing);
    return false;
  }
  char prefix[16];
  recording_date_prefix(prefix, local);
  char name[160];
  const int number = get_unused_filename(name, sizeof name, prefix, ext);
  if (number < 0) {
    log_printf("error: can't start recording, daily limit reached\n");
    *end = stop(in, kMsgTooManyRecordings);
    return false;
  }
  if (!in.recording)
    record_snapshot_number_set(number);
  char subdir[40];
  filesys_get_subdir_locked(subdir, sizeof subdir);
  for (int pos = 0; pos < 2; ++pos) {
    const int row = position_row(kind, pos);
    if (row < 0)
      continue;
    if (row == 0 && filesys_card_reader()) {
      log_printf("error: can't start recording, MMC connected over USB\n");
      *end = stop(in, kRecordStatusUsb);
      return false;
    }
    const char* point = filesys_slot(row)->mount_point.load();
    if (!point)
      continue;
    std::memcpy(name, point, 10);  // every mount point has 10 characters
    record_name_publish(name);
    if (!in.writer_held[row]) {
      in.writer_held[row] = true;
      filesys_add_writer(filesys_slot_source(row));
    }
    char dir[80];
    std::snprintf(dir, sizeof dir, "%s/%s", point, subdir);
    struct stat st{};
    if (pf_stat(dir, &st) != 0) {
      log_printf("creating %s\n", dir);
      pf_mkdir(dir, 0755);
    }
    RecordFile& f = in.files[pos];
    if (record_file_open(&f, name, in.buffers[pos]) != 0) {
      log_printf("error: file open failed: %s: %s\n", name, std::strerror(errno));
      *end = stop(in, kMsgFileOpenFailed);
      return false;
    }
    record_file_set_direct(&f, true);
    f.bytes = 0;
    log_printf("recording to %s, format=%d sizelimit=%llu\n", name, in.format->recording[0],
               static_cast<unsigned long long>(in.size_limit));
  }
  if (open_count(in) == 0) {
    log_printf("error: file open failed: %s: %s\n", name, "no storage to open it on");
    *end = stop(in, kMsgFileOpenFailed);
    return false;
  }
  return true;
}

// Attaches the reader at the recording's first file, or starts the next
// container on the kept reader (storage lock held). false when the stream
// is missing or no writer could be made.
bool attach_reader(RecordInstance& in) {
  if (in.recording)
    read_stream_params(in);
  if (in.attached)
    return muxer_attach(&in.st) == 0 && give_files(in);
  std::memset(&in.st, 0, sizeof in.st);
  int rc;
  if (!in.recording) {
    rc = stream_state_attach(VIDEO_STREAM2, StreamMode_JPEG, &in.st);
  } else {
    // A file's last sample lasts one frame (or sound frame).
    in.st.video_offset = video_frame_duration(in.params);
    in.st.audio_offset = audio_frame_duration(in.params);
    // The reader ends each file at a pause, an encoder restart or the cut
    // the limits ask for, and the next file starts with the entry after it.
    in.st.flags |= kStateCutAtBreaks;
    in.st.stream_params = &in.stream_params;
    rc = stream_state_attach(VIDEO_STREAM1, uint8_t(in.stream_mode), &in.st);
  }
  // A reader whose writer could not be made stays counted until detached.
  in.attached = in.st.streamq != nullptr;
  if (rc != 0)
    return false;
  return !in.recording || give_files(in);
}

// Writes n bytes of a snapshot to every open file; the size limit ends the file first.
// false when no file is left (the write-error path), with the errno.
enum WriteOutcome { kWrote, kSizeReached, kAllFailed };
WriteOutcome write_chunk(RecordInstance& in, const uint8_t* data, uint32_t n, int* err) {
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    // A file always takes its first chunk, so a limit below one frame still makes progress.
    const bool empty = f.bytes == 0;
    f.bytes += n;
    if (!empty && f.bytes >= in.size_limit) {
      log_printf("max-size reached i=%d off=%llu\n", i, static_cast<unsigned long long>(f.bytes));
      return kSizeReached;
    }
  }
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    if (fwrite(data, 1, n, f.file) != n) {
      *err = f.error ? f.error : errno;
      log_printf("f[%d].file err\n", i);
      // What stdio still holds is lost: the file ends at its last whole frame.
      __fpurge(f.file);
      record_file_set_direct(&f, false);
      record_file_cut_to_mark(&f);
      close_file(in, i, false);
    } else {
      record_file_mark(&f, f.bytes);
    }
  }
  return open_count(in) == 0 ? kAllFailed : kWrote;
}

// Whether a storage the recording writes to has gone (pulled) meanwhile.
bool storage_gone(const RecordInstance& in) {
  for (int row = 0; row < kStorageRows; ++row)
    if (in.writer_held[row] && !filesys_medium_present(row))
      return true;
  return false;
}

// The write-error path; the end it leads to. A write that failed because
// the storage was pulled says so rather than "Storage full or write error".
FileEnd write_failed(RecordInstance& in, int e) {
  // Without a writer, no stream could be read at all.
  const int code = in.st.muxer ? muxer_error(&in.st) : e == 0 ? int(kMuxErrTimeStep) : 0;
  log_printf("error: file write failed: %s (%d) (%s %d)\n", std::strerror(e), e, container_file_suffix(in.format),
             code);
  if (code == kMuxErrTimeStep)
    return stop(in, kMsgUsbCannotRecord);
  if (storage_gone(in)) {
    log_printf("error: the storage was removed during the recording\n");
    return stop(in, kMsgStorageRemovedRecording);
  }
  return stop(in, kMsgStorageFullOrWriteError);
}

// The errno of the first file that failed, else e.
int file_error(const RecordInstance& in, int e) {
  for (const auto& f : in.files)
    if (f.error)
      return f.error;
  return e;
}

// The cut that ends the file, asked of the reader and the encoder once the
// file has begun: at its duration limit, or at a key frame just before its
// size limit, when what is still to come would no longer fit.
void plan_cut(RecordInstance& in, uint64_t wrote) {
  if (!in.recording || !in.st.started || in.cut_asked)
    return;
  const uint32_t now = in.st.videoTS;
  if (in.frames <= 1) {
    in.elapsed = 0;
    in.last_time = in.st.startTS;
  }
  in.elapsed += uint32_t(now - in.last_time);
  in.last_time = now;
  if (in.frames > 1)
    in.largest = std::max(in.largest, wrote);
  const uint32_t offset = stream_queue_time_offset(in.st.streamq);
  if (in.duration_limit && in.duration_limit - std::min(in.duration_limit, in.elapsed) <= kLongestCut) {
    const uint32_t at = now + uint32_t(in.duration_limit - std::min(in.duration_limit, in.elapsed));
    stream_state_cut_at(&in.st, at);
    video_request_key_frame(0, at + offset);
    in.cut_asked = true;
    in.cut_end = kEndDurationSplit;
    return;
  }
  const uint64_t left = muxer_room(&in.st);
  // What is still to come before the key frame: the entries not yet
  // written and a picture or two the encoder makes before it sees the
  // request, in their container form.
  const uint64_t backlog = stream_state_backlog(&in.st);
  const uint64_t need = stream_mux_bound(in.st.container, uint32_t(std::min<uint64_t>(backlog, UINT32_MAX / 2))) +
                        2 * in.largest + 4096;
  if (left != UINT64_MAX && left <= need) {
    log_printf("%s: %llu bytes left, a key frame to end the file at\n", in.env->name,
               static_cast<unsigned long long>(left));
    stream_state_cut_at(&in.st, now + 1);
    video_request_key_frame(0, now + 1 + offset);
    in.cut_asked = true;
    in.cut_end = kEndSizeSplit;
  }
}

// The file is over at a break of the reader: a cut it asked for, a pause
// or an encoder restart. What the reader returned still belongs to it.
FileEnd end_at_break(RecordInstance& in, int e, StreamWhy why) {
  if (muxer_error(&in.st) == kMuxErrWrite)
    return write_failed(in, file_error(in, e));
  if (why == kWhyCut) {
    if (in.cut_end == kEndDurationSplit)
      log_printf("segment done duration=%u\n", unsigned(in.elapsed / 90));
    else
      in.segment = -1;
    return in.cut_end;
  }
  log_printf("%s: the source %s, going on in a new file\n", in.env->name,
             why == kWhyGap ? "paused" : "restarted its stream");
  in.segment = -1;
  return kEndGap;
}

// The outcome of one dequeue of a container: its writer has written the
// entry to the files itself.
bool writer_outcome(RecordInstance& in, int e, FileEnd* end) {
  const int err = muxer_error(&in.st);
  if (err == 0)
    return false;
  log_printf("%s error: %s\n", container_file_suffix(in.format), muxer_error_text(&in.st));
  if (err == kMuxErrSizeLimit) {
    // A writer that holds each picture until the next has written none of
    // the first one taken yet.
    const int held = muxer_holds_samples(&in.st) ? 1 : 0;
    if (in.frames <= held) {
      // Not even one frame fits: every next file would be empty too.
      log_printf("%s: the size limit %llu is below one frame\n", in.env->name,
                 static_cast<unsigned long long>(in.size_limit));
      *end = stop(in, kMsgStorageFullOrWriteError);
      return true;
    }
    // What did not fit, and a held picture after it that needs it.
    in.split_lost += 1 + uint64_t(held);
    in.segment = -1;
    *end = kEndSizeSplit;
    return true;
  }
  *end = write_failed(in, file_error(in, e));
  return true;
}

// Says so when the recording's video has stopped coming (after two
// seconds, then every ten).
void note_no_video(RecordInstance& in, int64_t last_video_ns, int64_t* next_note_ns) {
  const int64_t now = clock_mono_ns();
  if (now < *next_note_ns)
    return;
  log_printf("%s: no video from %s for %lld s\n", in.env->name, stream_queue_name(in.st.streamq),
             static_cast<long long>((now - last_video_ns) / 1000000000));
  *next_note_ns = now + 10'000'000'000LL;
}

// Waits up to one dequeue's wait for the instance's own stop while the
// stream it reads is stopped (its stop and a quit wake it).
void wait_while_stopped(RecordInstance& in) {
  StreamControl* c = in.control;
  StreamLock lock(&c->mutex);
  if (quit_code_get() == kQuitRunning && !stream_stop_requested(c))
    cond_wait_ms(&c->cond, &c->mutex, kDequeueWaitMs);
}

// The write loop of one file.
FileEnd write_loop(RecordInstance& in) {
  int64_t idle_since = clock_mono_ns();
  int64_t last_video = idle_since;
  int64_t next_note = idle_since + 2'000'000'000LL;
  int& frames = in.frames;
  in.cut_asked = false;
  in.largest = 0;
  while (quit_code_get() == kQuitRunning && !stream_stop_requested(in.control)) {
    const int64_t t0 = clock_mono_ns();
    const uint64_t pos0 = muxer_position(&in.st);
    StreamBuffer* sb = stream_state_dequeue_timeout(&in.st, kDequeueWaitMs);
    g_dequeues.fetch_add(1, std::memory_order_relaxed);
    const int e = errno;
    const double took = double(clock_mono_ns() - t0) / 1e9;
    const StreamWhy why = in.st.why;
    if (!in.recording && clock_mono_ns() - idle_since > int64_t(kSnapshotWaitMs) * 1000000) {
      log_printf("%s: no picture came, giving up\n", in.env->name);
      for (auto& f : in.files) {
        if (!record_file_is_open(&f))
          continue;
        record_file_close(&f, false);
        pf_unlink(f.path);
      }
      return stop(in, 0);
    }
    if (took > 1.0 && why == kWhyDelivered)
      log_printf("dequeue %d took %gs (seq rel %d)\n", in.log_source, took, 0);
    if (why == kWhyDelivered) {
      last_video = clock_mono_ns();
      next_note = last_video + 2'000'000'000LL;
    } else if (in.recording && why == kWhyTimedOut) {
      note_no_video(in, last_video, &next_note);
    }
    if (why == kWhyCut || why == kWhyGap || why == kWhyRestart)
      return end_at_break(in, e, why);
    if (in.recording && why == kWhyStopped && video_channel_failed(0)) {
      // The encoder stopped its stream: nothing more can be recorded.
      log_printf("error: can't go on recording, the encoder of %s failed\n", stream_queue_name(in.st.streamq));
      return stop(in, kMsgNotRecording);
    }
    if (why == kWhyStopped) {
      // Stopped from outside (a setting, a remote command) while its
      // encoder runs on: it may be started again, and a dequeue returns at
      // once until then.
      if (in.recording)
        note_no_video(in, last_video, &next_note);
      wait_while_stopped(in);
    }
    uint64_t wrote = 0;
    if (in.st.muxer) {
      // A container: its writer writes the files itself.
      FileEnd end;
      if (writer_outcome(in, e, &end))
        return end;
      if (why == kWhyNotAttached)
        return write_failed(in, 0);
      if (why != kWhyDelivered)
        continue;
      ++frames;
      wrote = muxer_position(&in.st) - pos0;
    } else if (!sb) {
      if (why == kWhyNotAttached)
        return write_failed(in, 0);
      continue;  // a time-out (or a stop, seen by the loop)
    } else {
      const uint8_t* data = static_cast<const uint8_t*>(static_cast<void*>(Buffer_getUserPtr(sb->buf)));
      const uint32_t n = uint32_t(Buffer_getNumBytesUsed(sb->buf));
      if (!in.recording && !is_jpeg(sb, data, n)) {
        log_printf("%s: not a JPEG picture (%u bytes, flags 0x%02x), skipped\n", in.env->name, n, sb->flags);
        continue;
      }
      if (n > 0) {
        int werr = 0;
        const WriteOutcome w = write_chunk(in, data, n, &werr);
        if (w == kSizeReached) {
          in.split_lost += 1;  // the chunk that did not fit
          in.segment = -1;
          return kEndSizeSplit;
        }
        if (w == kAllFailed)
          return write_failed(in, werr);
        ++frames;
        wrote = n;
      }
      if (!in.recording) {
        log_printf("stopping jpeg stream\n");
        return stop(in, 0);
      }
    }
    if (frames == 1 && in.split_lost + in.st.skipped != 0 && in.file_number > 0) {
      // The file began: what its start passed over was lost at the split.
      g_split_losses.fetch_add(in.split_lost + in.st.skipped);
      log_printf("%s: %llu pictures lost between two files\n", in.env->name,
                 static_cast<unsigned long long>(in.split_lost + in.st.skipped));
    }
    if (frames == 1)
      in.split_lost = 0;
    for (int i = 0; i < 2; ++i)
      if (record_file_is_open(&in.files[i]) && ferror(in.files[i].file))
        log_printf("f[%d].file err\n", i);
    if (in.st.started)
      record_publish_start(in.recording, in.st.startTS);
    plan_cut(in, wrote);
  }
  return kEndStop;
}

FileEnd record_one_file_run(RecordInstance& in);

// One file from the storage check to its end. The reader is kept for the
// next file when the recording goes on.
FileEnd record_one_file(RecordInstance& in) {
  in.frames = 0;
  const FileEnd end = record_one_file_run(in);
  // A snapshot whose picture never reached its file has no number to show.
  if (!in.recording && in.frames == 0)
    record_snapshot_number_set(-1);
  return end;
}

FileEnd record_one_file_run(RecordInstance& in) {
  const char* ext = !in.recording ? "jpg" : container_file_suffix(in.format);
  filesys_lock(__func__, __LINE__);
  FileEnd end = kEndStop;
  if (!open_files(in, ext, &end)) {
    filesys_unlock();
    // A start that failed half-way leaves no empty file behind.
    for (auto& f : in.files)
      if (record_file_is_open(&f)) {
        record_file_close(&f, false);
        pf_unlink(f.path);
        filelist_set_dirty();
      }
    if (in.attached)
      end_file(in, __LINE__, false);
    return end;
  }
  in.frames = 0;
  const bool attached = attach_reader(in);
  filesys_unlock();
  char first[160];
  std::snprintf(first, sizeof first, "%s", record_file_is_open(&in.files[0]) ? in.files[0].path : in.files[1].path);
  log_printf("record starting main loop format=%d source=%d filename=%s\n", in.format->recording[0], in.log_source,
             first);
  end = attached ? write_loop(in) : write_failed(in, 0);
  if (in.recording && in.duration_mode != 0 && end == kEndDurationSplit &&
      uint32_t(in.segment + 1) == in.segments) {
    stop(in, 0);
    end = kEndSegmentsDone;
  }
  const bool goes_on = in.recording && (end == kEndSizeSplit || end == kEndDurationSplit || end == kEndGap) &&
                       !stop_pending(in);
  end_file(in, __LINE__, goes_on);
  in.file_number += 1;
  return end;
}

void run_recording(RecordInstance& in) {
  in.segment = 0;
  in.split_lost = 0;
  in.file_number = 0;
  while (!stop_pending(in)) {
    const FileEnd end = record_one_file(in);
    if (end == kEndSegmentsDone) {
      release(in);
      return;
    }
    if (end == kEndDurationSplit) {
      in.segment += 1;
      continue;
    }
    // A split keeps the storage read-write: the next file takes over its writers.
    if (end == kEndSizeSplit || end == kEndGap)
      continue;
    release(in);
  }
  if (in.attached)
    end_file(in, __LINE__, false);
  bool held = false;
  for (bool w : in.writer_held)
    held |= w;
  if (held)
    release(in);
}

}  // namespace

uint64_t record_split_losses() { return g_split_losses.load(); }

uint64_t record_write_error_losses() { return g_write_losses.load(); }

uint64_t record_dequeue_count() { return g_dequeues.load(); }

void* recordThrFxn(void* arg) {
  auto* env = static_cast<RecordEnv*>(arg);
  RecordInstance in;
  in.env = env;
  in.params = env->params;
  in.recording = env->streamId != SNAPSHOT_STREAM;
  in.log_source = in.recording ? 1 : 2;
  in.control = &env->control;
  stream_register(in.control, nullptr, env->streamId);
  in.buffers[0] = record_buffer_alloc();
  in.buffers[1] = record_buffer_alloc();
  record_name_init();
  myRendezvousMeet(env->hRendezvousInit, env->name);
  char dir[40];
  param_read_text(in.params->recording_directory, sizeof in.params->recording_directory, dir, sizeof dir);
  if (dir[0] != '\0')
    filesys_set_subdir(dir);

  while (quit_code_get() == kQuitRunning) {
    if (in.recording && record_status_get() == 0)
      record_status_set(kMsgStopped);
    if (!wait_for_start(in))
      continue;
    if (in.recording)
      record_status_set(0);
    record_name_unpublish();
    read_limits(in);
    run_recording(in);
  }
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  record_buffer_free(in.buffers[0]);
  record_buffer_free(in.buffers[1]);
  print_thread_cpu_time(pthread_self(), env->name);
  return nullptr;
}
